// The POSIX backend's modules and files of settings: module paths, the host
// library found among the loaded ones with dlopen, INI profiles through
// plat::ini, and debugger output.
//
// OutputDebugStringA writes to stderr when the environment variable
// HX52K_DEBUG_OUTPUT is set to anything but "" or "0" (read once); otherwise
// the text is dropped, as on Windows when no debugger listens.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace plat {

namespace posix {

namespace {

std::string ProgramPath() {
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

struct SelfInfo {
  ModuleHandle handle = nullptr;
  std::string path;
};

const SelfInfo& Self() {
  static const SelfInfo info = [] {
    SelfInfo s;
    static const char anchor = 0;
    Dl_info dl{};
    if (dladdr(&anchor, &dl) != 0 && dl.dli_fname != nullptr && dl.dli_fname[0] != '\0') {
      // The extra reference of the look-up is dropped at once; the handle
      // stays valid while the library is loaded, as a module handle does.
      s.handle = dlopen(dl.dli_fname, RTLD_NOW | RTLD_NOLOAD);
      if (s.handle != nullptr) dlclose(s.handle);
      s.path = Absolute(dl.dli_fname);
    }
    if (s.handle == nullptr) s.handle = dlopen(nullptr, RTLD_NOW);  // linked into a program
    // For a program, dladdr reports argv[0]; the kernel knows the real path.
    const std::string program = ProgramPath();
    std::error_code ec;
    if (s.path.empty() || (!program.empty() && std::filesystem::equivalent(s.path, program, ec))) {
      s.path = program;
    }
    return s;
  }();
  return info;
}

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(s[s.size() - n + i])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(suffix[i])));
    if (a != b) return false;
  }
  return true;
}

bool DebugOutputWanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("HX52K_DEBUG_OUTPUT");
    return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
  }();
  return wanted;
}

}  // namespace

std::string Absolute(const char* path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(path);
  if (p.is_relative()) {
    const fs::path base = fs::current_path(ec);
    if (!ec) p = base / p;
  }
  return p.lexically_normal().string();
}

ModuleHandle SelfModule() {
  return Self().handle;
}

const std::string& SelfPath() {
  return Self().path;
}

std::string IniPathOf(const std::string& modulePath) {
  const std::size_t dot = modulePath.rfind('.');
  return (dot == std::string::npos ? std::string() : modulePath.substr(0, dot)) + ".ini";
}

}  // namespace posix

using namespace posix;

// ---------------------------------------------------------- INI profiles ---

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* defaultValue, char* buffer, std::uint32_t size,
                                       const char* path) {
  return ini::GetProfileString(section, key, defaultValue, buffer, size, path);
}

// A missing folder is ERROR_PATH_NOT_FOUND, as on Windows (the file itself
// would be created).
int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* path) {
  int cause = 0;
  if (ini::WriteProfileString(section, key, value, path, &cause) != 0) return 1;
  if (cause == ENOENT) {
    SetLastErrnoAs(ErrorPathNotFound, cause);
  } else {
    SetLastErrno(cause);
  }
  return 0;
}

// ------------------------------------------------------- modules, output ---

std::uint32_t GetModuleFileNameA(ModuleHandle module, char* buffer, std::uint32_t size) {
  std::string path;
  if (module == nullptr) {
    path = ProgramPath();
  } else if (module == posix::SelfModule()) {
    path = posix::SelfPath();
  } else {
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      return FailCount(ErrorModNotFound);
    }
    path =
        (map->l_name == nullptr || map->l_name[0] == '\0') ? ProgramPath() : Absolute(map->l_name);
  }
  if (path.empty()) return FailCount(ErrorModNotFound);
  if (size == 0 || buffer == nullptr) return FailCount(ErrorInsufficientBuffer);
  const auto n = static_cast<std::uint32_t>(path.size());
  if (n >= size) {
    // Cut and terminated; the result is the buffer size, as on Windows.
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ErrorInsufficientBuffer);
    return size;
  }
  std::memcpy(buffer, path.c_str(), n + 1);
  return n;
}

// A Windows library name "NAME.DLL" stands for its Linux twin "libNAME.so";
// only a library already loaded in the process is found (it is not loaded).
ModuleHandle GetModuleHandleA(const char* name) {
  if (name == nullptr) return dlopen(nullptr, RTLD_NOW);
  std::vector<std::string> candidates;
  const std::string given(name);
  if (EndsWithNoCase(given, ".dll")) {
    candidates.push_back("lib" + given.substr(0, given.size() - 4) + ".so");
  }
  candidates.push_back(given);
  for (const std::string& candidate : candidates) {
    void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
      // GetModuleHandleA takes no reference; the library stays loaded by
      // whoever loaded it.
      dlclose(handle);
      return handle;
    }
  }
  SetLastError(ErrorModNotFound);
  return nullptr;
}

ProcAddress GetProcAddress(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ErrorInvalidHandle);
    return nullptr;
  }
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) {
    SetLastError(ErrorProcNotFound);
    return nullptr;
  }
  ProcAddress proc;
  static_assert(sizeof proc == sizeof symbol);
  std::memcpy(&proc, &symbol, sizeof proc);
  return proc;
}

// Thread notifications do not exist here.
int DisableThreadLibraryCalls(ModuleHandle /*module*/) {
  return 1;
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr || !DebugOutputWanted()) return;
  // One write, so that lines from several threads do not mix.
  const std::size_t n = std::strlen(text);
  const ssize_t rc = write(STDERR_FILENO, text, n);
  (void)rc;
}

}  // namespace plat
