#include "ground/host_state.h"

int FindHostInterface() {
  if (gState.exReadStateData != nullptr && gState.exWriteStateData != nullptr) return 1;
  // The host may load its interface library after the module, so a failed
  // look-up is simply tried again at the next start timer call.
  plat::ModuleHandle library = plat::GetModuleHandleA(kHostLibraryName);
  if (library == nullptr) return 0;
  gState.exReadStateData =
      reinterpret_cast<HostStateFn>(plat::GetProcAddress(library, "ExReadStateData"));
  gState.exWriteStateData =
      reinterpret_cast<HostStateFn>(plat::GetProcAddress(library, "ExWriteStateData"));
  return gState.exReadStateData != nullptr && gState.exWriteStateData != nullptr;
}
