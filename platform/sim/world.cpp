// The world: the one record of every simulated resource, a fresh one per
// Reset; the handle table (a handle is a file, the port, a thread or an
// event, and the handle calls go to the file or the device by its kind); and
// the error of the last failed call on each thread. See sim.h and world.h.
#include "platform/sim/world.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {
World* gWorld = new World();  // never destroyed: abandoned threads may still use it
}  // namespace

World& W() {
  return *gWorld;
}

void Fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "simulation: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

void SetError(std::uint32_t error) {
  Self()->lastError = error;
}

Object* NewObject(Kind kind) {
  World& w = W();
  w.objects.push_back(std::make_unique<Object>());
  w.objects.back()->kind = kind;
  return w.objects.back().get();
}

Object* AsObject(plat::Handle h) {
  if (h == nullptr || h == plat::InvalidHandle()) return nullptr;
  for (auto& o : W().objects) {
    if (o.get() == h) return o.get();
  }
  return nullptr;
}

// --------------------------------------------------------------- control ---

bool InOwnCode() {
  return tOwnDepth > 0;
}

void Reset(const Options& options) {
  const OwnCode own;
  World& w = W();
  std::unique_lock<std::mutex> lock(w.m);
  w.now = options.startTick;
  ResetScheduler(options.seed);
  w.objects.clear();
  w.dev = Device();
  w.line = LineState();
  w.host = Host();
  ResetFiles();
}

std::vector<std::string> OpenHandles() {
  const OwnCode own;
  std::unique_lock<std::mutex> lock(W().m);
  static const char* const kNames[] = {"file", "port", "thread", "event", "pseudo-thread"};
  std::vector<std::string> out;
  for (const auto& o : W().objects) out.emplace_back(kNames[static_cast<int>(o->kind)]);
  return out;
}

}  // namespace sim

// ======================================================= handles, errors ===

namespace plat {

using sim::Kind;
using sim::Object;

std::uint32_t GetLastError() {
  const sim::OwnCode own;
  return sim::Self()->lastError;
}

// The system's texts for the codes the simulation gives, as Windows words
// them (with their line end).
std::uint32_t FormatMessageA(std::uint32_t error, char* buffer, std::uint32_t size) {
  const sim::OwnCode own;
  struct Known {
    std::uint32_t code;
    const char* text;
  };
  static constexpr Known kKnown[] = {
      {ErrorFileNotFound, "The system cannot find the file specified.\r\n"},
      {ErrorPathNotFound, "The system cannot find the path specified.\r\n"},
      {ErrorAccessDenied, "Access is denied.\r\n"},
      {ErrorGenFailure, "A device attached to the system is not functioning.\r\n"},
      {87, "The parameter is incorrect.\r\n"},
  };
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  for (const Known& k : kKnown) {
    if (k.code == error) {
      std::snprintf(buffer, size, "%s", k.text);
      return static_cast<std::uint32_t>(std::strlen(buffer));
    }
  }
  return 0;
}

// "\\.\COMn" opens the device; any other path a file.
Handle CreateFileA(const char* path, std::uint32_t access, std::uint32_t shareMode,
                   std::uint32_t disposition, std::uint32_t flags) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  sim::NoteBlocking("CreateFileA");
  if (std::strncmp(path, "\\\\.\\COM", 7) == 0) {
    return sim::OpenPort(lock, path, access, shareMode, disposition, flags);
  }
  return sim::OpenFile(path, access, disposition);
}

int ReadFile(Handle h, void* buffer, std::uint32_t toRead, std::uint32_t* read, Overlapped* ov) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  Object* o = sim::AsObject(h);
  *read = 0;
  if (o != nullptr && o->kind == Kind::File) return sim::ReadFromFile(o, buffer, toRead, read);
  return sim::ReadPort(lock, h, buffer, toRead, read, ov);
}

int WriteFile(Handle h, const void* data, std::uint32_t toWrite, std::uint32_t* written,
              Overlapped* ov) {
  const sim::OwnCode own;
  std::unique_lock<std::mutex> lock(sim::W().m);
  Object* o = sim::AsObject(h);
  *written = 0;
  if (o != nullptr && o->kind == Kind::File) return sim::WriteToFile(o, data, toWrite, written);
  return sim::WritePort(lock, h, data, toWrite, written, ov);
}

int CloseHandle(Handle h) {
  const sim::OwnCode own;
  sim::World& w = sim::W();
  std::unique_lock<std::mutex> lock(w.m);
  sim::NoteBlocking("CloseHandle");
  Object* o = sim::AsObject(h);
  if (o == nullptr) {
    sim::SetError(ErrorInvalidHandle);
    return 0;
  }
  if (o->kind == Kind::Port && w.dev.port.closeDelayMs != 0) {
    sim::SleepLocked(lock, w.now + w.dev.port.closeDelayMs);
  }
  if (o->kind == Kind::Port) sim::ClosePort(o);
  if (o->kind == Kind::File) sim::CloseFile(o);
  std::erase_if(w.objects, [&](const std::unique_ptr<Object>& x) { return x.get() == o; });
  return 1;
}

}  // namespace plat
