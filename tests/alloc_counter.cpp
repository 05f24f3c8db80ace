/*
 * Counts heap allocations for tests while switched on. Each linker-wrapped C allocator calls Note
 * before passing the request on to the real allocator. Note adds one to the module count or, when
 * sim::InOwnCode says the simulation is running its own code, to the platform count. The replaced
 * operator new and delete call std::malloc, std::aligned_alloc and std::free, so C++ allocations
 * reach the same wrappers. Start must come before Stop, because only Start zeroes both counts
 * before counting is switched on.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/sim/sim.h"

namespace {
std::atomic<bool> gCounting{false};
std::atomic<std::uint64_t> gCount{0};
std::atomic<std::uint64_t> gPlatformCount{0};

// Relaxed atomics are enough because only the totals are read, after Stop. Allocations from any
// thread are counted while gCounting is true.
void Note() {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  (sim::InOwnCode() ? gPlatformCount : gCount).fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

namespace alloc_counter {
// Both counts are zeroed before gCounting turns true, so no count from an earlier window carries
// over.
void Start() {
  gCount = 0;
  gPlatformCount = 0;
  gCounting = true;
}
// Counting is switched off before the read, so the returned module count no longer changes.
// PlatformCount can still be read afterwards.
std::uint64_t Stop() {
  gCounting = false;
  return gCount.load();
}
std::uint64_t PlatformCount() {
  return gPlatformCount.load();
}
}  // namespace alloc_counter

// The real allocators behind the linker's --wrap.
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);

void* __wrap_malloc(std::size_t size) {
  Note();
  return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size) {
  Note();
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, std::size_t size) {
  Note();
  return __real_realloc(p, size);
}
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
  Note();
  return __real_aligned_alloc(alignment, size);
}
}

// Global operator new and delete, forwarding to the wrapped C allocator.
namespace {
// A zero size becomes 1, so operator new(0) still asks for a real block. A null result throws
// std::bad_alloc, as the throwing forms of new must.
void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  const auto a = static_cast<std::size_t>(alignment);
  // aligned_alloc takes a size that is a multiple of the alignment. For example, size 10 at
  // alignment 16 gives (10+15)/16*16 = 16. A zero size rounds to 0 and is replaced by one
  // alignment unit.
  const std::size_t rounded = (size + a - 1) / a * a;
  void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
// The nothrow forms return null on failure instead of throwing, and they still go through the
// counted malloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateAligned(size, alignment);
}
// Every form of delete calls free, because each new above got its block from malloc or
// aligned_alloc, and free releases both.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
