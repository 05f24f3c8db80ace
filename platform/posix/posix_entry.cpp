// The library entry of libhx52k.so: hands load and unload to the module as
// process attach and detach, as the DLL entry does on Windows.
#include "module/exports.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() {
  // The first call fixes the module's handle and absolute path while the
  // working folder is still the one the library was loaded from.
  ProcessAttach(plat::posix::SelfModule(), plat::ReasonProcessAttach);
}

__attribute__((destructor)) void LibraryUnloading() {
  ProcessAttach(plat::posix::SelfModule(), plat::ReasonProcessDetach);
  // A host that unloads the module without stopping it may leave its
  // threads running; they must be gone before the code is.
  plat::posix::EndRemainingThreads();
}

}  // namespace
