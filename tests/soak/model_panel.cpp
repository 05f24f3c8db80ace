/*
 * Models the panel end of the soak line. Module bytes pass through a Framer into OnPacket, which
 * records lamps, displays, dimmer and needles and counts complete output passes. Group requests
 * (code 0x64) queue timed answers, which Wake sends once due. Wake also sends seeded spontaneous
 * switch and lever packets at random gaps. Start stores the wake callback that later wakes are
 * asked for through, and every outgoing packet goes through SendNow, which sends nothing while
 * silent and numbers the rest.
 */
#include "model_panel.h"

#include <algorithm>
#include <cstring>

namespace soak {

Packet MakePacket(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3) {
  // The fifth byte is the XOR of the first four. For example, MakePacket(100, 9, 0x20, 0) gives
  // 0x64^0x09 = 0x6D, then ^0x20 = 0x4D, so its check byte is 0x4D.
  return {code, d1, d2, d3, static_cast<std::uint8_t>(code ^ d1 ^ d2 ^ d3)};
}

bool CheckOk(const Packet& p) {
  return (p[0] ^ p[1] ^ p[2] ^ p[3]) == p[4];
}

void Framer::Feed(std::uint8_t byte, const std::function<void(Event, const Packet&)>& out) {
  // The loop below leaves at most four bytes held, so n_ is at most 5 after this store and the
  // 8-byte buffer cannot overflow.
  buf_[n_++] = byte;
  auto drop = [this](int k) {
    std::memmove(buf_, buf_ + k, static_cast<std::size_t>(n_ - k));
    n_ -= k;
  };
  while (n_ > 0) {
    if (!lead_(buf_[0])) {
      out(Event::Skipped, Packet{buf_[0], 0, 0, 0, 0});
      drop(1);
      continue;
    }
    // A lead byte with fewer than five bytes held waits for more input.
    if (n_ < 5) return;
    const Packet p{buf_[0], buf_[1], buf_[2], buf_[3], buf_[4]};
    if (CheckOk(p)) {
      out(Event::Valid, p);
      drop(5);
    } else {
      out(Event::BadCheck, p);
      // Only the lead byte goes, so a real packet that starts inside the rejected five bytes is
      // still found on the next pass of the loop.
      drop(1);
    }
  }
}

bool OutputLead(std::uint8_t code) {
  // Codes 1 to 25 lead a packet, except 19, plus the listed higher codes.
  return (code >= 1 && code <= 25 && code != 19) || code == 0x21 || code == 0x22 || code == 0x64 ||
         code == 0x65 || code == 0x67 || code == 0x69 || code == 0x6A;
}

namespace {
constexpr int kFast[] = {0x6501, 0x6502, 4, 1, 2, 3, 15, 14, 16, 13, 11, 10, 9, 12};
constexpr int kSlow[] = {23, 24, 20, 18, 17, 22, 0x6909, 0x6503};  // not 21: sent only below 0x4000
}  // namespace

bool FastKey(int key) {
  return std::find(std::begin(kFast), std::end(kFast), key) != std::end(kFast);
}
bool SlowKey(int key) {
  return std::find(std::begin(kSlow), std::end(kSlow), key) != std::end(kSlow);
}

int KeyOf(const Packet& p) {
  // For codes 0x64 to 0x69 the sub-code is part of the key, so 0x65 0x01 gives key 0x6501. Code
  // 0x6A keys as itself.
  if (p[0] >= 0x64 && p[0] <= 0x69) return p[0] * 256 + p[1];
  return p[0];
}

ModelPanel::ModelPanel(const Options& options, Send send)
    : options_(options), send_(std::move(send)), rng_(options.seed) {
  groups_[12] = {0x01, 0x02};  // power on, selector at its first stop
}

void ModelPanel::Start(std::uint64_t atNs, std::function<void(std::uint64_t)> wake) {
  wake_ = std::move(wake);
  if (!options_.spontaneous) return;
  nextSpontaneousNs_ = atNs + NextGapNs();
  wake_(nextSpontaneousNs_);
}

std::uint64_t ModelPanel::NextGapNs() {
  const std::uint64_t ms =
      std::uniform_int_distribution<std::uint32_t>(options_.minGapMs, options_.maxGapMs)(rng_);
  const std::uint64_t jitterUs = std::uniform_int_distribution<std::uint32_t>(0, 999)(rng_);
  return ms * 1000000 + jitterUs * 1000;
}

void ModelPanel::Receive(std::uint64_t atNs, std::uint8_t byte) {
  framer_.Feed(byte, [&](Framer::Event e, const Packet& p) {
    switch (e) {
      case Framer::Event::Valid:
        ++seen_.packets;
        OnPacket(atNs, p);
        break;
      case Framer::Event::BadCheck:
        ++seen_.badChecks;
        break;
      case Framer::Event::Skipped:
        ++seen_.skipped;
        break;
    }
    if (onFramed) onFramed(atNs, e, p);
  });
}

void ModelPanel::OnPacket(std::uint64_t atNs, const Packet& p) {
  // Keeps the last 32 packets, oldest first.
  if (recent_.size() == 32) recent_.erase(recent_.begin());
  recent_.push_back(p);
  const std::uint8_t code = p[0];
  // The start packet clears pass tracking and blocks counting until indicator group 1 (key 0x6501)
  // opens a new pass.
  if (code == 0x6A && p[1] == 0 && p[2] == 0 && p[3] == 0) {
    ++seen_.startPackets;
    passKeys_.clear();
    passCounted_ = true;  // a pass begins with its indicator group 1
    return;
  }
  switch (code) {
    case 0x64: {
      ++seen_.requests;
      if (silent_) break;
      const std::uint64_t delayNs =
          std::uniform_int_distribution<std::uint32_t>(100, options_.answerDelayUs)(rng_) * 1000ull;
      answers_.push_back({atNs + delayNs, p[1]});
      if (wake_) wake_(atNs + delayNs);
      break;
    }
    case 0x65:
      lamps_[p[1] & 7] = p[2];
      break;
    case 0x67:
      dimmer_[0] = p[2];
      dimmer_[1] = p[3];
      break;
    case 0x69:
      if (p[1] == 0x0A) {
        ++seen_.resetRecords;
      } else {
        displays_[p[1] & 15] = {p[2], p[3]};
      }
      break;
    default:
      // Needles hold data1 as the high byte and data2 as the low byte. Codes 64 and above that
      // reach here are ignored.
      if (code < needles_.size()) needles_[code] = static_cast<std::uint16_t>(p[1] << 8 | p[2]);
      break;
  }
  const int key = KeyOf(p);
  if (key == 0x6501) {
    passKeys_.clear();
    passCounted_ = false;
  }
  if (passCounted_ || !(FastKey(key) || SlowKey(key))) return;
  if (std::find(passKeys_.begin(), passKeys_.end(), key) == passKeys_.end()) {
    passKeys_.push_back(key);
  }
  // A pass is complete once all 22 distinct keys have arrived (14 fast, 8 slow). passCounted_ then
  // stops a second count until the next 0x6501.
  if (passKeys_.size() == std::size(kFast) + std::size(kSlow)) {
    passCounted_ = true;
    ++seen_.fullPasses;
    seen_.lastFullPassNs = atNs;
    // Zero means no watched pass yet, so only the first pass at or after the watch time is kept.
    if (atNs >= watchFromNs_ && seen_.firstWatchedPassNs == 0) seen_.firstWatchedPassNs = atNs;
  }
}

void ModelPanel::SendNow(std::uint64_t atNs, const Packet& p) {
  if (silent_) return;
  send_(p, nextId_++, atNs);
}

Packet ModelPanel::GroupPacket(std::uint8_t group) const {
  // Masking with 31 keeps the index inside the 32 groups. Code 100 is 0x64, the same code as the
  // module's requests.
  return MakePacket(100, group, groups_[group & 31][0], groups_[group & 31][1]);
}

void ModelPanel::PressRefresh(std::uint64_t atNs) {
  // The refresh bit is set for this one packet only. The group reads zero again for later answers.
  groups_[9] = {0x20, 0};
  SendNow(atNs, GroupPacket(9));
  groups_[9] = {0, 0};
}

void ModelPanel::Wake(std::uint64_t atNs) {
  // Answers whose time has come, in the order they were asked for.
  std::vector<Answer> due;
  // Answers are appended in request order, so collecting them in one forward sweep keeps that
  // order.
  for (auto it = answers_.begin(); it != answers_.end();) {
    if (it->atNs <= atNs) {
      due.push_back(*it);
      it = answers_.erase(it);
    } else {
      ++it;
    }
  }
  for (const Answer& a : due) {
    ++seen_.answers;
    SendNow(atNs, GroupPacket(a.group));
  }
  // Only one spontaneous packet is sent per wake. The next gap counts from this wake, not from the
  // planned time.
  if (options_.spontaneous && atNs >= nextSpontaneousNs_) {
    Spontaneous(atNs);
    nextSpontaneousNs_ = atNs + NextGapNs();
    wake_(nextSpontaneousNs_);
  }
}

void ModelPanel::Spontaneous(std::uint64_t atNs) {
  auto byte = [this] { return static_cast<std::uint8_t>(rng_() & 0xFF); };
  auto chance = [this](int n) { return rng_() % static_cast<std::uint64_t>(n) == 0; };
  // There are eight kinds of equal weight: kinds 4 and 5 send a sine lever, and kinds 6 and 7 send
  // the two linear levers.
  const int kind = static_cast<int>(rng_() % 8);
  switch (kind) {
    case 0:  // OBS knob
      groups_[1] = {static_cast<std::uint8_t>(byte() & 0x7F), 0};
      SendNow(atNs, GroupPacket(1));
      break;
    case 1: {  // gear, alternate air, first fail-switch group
      std::uint8_t fails = 0;
      // With about a 1-in-12 chance, one of the six low bits is set.
      if (options_.failSwitches && chance(12)) fails = static_cast<std::uint8_t>(1 << (rng_() % 6));
      groups_[10] = {static_cast<std::uint8_t>(byte() & 0x11), fails};
      SendNow(atNs, GroupPacket(10));
      break;
    }
    case 2: {  // power switch and its companions
      const std::uint8_t power = options_.powerOff && chance(25) ? 0 : 1;
      const auto d2 = static_cast<std::uint8_t>((byte() & 0x1E) | power);
      // Exactly one of bits 1 to 7 is set (2 shifted by 0 to 6), plus a random bit 0.
      const auto d3 = static_cast<std::uint8_t>((byte() & 0x01) | (2u << (rng_() % 7)));
      groups_[12] = {d2, d3};
      SendNow(atNs, GroupPacket(12));
      break;
    }
    case 3: {  // second fail-switch group
      std::uint8_t fails = 0;
      if (options_.failSwitches && chance(12)) fails = static_cast<std::uint8_t>(1 << (rng_() % 8));
      groups_[16] = {fails, 0};
      SendNow(atNs, GroupPacket(16));
      break;
    }
    case 4:
    case 5:  // a sine lever
      SendNow(atNs, MakePacket(102, 1, byte(), 0));
      break;
    default:  // two linear levers
      SendNow(atNs, MakePacket(102, 5, byte(), byte()));
      break;
  }
}

}  // namespace soak
