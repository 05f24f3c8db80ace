#include "panel/animation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ground/module_state.h"
#include "panel/needles.h"
#include "panel/protocol.h"

namespace {

constexpr std::int32_t kNearRest = 127;  // both within this of 0: the needles go live
constexpr float kSweepCalls = 256.0f;    // a sweep covers its distance in 256 calls

bool NearRest(std::int32_t value) {
  return value >= -kNearRest && value <= kNearRest;
}

// One sweep step of a needle from its current value toward target; returns
// the new value. Position and step are single precision.
std::int32_t StepToward(std::int32_t target, std::int32_t current, float& pos, float step) {
  const std::int32_t distance = std::abs(target - current);
  if (distance == 0 || distance < TruncToInt32(std::fabs(step))) return target;
  pos += step;
  // A position carried past the target ends the sweep there. Rounding toward
  // zero leaves a negative target one short after the 256th step, and a step
  // under two counts would otherwise push the needle away from it for good.
  const auto t = static_cast<float>(target);
  if ((step > 0.0f && pos > t) || (step < 0.0f && pos < t)) return target;
  return RndF(pos);
}

void StartSweep(std::int32_t state, std::int32_t target21, std::int32_t target22) {
  gState.sweepState = state;
  gState.sweepPos21 = static_cast<float>(gState.needle21Pos);
  gState.sweepStep21 = static_cast<float>(target21 - gState.needle21Pos) / kSweepCalls;
  gState.sweepPos22 = static_cast<float>(gState.needle22Pos);
  gState.sweepStep22 = static_cast<float>(target22 - gState.needle22Pos) / kSweepCalls;
}

void StepBoth(std::int32_t target21, std::int32_t target22) {
  SetNeedle21(StepToward(target21, gState.needle21Pos, gState.sweepPos21, gState.sweepStep21));
  SetNeedle22(StepToward(target22, gState.needle22Pos, gState.sweepPos22, gState.sweepStep22));
}

}  // namespace

std::int32_t EncodeNeedle21(std::int32_t value) {
  const std::int32_t c = std::clamp(value, kMin21, kMax21);
  if (c >= 0) return 4800 - Rnd(c / 65536.0 * 2880.0);
  const auto k = static_cast<std::uint16_t>(Rnd((c + 65536) / 65536.0 * 4800.0));
  return Rnd((4800 - k) * 2880.0 / 4800.0);
}

std::int32_t EncodeNeedle22(std::int32_t value) {
  const std::int32_t c = std::clamp(value, kMin22, kMax22);
  const auto u = static_cast<std::uint16_t>(c);
  const auto r = static_cast<std::uint16_t>(Rnd(u / 65536.0 * 6000.0));
  return r % 6000;
}

void SetNeedle21(std::int32_t value) {
  gState.needle21Pos = std::clamp(value, kMin21, kMax21);
  SendValue(Code(OutCode::PairedNeedle21), EncodeNeedle21(value));
}

void SetNeedle22(std::int32_t value) {
  gState.needle22Pos = std::clamp(value, kMin22, kMax22);
  SendValue(Code(OutCode::PairedNeedle22), EncodeNeedle22(value));
}

void AnimateNeedles() {
  // A NaN in value0B18 compares false and does not park.
  const bool park = gState.failFlag0B67 != 0 || gState.failFlag0B73 != 0 || gState.value0B18 < 0.1;

  bool parkStep;
  if (gState.sweepState > 0 && gState.needlesLive == 0) {
    parkStep = park;  // a park sweep runs: go on, or turn back when park has cleared
  } else if (park) {
    gState.needlesLive = 0;
    StartSweep(1, kPark21, kPark22);
    parkStep = true;
  } else if (gState.needlesLive != 0) {
    return;  // live: the output pass drives the needles from the host
  } else {
    parkStep = false;
  }

  if (parkStep) {
    StepBoth(kPark21, kPark22);
  } else {
    if (gState.sweepState >= 0) StartSweep(-1, 0, 0);
    StepBoth(0, 0);
  }

  if (gState.sweepState == 0) return;
  if (park) {
    gState.needlesLive = 0;  // a park sweep never ends by itself
    return;
  }
  if (NearRest(gState.needle21Pos) && NearRest(gState.needle22Pos)) {
    gState.needlesLive = 1;
    gState.sweepState = 0;
  } else {
    gState.needlesLive = 0;
  }
}
