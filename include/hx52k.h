/* hx52k.h: the panel driver module's interface to its host.
 *
 * The host loads the module (HX52K64.dll on Windows, libhx52k.so on Linux),
 * calls HX52KStart once with the two views of its state area, then
 * HX52KChainFF (or its twin HX52KChainYY, the same routine) often from the
 * same thread, which must also dispatch its thread's messages, and finally
 * HX52KStop. The module starts once the state byte at HX52K_READY_OFFSET
 * reads 0. One header for the module, the host runner and the benchmarks. */
#ifndef HX52K_H
#define HX52K_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(HX52K_BUILDING_MODULE)
#define HX52K_API __declspec(dllexport)
#else
#define HX52K_API __declspec(dllimport)
#endif
#else
#define HX52K_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What the host hands to HX52KStart: two views of its state area, indexed
 * by the same byte offsets; the module only reads through them. */
typedef struct HostBlock {
  uint8_t* stateViewA;
  uint8_t* stateViewB;
} HostBlock;

/* The host's state byte that reads 0 once the host is ready. */
#define HX52K_READY_OFFSET 0x3364u

/* Begins the deferred start-up; returns the id of the armed start timer (0
 * if the timer could not be created). */
HX52K_API uintptr_t HX52KStart(const HostBlock* block);
/* The host's periodic tick. */
HX52K_API void HX52KChainFF(void);
/* The same routine under a second name. */
HX52K_API void HX52KChainYY(void);
/* Runs the stop sequence; returns the result of closing the log file. */
HX52K_API int32_t HX52KStop(void);

/* The exports as a host finds them by name. */
typedef uintptr_t (*HX52KStartFn)(const HostBlock* block);
typedef void (*HX52KChainFn)(void);
typedef int32_t (*HX52KStopFn)(void);

#ifdef __cplusplus
}
#endif

#endif /* HX52K_H */
