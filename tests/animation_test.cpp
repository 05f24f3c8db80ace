// The paired needles 0x21 and 0x22: encoders, park and return sweeps, and
// the hand-over to the host values.
#include "panel/animation.h"

#include <cmath>

#include "ground/module_state.h"
#include "output_fixture.h"
#include "panel/outputs.h"

namespace {

class AnimationTest : public OutputTest {
 protected:
  // One call; returns what it sent.
  static std::vector<Pkt> Animate() {
    ClearWire();
    AnimateNeedles();
    return Sent();
  }
};

TEST_F(AnimationTest, EncodersClampStoreAndSend) {
  struct Case {
    std::int32_t value;
    std::int32_t stored;
    int sent;
  };
  const Case needle21[] = {
      {-3640, -3640, 160}, {-4600, -4600, 202}, {-1, -1, 0},         {0, 0, 4800},
      {100, 100, 4796},    {4600, 4600, 4598},  {30000, 4600, 4598}, {-30000, -4600, 202},
  };
  for (const Case& c : needle21) {
    SCOPED_TRACE(c.value);
    ClearWire();
    SetNeedle21(c.value);
    EXPECT_EQ(gState.needle21Pos, c.stored);
    EXPECT_EQ(Sent(), std::vector<Pkt>{N(0x21, c.sent)});
  }
  const Case needle22[] = {
      {5461, 5461, 500},
      {0, 0, 0},
      {-1, -1, 0},
      {100, 100, 9},
      {-100, -100, 5991},
      {16000, 16000, 1465},
      {-16000, -16000, 4535},
      {-32768, -16000, 4535},
      {30000, 16000, 1465},
  };
  for (const Case& c : needle22) {
    SCOPED_TRACE(c.value);
    ClearWire();
    SetNeedle22(c.value);
    EXPECT_EQ(gState.needle22Pos, c.stored);
    EXPECT_EQ(Sent(), std::vector<Pkt>{N(0x22, c.sent)});
  }
}

// From (0, 0) with park held both needles arrive together: the 0x21 needle
// is one short after the 256th call (rounding toward zero) and reaches the
// park position on the 257th; from then on every call resends it.
TEST_F(AnimationTest, ParkReachedOnThe257thCall) {
  gState.value0B18 = 0.0;
  for (int call = 1; call <= 300; ++call) {
    const std::vector<Pkt> sent = Animate();
    ASSERT_EQ(sent.size(), 2u) << "call " << call;
    EXPECT_EQ(sent[0].code, 0x21);
    EXPECT_EQ(sent[1].code, 0x22);
    if (call == 256) {
      EXPECT_EQ(gState.needle21Pos, -3639);
      EXPECT_EQ(gState.needle22Pos, 5461);
    }
    if (call >= 257) {
      ASSERT_EQ(gState.needle21Pos, -3640) << "call " << call;
      ASSERT_EQ(gState.needle22Pos, 5461) << "call " << call;
      EXPECT_EQ(sent, (std::vector<Pkt>{P(0x21, 0x00, 0xA0, 0x00), P(0x22, 0x01, 0xF4, 0x00)}));
    }
  }
  EXPECT_EQ(gState.sweepState, 1);
  EXPECT_EQ(gState.needlesLive, 0);
}

// From the park position with park cleared, the return sweep ends on the
// 251st call, the first after which both needles lie within 127 of rest.
TEST_F(AnimationTest, LiveOnThe251stCallOfTheReturn) {
  gState.needle21Pos = kPark21;
  gState.needle22Pos = kPark22;
  gState.value0B18 = 1.0;
  for (int call = 1; call <= 250; ++call) {
    ASSERT_EQ(Animate().size(), 2u);
    ASSERT_EQ(gState.needlesLive, 0) << "call " << call;
    ASSERT_EQ(gState.sweepState, -1);
  }
  EXPECT_EQ(gState.needle22Pos, 128);  // just outside near rest
  EXPECT_EQ(Animate().size(), 2u);
  EXPECT_EQ(gState.needlesLive, 1);
  EXPECT_EQ(gState.sweepState, 0);
  EXPECT_EQ(gState.needle21Pos, -70);
  EXPECT_EQ(gState.needle22Pos, 107);
  EXPECT_TRUE(Animate().empty());  // live: the output pass drives them now
}

// After a start the needles stand at the park position: the first call
// resends it (value0B18 is still 0.0), and the return begins on the next call
// once the host value is 0.1 or more.
TEST_F(AnimationTest, FirstCallAfterAStartResendsParkThenReturns) {
  gState.needle21Pos = kPark21;
  gState.needle22Pos = kPark22;
  EXPECT_EQ(Animate(), (std::vector<Pkt>{P(0x21, 0x00, 0xA0, 0x00), P(0x22, 0x01, 0xF4, 0x00)}));
  EXPECT_EQ(gState.sweepState, 1);
  gState.value0B18 = 0.1;
  EXPECT_EQ(Animate().size(), 2u);
  EXPECT_EQ(gState.sweepState, -1);
  EXPECT_EQ(gState.needle21Pos, -3625);  // -3640 + 14.21875, +0.5, toward zero
  EXPECT_EQ(gState.needle22Pos, 5440);   // 5461 - 21.33203125, +0.5
}

// A park sweep settles at the park position from any start. Starts 384 to
// 511 counts above it (a step of 1.5 to 2 counts) would otherwise be pushed
// past it after the 256th call and on to the clamp at -4600; a step under
// one count creeps there.
TEST_F(AnimationTest, ParkSweepSettlesAtTheParkPositionFromAnyStart) {
  for (std::int32_t start : {-3240, -3200, -3540, -4000, -4600, 2000, 4600}) {
    SCOPED_TRACE(start);
    Reset();
    gState.needle21Pos = start;
    gState.needle22Pos = 0;
    for (int call = 1; call <= 257; ++call) Animate();
    EXPECT_EQ(gState.needle21Pos, kPark21);
    EXPECT_EQ(gState.needle22Pos, kPark22);
    for (int call = 258; call <= 1000; ++call) Animate();
    EXPECT_EQ(gState.needle21Pos, kPark21);
    EXPECT_EQ(Animate(), (std::vector<Pkt>{P(0x21, 0x00, 0xA0, 0x00), P(0x22, 0x01, 0xF4, 0x00)}));
  }
}

TEST_F(AnimationTest, NaNInTheHostValueDoesNotPark) {
  gState.needlesLive = 1;
  gState.value0B18 = std::nan("");
  EXPECT_TRUE(Animate().empty());
  EXPECT_EQ(gState.needlesLive, 1);
}

// Live needles follow the host words through the output pass; a fail switch
// starts the park sweep in the next pass and the host values stop.
TEST_F(AnimationTest, FailSwitchParksLiveNeedles) {
  struct Case {
    const char* name;
    std::int32_t ModuleState::*flag;
  };
  for (const Case& c : {Case{"failFlag0B67", &ModuleState::failFlag0B67},
                        Case{"failFlag0B73", &ModuleState::failFlag0B73}}) {
    SCOPED_TRACE(c.name);
    Reset();
    gState.needlesLive = 1;
    gState.value0B18 = 1.0;
    SetDoubleA(0x0B18, 1.0);
    SetB(0x057A, 2, 2000);
    SetB(0x057E, 2, static_cast<std::uint16_t>(-100));
    std::vector<Pkt> sent = PassAt(2000);
    EXPECT_EQ(Only(sent, 0x21), std::vector<Pkt>{N(0x21, 4712)});  // 2000
    EXPECT_EQ(Only(sent, 0x22), std::vector<Pkt>{N(0x22, 5991)});  // -100

    gState.*c.flag = 1;
    sent = PassAt(2025);
    EXPECT_EQ(gState.sweepState, 1);
    EXPECT_EQ(gState.needlesLive, 0);
    EXPECT_EQ(Only(sent, 0x21), std::vector<Pkt>{N(0x21, 4713)});  // first step: 1978
    EXPECT_EQ(Only(sent, 0x22), std::vector<Pkt>{N(0x22, 5993)});  // first step: -77
    EXPECT_EQ(gState.needle21Pos, 1978);
    EXPECT_EQ(gState.needle22Pos, -77);
  }
}

// The clamped host value, not the host word, is where the next sweep starts.
TEST_F(AnimationTest, SweepStartsFromTheClampedValue) {
  gState.needlesLive = 1;
  gState.value0B18 = 1.0;
  SetDoubleA(0x0B18, 1.0);
  SetB(0x057A, 2, 30000);
  PassAt(2000);
  EXPECT_EQ(gState.needle21Pos, 4600);
  gState.failFlag0B67 = 1;
  PassAt(2025);
  EXPECT_EQ(gState.sweepStep21, -32.1875f);  // (-3640 - 4600) / 256
}

}  // namespace
