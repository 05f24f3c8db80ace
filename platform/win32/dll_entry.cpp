// The library entry: hands process attach and detach to the module; thread
// attach and detach are of no interest to it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "module/exports.h"
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      ProcessAttach(instance, plat::ReasonProcessAttach);
      break;
    case DLL_PROCESS_DETACH:
      ProcessAttach(instance, plat::ReasonProcessDetach);
      break;
    default:
      break;
  }
  return TRUE;
}
