// The simulated host: its state area in two views (two buffers, so that a
// read through the wrong view shows), the interface library's two functions
// as GetModuleHandleA and GetProcAddress find them, and a record of every
// state write. See sim.h.
#include <cstring>

#include "platform/sim/world.h"

namespace sim {
namespace {

int gHostLibraryTag = 0;  // the interface library's module handle points here

int SimExReadStateData(std::uint32_t offset, std::uint32_t size, void* buffer) {
  const OwnCode own;
  Host& h = W().host;
  ++h.reads;
  if (!h.readFills) return 0;
  std::memcpy(buffer, h.viewA.data() + offset, size);
  return 1;
}

int SimExWriteStateData(std::uint32_t offset, std::uint32_t size, void* buffer) {
  const OwnCode own;
  Host& h = W().host;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  h.writes.push_back({static_cast<std::uint32_t>(W().now), offset, size,
                      std::vector<std::uint8_t>(bytes, bytes + size)});
  std::memcpy(h.viewA.data() + offset, bytes, size);
  std::memcpy(h.viewB.data() + offset, bytes, size);
  return 1;
}

}  // namespace

// --------------------------------------------------------------- control ---

Host& host() {
  return W().host;
}

void Host::Set(std::uint32_t offset, std::uint32_t width, std::uint64_t value) {
  const OwnCode own;
  for (std::uint32_t i = 0; i < width; ++i) {
    viewA[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    viewB[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

void Host::SetDouble(std::uint32_t offset, double value) {
  const OwnCode own;
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  Set(offset, 8, bits);
}

const void* Host::Block() {
  const OwnCode own;
  blockStorage[0] = viewA.data();
  blockStorage[1] = viewB.data();
  return blockStorage;
}

}  // namespace sim

// ================================================= the host library lookup ===

namespace plat {

ModuleHandle GetModuleHandleA(const char* name) {
  const sim::OwnCode own;
  if (std::strcmp(name, "PLEXOR5.DLL") == 0 && sim::W().host.libraryLoaded) {
    return &sim::gHostLibraryTag;
  }
  return nullptr;
}

ProcAddress GetProcAddress(ModuleHandle module, const char* name) {
  const sim::OwnCode own;
  if (module != &sim::gHostLibraryTag) return nullptr;
  const sim::Host& h = sim::W().host;
  if (std::strcmp(name, "ExReadStateData") == 0 && h.readPresent) {
    return reinterpret_cast<ProcAddress>(&sim::SimExReadStateData);
  }
  if (std::strcmp(name, "ExWriteStateData") == 0 && h.writePresent) {
    return reinterpret_cast<ProcAddress>(&sim::SimExWriteStateData);
  }
  return nullptr;
}

}  // namespace plat
