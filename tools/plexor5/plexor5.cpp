// Stand-in host interface library (see plexor5.h): for development and tests,
// not the simulator's own library.
#include "plexor5.h"

#include <cstring>

namespace {

std::uint8_t gViewA[kStandInStateSize];
std::uint8_t gViewB[kStandInStateSize];
StandInWriteHook gHook = nullptr;
void* gHookContext = nullptr;

// The range [offset, offset + size) lies inside the state area (no overflow).
bool InRange(std::uint32_t offset, std::uint32_t size) {
  return size <= kStandInStateSize && offset <= kStandInStateSize - size;
}

bool Usable(std::uint32_t offset, std::uint32_t size, const void* buffer) {
  return InRange(offset, size) && (buffer != nullptr || size == 0);
}

void Store(std::uint32_t offset, std::uint32_t size, const void* bytes) {
  if (size == 0) return;
  std::memcpy(gViewA + offset, bytes, size);
  std::memcpy(gViewB + offset, bytes, size);
}

}  // namespace

PLEXOR5_API int ExReadStateData(std::uint32_t offset, std::uint32_t size, void* buffer) {
  if (!Usable(offset, size, buffer)) return 0;
  if (size != 0) std::memcpy(buffer, gViewA + offset, size);
  return 1;
}

PLEXOR5_API int ExWriteStateData(std::uint32_t offset, std::uint32_t size, void* buffer) {
  const int accepted = Usable(offset, size, buffer) ? 1 : 0;
  if (accepted != 0) Store(offset, size, buffer);
  // A refused write is reported too: it shows what the module asked for.
  if (gHook != nullptr) {
    gHook(gHookContext, offset, size, static_cast<const std::uint8_t*>(buffer), accepted);
  }
  return accepted;
}

PLEXOR5_API void StandInGetViews(std::uint8_t** viewA, std::uint8_t** viewB) {
  if (viewA != nullptr) *viewA = gViewA;
  if (viewB != nullptr) *viewB = gViewB;
}

PLEXOR5_API int StandInSetValue(std::uint32_t offset, std::uint32_t size, const void* bytes) {
  if (!Usable(offset, size, bytes)) return 0;
  Store(offset, size, bytes);
  return 1;
}

PLEXOR5_API void StandInSetWriteHook(StandInWriteHook hook, void* context) {
  gHook = hook;
  gHookContext = context;
}

PLEXOR5_API int StandInViewsEqual(std::uint32_t* firstDifference) {
  for (std::uint32_t i = 0; i < kStandInStateSize; ++i) {
    if (gViewA[i] != gViewB[i]) {
      if (firstDifference != nullptr) *firstDifference = i;
      return 0;
    }
  }
  return 1;
}
