// The module's files in the world's temporary folder: the file side of the
// handle calls (its log and INI file are real files there), INI profiles
// through the shared INI reader and writer, the module's own handle and
// path, and what it prints for a debugger. See sim.h.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/ini.h"
#include "platform/sim/world.h"

namespace sim {
namespace {
// Only the address of this variable is used, as the module handle; its value is never read, and
// the address stays the same across resets.
int gModuleTag = 0;  // the module's own handle points here
}  // namespace

// -------------------------------------------------- for the other files ---

void ResetFiles() {
  // Each reset starts clean: the previous folder and everything the module wrote into it are
  // removed. The error_code overload makes a failed removal silent instead of throwing.
  Files& f = W().files;
  f.debugOutput.clear();
  if (!f.dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(f.dir, ec);
  }
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern has to be a writable array and
  // not a literal. Each reset therefore gets a fresh, unique folder.
  char pattern[] = "/tmp/hx52k-sim-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (made == nullptr) Fatal("cannot create a temporary folder");
  f.dir = made;
  // Only the name is set here; no file is created at this path, and SetModulePath can replace it.
  f.modulePath = f.dir + "/HX52K64.dll";
}

plat::Handle OpenFile(const char* path, std::uint32_t access, std::uint32_t disposition) {
  // CreateAlways opens with "wb", which creates or truncates the file. Any other disposition needs
  // the file to exist: "r+b" is used when write access is asked for, "rb" otherwise.
  const char* mode =
      disposition == plat::CreateAlways ? "wb" : (access & plat::GenericWrite ? "r+b" : "rb");
  std::FILE* f = std::fopen(path, mode);
  if (f == nullptr) {
    // Every fopen failure is reported as file-not-found, whatever errno says.
    SetError(plat::ErrorFileNotFound);
    return plat::InvalidHandle();
  }
  // The FILE* belongs to the object from here on; CloseFile is what closes it.
  Object* o = NewObject(Kind::File);
  o->file = f;
  return o;
}

int ReadFromFile(Object* o, void* buffer, std::uint32_t toRead, std::uint32_t* read) {
  *read = static_cast<std::uint32_t>(std::fread(buffer, 1, toRead, o->file));
  // The result is 1 even for a short read or a read error. Callers learn what happened only from
  // *read, which is 0 at end of file.
  return 1;
}

int WriteToFile(Object* o, const void* data, std::uint32_t toWrite, std::uint32_t* written) {
  *written = static_cast<std::uint32_t>(std::fwrite(data, 1, toWrite, o->file));
  // Flushing after each write lets ReadFileText on the same path see the bytes at once.
  std::fflush(o->file);
  return 1;
}

void CloseFile(Object* o) {
  if (o->file != nullptr) std::fclose(o->file);
}

// --------------------------------------------------------------- control ---

std::string ModuleDir() {
  const OwnCode own;
  return W().files.dir;
}
std::string ModulePath() {
  const OwnCode own;
  return W().files.modulePath;
}
void SetModulePath(const std::string& path) {
  const OwnCode own;
  W().files.modulePath = path;
}

std::string ReadFileText(const std::string& path) {
  const OwnCode own;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as "", just like an empty file.
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileText(const std::string& path, const std::string& text) {
  const OwnCode own;
  // The file is truncated, and failures are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool FileExists(const std::string& path) {
  const OwnCode own;
  return std::filesystem::exists(path);
}
std::vector<std::string>& DebugOutput() {
  return W().files.debugOutput;
}

plat::ModuleHandle ModuleHandle() {
  return &gModuleTag;
}

}  // namespace sim

// ===================================================== files and the module ===

namespace plat {

using sim::Kind;
using sim::Object;

int GetFileSizeEx(Handle h, std::uint64_t* size) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  Object* o = sim::AsObject(h);
  if (o == nullptr || o->kind != Kind::File) {
    sim::SetError(ErrorInvalidHandle);
    return 0;
  }
  // The size comes from seeking to the end. The old position is then restored, so later reads
  // carry on where they left off.
  const long at = std::ftell(o->file);
  std::fseek(o->file, 0, SEEK_END);
  *size = static_cast<std::uint64_t>(std::ftell(o->file));
  std::fseek(o->file, at, SEEK_SET);
  return 1;
}

// ----------------------------------------------------------- INI profiles ---

std::uint32_t GetPrivateProfileStringA(const char* section, const char* key,
                                       const char* defaultValue, char* buffer, std::uint32_t size,
                                       const char* path) {
  const sim::OwnCode own;
  return ini::GetProfileString(section, key, defaultValue, buffer, size, path);
}

// The errno of a failed write becomes the code Windows gives for it.
int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* path) {
  const sim::OwnCode own;
  int cause = 0;
  if (ini::WriteProfileString(section, key, value, path, &cause) != 0) return 1;
  std::uint32_t code = ErrorGenFailure;
  // For example, EROFS becomes access denied and ENOENT becomes path not found. Any other cause,
  // including a cause left at 0, becomes ErrorGenFailure.
  if (cause == EACCES || cause == EPERM || cause == EROFS || cause == EISDIR) {
    code = ErrorAccessDenied;
  } else if (cause == ENOENT || cause == ENOTDIR) {
    code = ErrorPathNotFound;
  }
  sim::SetError(code);
  return 0;
}

// ------------------------------------------------------- modules, output ---

std::uint32_t GetModuleFileNameA(ModuleHandle, char* buffer, std::uint32_t size) {
  const sim::OwnCode own;
  const std::string& path = sim::W().files.modulePath;
  // With a zero size, nothing is written to the buffer.
  if (size == 0) return 0;
  const auto n = static_cast<std::uint32_t>(path.size());
  // A path that does not fit is cut and still NUL-terminated, and the return value is size. For
  // example, a 20-character path with size 10 gives 9 characters plus NUL and returns 10. A path
  // that fits returns its length without the NUL.
  if (n >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    return size;
  }
  std::memcpy(buffer, path.c_str(), n + 1);
  return n;
}

int DisableThreadLibraryCalls(ModuleHandle) {
  const sim::OwnCode own;
  // Nothing is done here; success is reported.
  return 1;
}

void OutputDebugStringA(const char* text) {
  const sim::OwnCode own;
  // Each call is kept as one entry, in call order, until the next ResetFiles.
  sim::W().files.debugOutput.emplace_back(text);
}

}  // namespace plat
