// A stand-in for the host's interface library, for development and tests
// only: it is NOT the simulator's own library, only our own small library
// with the two functions the module calls, over a 64 KiB state area, plus a
// few functions of ours with which the host runner (tools/host) plays the
// host's part. Built as PLEXOR5.dll on Windows and libPLEXOR5.so (its Linux
// twin, with that soname) on Linux.
//
// The state area has two views, kept in two separate buffers that hold the
// same bytes: every write through ExWriteStateData or StandInSetValue goes to
// both. The module must only read through the views; a module that wrote
// into one directly would leave them different, which StandInViewsEqual
// shows.
//
// All calls are meant to come from one thread, the host's (as the module's
// calls do); nothing here is locked.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define PLEXOR5_API extern "C" __declspec(dllexport)
#else
#define PLEXOR5_API extern "C" __attribute__((visibility("default")))
#endif

// Size of the state area; offsets run from 0 to kStandInStateSize - 1.
constexpr std::uint32_t kStandInStateSize = 0x10000;

// ------------------------------------------- the functions the module uses ---

// Copies size bytes of the state at offset into buffer. Result 1 = done,
// 0 = the range lies (partly) outside the state area or buffer is null with
// size > 0; then nothing is copied and the buffer is left as it was.
PLEXOR5_API int ExReadStateData(std::uint32_t offset, std::uint32_t size, void* buffer);
// Stores size bytes from buffer at offset, in both views, and reports the
// write to the write hook (also when it is refused). Result 1 = done, 0 = out
// of range (nothing stored).
PLEXOR5_API int ExWriteStateData(std::uint32_t offset, std::uint32_t size, void* buffer);

// ----------------------------------------------- the host runner's functions ---

// The two views: what the host hands to the module in its HostBlock.
PLEXOR5_API void StandInGetViews(std::uint8_t** viewA, std::uint8_t** viewB);
// Sets state bytes as the simulator would (both views, no write hook).
// Result 1 = done, 0 = out of range.
PLEXOR5_API int StandInSetValue(std::uint32_t offset, std::uint32_t size, const void* bytes);
// Called for every ExWriteStateData call: the offset, size and bytes as the
// module passed them, and whether the write was done (1) or refused (0). A
// null hook switches recording off.
typedef void (*StandInWriteHook)(void* context, std::uint32_t offset, std::uint32_t size,
                                 const std::uint8_t* bytes, int accepted);
PLEXOR5_API void StandInSetWriteHook(StandInWriteHook hook, void* context);
// 1 when both views hold the same bytes; otherwise 0 and, if firstDifference
// is not null, the first offset where they differ.
PLEXOR5_API int StandInViewsEqual(std::uint32_t* firstDifference);
