// Forced into module/exports.cpp when libhx52k.so is built (-include): gives
// the four exports default visibility while everything else of the library
// stays hidden (-fvisibility=hidden), and makes HX52KChainYY an alias of
// HX52KChainFF, one routine under two names, as in the DLL's export table.
// An alias must be declared in the translation unit that defines its target,
// which is why this is included there rather than compiled on its own.
#pragma once

#include <cstdint>

struct HostBlock;

extern "C" {
__attribute__((visibility("default"))) std::uintptr_t HX52KStart(const HostBlock* block);
__attribute__((visibility("default"))) void HX52KChainFF();
__attribute__((visibility("default"))) void HX52KChainYY() __attribute__((alias("HX52KChainFF")));
__attribute__((visibility("default"))) std::int32_t HX52KStop();
}
