// The host runner on Linux (see host_platform.h): dlopen, stop signals, and
// a wait that a signal ends early. The module runs its timers inside
// HX52KChainFF here, so there are no messages to dispatch.
#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "host_platform.h"

namespace host {

const char* const kDefaultModule = "./libhx52k.so";
const char* const kDefaultLibrary = "./libPLEXOR5.so";

namespace {

// A bare file name would make dlopen search the system's folders; the runner
// means the file in the current folder.
std::string LocalPath(const std::string& path) {
  return path.find('/') == std::string::npos ? "./" + path : path;
}

volatile sig_atomic_t gStopRequested = 0;

void OnSignal(int) {
  gStopRequested = 1;
}

}  // namespace

Library LoadLibraryAt(const std::string& path, std::string* error) {
  Library lib = dlopen(LocalPath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* text = dlerror();
    *error = text != nullptr ? text : "dlopen failed";
  }
  return lib;
}

void* Symbol(Library lib, const char* name) {
  return dlsym(lib, name);
}

void Unload(Library lib) {
  dlclose(lib);
}

bool LibraryFoundByName() {
  void* handle = dlopen("libPLEXOR5.so", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal stops the module cleanly too.
  sigaction(SIGHUP, &action, nullptr);
}

bool StopRequested() {
  return gStopRequested != 0;
}

void PumpMessages(CallTimes*, std::chrono::steady_clock::time_point) {}

// A signal ends the wait early (nanosleep returns with EINTR).
void WaitMs(std::uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace host
