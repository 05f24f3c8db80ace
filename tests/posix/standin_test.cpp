// The stand-in host library, loaded as the host runner loads it.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "plexor5.h"

namespace {

// Collects every call the library reports through its write hook.
struct Writes {
  struct Write {
    std::uint32_t offset, size;
    std::vector<std::uint8_t> bytes;
    int accepted;
  };
  std::vector<Write> seen;
};

// Matches StandInWriteHook; context is the Writes given at SetUp; only the first 16 bytes are
// kept, so size can exceed bytes.size(), and refused writes are reported too with accepted 0.
void Hook(void* context, std::uint32_t offset, std::uint32_t size, const std::uint8_t* bytes,
          int accepted) {
  auto* w = static_cast<Writes*>(context);
  const std::uint32_t shown = size > 16 ? 16 : size;
  w->seen.push_back({offset, size, std::vector<std::uint8_t>(bytes, bytes + shown), accepted});
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps them out of the global
    // namespace.
    lib_ = dlopen(HX_STANDIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    read_ = Fn<int (*)(std::uint32_t, std::uint32_t, void*)>("ExReadStateData");
    write_ = Fn<int (*)(std::uint32_t, std::uint32_t, void*)>("ExWriteStateData");
    views_ = Fn<void (*)(std::uint8_t**, std::uint8_t**)>("StandInGetViews");
    set_ = Fn<int (*)(std::uint32_t, std::uint32_t, const void*)>("StandInSetValue");
    hook_ = Fn<void (*)(StandInWriteHook, void*)>("StandInSetWriteHook");
    equal_ = Fn<int (*)(std::uint32_t*)>("StandInViewsEqual");
    views_(&a_, &b_);
    ASSERT_NE(a_, nullptr);
    // Writes must reach both views, which only shows if they are distinct buffers.
    ASSERT_NE(a_, b_);  // two separate buffers
    hook_(&Hook, &writes_);
  }
  void TearDown() override {
    // SetUp may have stopped before the library loaded.
    if (lib_ == nullptr) return;
    // The hook is cleared before dlclose so the library keeps no pointer to this fixture.
    hook_(nullptr, nullptr);
    dlclose(lib_);
  }
  template <typename F>
  F Fn(const char* name) {
    void* s = dlsym(lib_, name);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function returning a value; a
    // missing symbol yields a null pointer.
    EXPECT_NE(s, nullptr) << name;
    F f;
    // Copies the bits of dlsym's void* into the function pointer type.
    std::memcpy(&f, &s, sizeof f);
    return f;
  }

  void* lib_ = nullptr;
  int (*read_)(std::uint32_t, std::uint32_t, void*) = nullptr;
  int (*write_)(std::uint32_t, std::uint32_t, void*) = nullptr;
  void (*views_)(std::uint8_t**, std::uint8_t**) = nullptr;
  int (*set_)(std::uint32_t, std::uint32_t, const void*) = nullptr;
  void (*hook_)(StandInWriteHook, void*) = nullptr;
  int (*equal_)(std::uint32_t*) = nullptr;
  std::uint8_t* a_ = nullptr;
  std::uint8_t* b_ = nullptr;
  Writes writes_;
};

TEST_F(StandIn, RangesOutsideTheStateAreaAreRefusedUntouched) {
  struct Case {
    std::uint32_t offset, size;
    int result;
  };
  // A range is accepted only when offset + size is at most 0x10000 without wrapping: 0x10000 with
  // size 0 passes, while 0xFFFFFFFF with size 2, which wraps to 1 in 32 bits, and 0x8000 with
  // 0x8001, ending at 0x10001, are refused.
  const Case cases[] = {
      {0, 1, 1},          {0xFFFF, 1, 1},     {0xFFFE, 2, 1},      {0xFFFF, 2, 0},
      {0x10000, 1, 0},    {0x10000, 0, 1},    {0, 0x10000, 1},     {1, 0x10000, 0},
      {0xFFFFFFFF, 2, 0}, {0, 0xFFFFFFFF, 0}, {0x8000, 0x8001, 0},
  };
  for (const Case& c : cases) {
    // The caller's buffer holds size bytes (capped: a refused size is never read).
    std::vector<std::uint8_t> buffer(std::min<std::uint32_t>(c.size, 0x10000) + 1, 0xAA);
    writes_.seen.clear();
    EXPECT_EQ(read_(c.offset, c.size, buffer.data()), c.result) << c.offset << "+" << c.size;
    if (c.result == 0) {
      EXPECT_EQ(buffer[0], 0xAA) << "a refused read leaves the buffer";
    }
    std::vector<std::uint8_t> data(buffer.size(), 0x3C);
    EXPECT_EQ(write_(c.offset, c.size, data.data()), c.result) << c.offset << "+" << c.size;
    // Each write, accepted or refused, reaches the hook exactly once.
    ASSERT_EQ(writes_.seen.size(), 1u);
    EXPECT_EQ(writes_.seen[0].accepted, c.result);
    if (c.result == 1 && c.size > 0) {
      EXPECT_EQ(a_[c.offset], 0x3C);
      // Checking the first byte in one view and the last in the other covers both ends and both
      // views.
      EXPECT_EQ(b_[c.offset + c.size - 1], 0x3C);
    }
    // A null argument asks only whether the views agree, with no mismatch offset wanted.
    EXPECT_EQ(equal_(nullptr), 1);
  }
}

TEST_F(StandIn, WritesReachBothViewsAndTheHook) {
  std::uint8_t word[2] = {0x01, 0x00};
  ASSERT_EQ(write_(0x0358, 2, word), 1);
  EXPECT_EQ(a_[0x0358], 0x01);
  EXPECT_EQ(b_[0x0358], 0x01);
  EXPECT_EQ(a_[0x0359], 0x00);
  ASSERT_EQ(writes_.seen.size(), 1u);
  EXPECT_EQ(writes_.seen[0].offset, 0x0358u);
  EXPECT_EQ(writes_.seen[0].size, 2u);
  EXPECT_EQ(writes_.seen[0].bytes, (std::vector<std::uint8_t>{0x01, 0x00}));

  // The host's own changes reach the views and reads, without the hook.
  const std::uint8_t ready = 0;
  // Values set this way bypass the hook, as the unchanged count of one write below shows.
  ASSERT_EQ(set_(0x3364, 1, &ready), 1);
  std::uint8_t probe = 255;
  ASSERT_EQ(read_(0x3364, 1, &probe), 1);
  EXPECT_EQ(probe, 0);
  const double value = 0.5;
  ASSERT_EQ(set_(0x0B18, 8, &value), 1);
  double back = 0;
  std::memcpy(&back, b_ + 0x0B18, sizeof back);
  EXPECT_EQ(back, 0.5);
  EXPECT_EQ(writes_.seen.size(), 1u);
  // 0xFFFC + 8 = 0x10004 runs past the area and is refused.
  EXPECT_EQ(set_(0xFFFC, 8, &value), 0);
}

TEST_F(StandIn, ADirectWriteIntoOneViewShows) {
  std::uint32_t at = 0;
  // On a mismatch equal_ stores the first differing offset in at.
  ASSERT_EQ(equal_(&at), 1);
  const std::uint8_t saved = b_[0x1234];
  b_[0x1234] = static_cast<std::uint8_t>(saved ^ 0xFF);
  EXPECT_EQ(equal_(&at), 0);
  EXPECT_EQ(at, 0x1234u);
  // Restores the byte so the views agree again for later tests.
  b_[0x1234] = saved;
}

}  // namespace
