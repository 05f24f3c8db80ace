#include "module/lifecycle.h"

#include "module/config.h"
#include "module/host_state.h"
#include "module/log.h"
#include "module/module_state.h"
#include "panel/outputs.h"
#include "panel/packet.h"
#include "panel/startup.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/transmit.h"

namespace {

// Readiness probe: the host is ready when its byte at 0x3364 reads 0. A read
// that fills nothing leaves 255, which counts as not ready, and so does a
// host interface library that is not (yet) loaded.
bool HostReady() {
  if (FindHostInterface() == 0 || gState.stateViewA == nullptr || gState.stateViewB == nullptr) {
    return false;
  }
  std::uint8_t probe = 255;
  gState.exReadStateData(kReadyProbeOffset, 1, &probe);
  return probe == 0;
}

// A configured port that could not be opened is tried again, through the
// restart, every AutoRestartTime while automatic restart is on: a USB adapter
// pulled out, or a port another program holds, comes back without the host
// having to stop the module.
bool OpenRetryDue() {
  return gState.threadsStarted != 0 && gState.comPort > 0 && gState.autoRestartTime > 0 &&
         gState.commsHalted < 0 && gState.portHandle == plat::InvalidHandle() &&
         gState.nowTick - gState.openTriedTick >=
             static_cast<std::uint32_t>(gState.autoRestartTime);
}

void CreateWorkerThreads() {
  gState.readerThread = plat::CreateThread(ReaderMain, nullptr);
  gState.writerThread = plat::CreateThread(WriterMain, nullptr);
}

// Empties the ring, opens the configured port and gives the new threads time
// to start: the common part of the first start and of a restart.
void OpenSerialSide() {
  ResetRingIndices();
  if (gState.comPort != 0) {
    gState.openTriedTick = plat::GetTickCount();
    OpenComm();
    gState.noRxSinceOpen = 1;
  }
  plat::Sleep(100);
}

}  // namespace

std::uintptr_t ArmStartTimer() {
  gState.startTimer = plat::SetTimer(nullptr, 0, kStartTimerPeriod, StartTimerProc);
  return gState.startTimer;
}

void StartTimerProc(void*, std::uint32_t, std::uintptr_t, std::uint32_t) {
  if (gState.startTimer != 0) {
    plat::KillTimer(nullptr, gState.startTimer);
    gState.startTimer = 0;
  }
  if (!HostReady()) {
    ArmStartTimer();
    return;
  }
  if (gState.threadsStarted == 0) {
    gState.threadsStarted = 1;
    CreateWorkerThreads();
    LoadConfig();
    OpenSerialSide();
  }
  if (gState.portHandle != plat::InvalidHandle()) gState.commsHalted = 0;
  gState.nowTick = plat::GetTickCount();
  gState.serviceEnabled = 1;
  ReportOpen();
  StartPanel(0);
  // Until the reader thread runs, the open report and the panel start-up are
  // repeated every 2 s.
  if (gState.readerRunning == 0) ArmStartTimer();
}

void ServicePass() {
  gState.nowTick = plat::GetTickCount();
  if (gState.restartRequested == 0 && OpenRetryDue()) {
    Tracef("COM%d could not be opened: trying again ...", gState.comPort);
    gState.restartRequested = 1;
  }
  if (gState.restartRequested != 0) {
    gState.restartRequested = 0;
    gState.noRxSinceOpen = 1;
    if (DebugAny(kDebugHex | kDebugSerial)) Tracef("Performing Comms Restart ...");
    RestartComms();
    return;
  }
  if (gState.refreshDeadline != 0 && gState.nowTick > gState.refreshDeadline) {
    gState.refreshPending = 1;
  }
  if (gState.nowTick - gState.lastPassTick < 20u) return;
  if (gState.inServicePass != 0) return;
  gState.inServicePass = 1;
  if (gState.nHead != gState.nTail) GetInputs();
  // The output pass is timed from the last output pass, not from the last
  // working pass: with host ticks every 10 or 20 ms every working pass comes
  // 20 ms after the previous one, and the output pass would never run again.
  if (gState.nowTick - gState.lastOutputTick >= 25u) {
    SetOutputs();
    gState.lastOutputTick = gState.nowTick;
  }
  gState.lastPassTick = gState.nowTick;
  gState.inServicePass = 0;
}

void RestartComms() {
  Tracef("Restarting serial operations due to lack of reception ...");
  CloseComm();
  plat::Sleep(100);
  gState.readFailSince = 0;
  gState.commsHalted = -1;
  CreateWorkerThreads();
  OpenSerialSide();
  if (gState.portHandle != plat::InvalidHandle()) gState.commsHalted = 0;
  StartPanel(1);
}

void ArmKeepAliveTimer() {
  if (gState.keepAliveTimer != 0) plat::KillTimer(nullptr, gState.keepAliveTimer);
  gState.keepAliveTimer = plat::SetTimer(nullptr, 0, kKeepAlivePeriod, KeepAliveTimerProc);
}

void KeepAliveTimerProc(void*, std::uint32_t, std::uintptr_t, std::uint32_t time) {
  if (time != 0) {
    if (time - gState.keepAliveLast < 3500u) return;
    gState.keepAliveLast = time;
  } else {
    gState.keepAliveLast = plat::GetTickCount();
  }
  ArmKeepAliveTimer();
}
