#include "serial/port.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ground/clock.h"
#include "ground/config.h"
#include "ground/log.h"
#include "ground/module_state.h"
#include "serial/receive.h"
#include "serial/transmit.h"

namespace {

// The device-state flags SetCom clears before it sets its own.
constexpr std::uint32_t kDcbCleared =
    plat::DcbParity | plat::DcbOutxCtsFlow | plat::DcbOutxDsrFlow | plat::DcbDtrControlMask |
    plat::DcbDsrSensitivity | plat::DcbOutX | plat::DcbInX | plat::DcbErrorChar | plat::DcbNull |
    plat::DcbRtsControlMask | plat::DcbAbortOnError;
// The flags SetCom sets: binary, DTR and RTS enabled.
constexpr std::uint32_t kDcbSet =
    plat::DcbBinary | plat::DcbDtrControlEnable | plat::DcbRtsControlEnable;
// The same word as keeping the mask 0xFFFF9091 and setting 0x1011.
static_assert(kDcbSet == 0x1011u && ((~kDcbCleared) | kDcbSet) == (0xFFFF9091u | kDcbSet));

bool PortOpen() {
  return gState.portHandle != plat::InvalidHandle();
}

// "CALL error N (system's message)" for a failed call, taken at once.
void DescribeError(char* out, std::size_t size, const char* call, std::uint32_t error) {
  char message[128];
  SystemMessage(error, message, sizeof message);
  std::snprintf(out, size, "%s error %u%s%s%s", call, error, message[0] != '\0' ? " (" : "",
                message, message[0] != '\0' ? ")" : "");
}

// What the system says about a failed open, for the open report: the device
// the port name stands for, where the system names one, and its message.
void DescribeOpenFailure() {
  char message[128];
  SystemMessage(gState.openError, message, sizeof message);
  char device[96];
  const bool named = plat::QueryDosDeviceA(gState.portPath + 4, device, sizeof device) != 0;
  const char* separator = named && message[0] != '\0' ? ": " : "";
  if (!named) device[0] = '\0';
  if (device[0] == '\0' && message[0] == '\0') {
    gState.openDetail[0] = '\0';
    return;
  }
  std::snprintf(gState.openDetail, sizeof gState.openDetail, " (%s%s%s)", device, separator,
                message);
}

// A port that does not take the configured speed is set to the default one
// instead, and the speed in use (written back at stop) becomes that. Should
// the port refuse the default speed too, the fault is not the speed's, and
// the configured one stays.
void FallBackSpeed() {
  const std::int32_t refused = gState.baudRate;
  gState.baudRate = kDefaultSpeed;
  if (SetCom() == 0) {
    Tracef("COM%d does not take Speed %d: using %d", gState.comPort, refused, kDefaultSpeed);
  } else {
    gState.baudRate = refused;
  }
}

// Waits on its handle for a worker thread to end, and closes the handle.
// During a stop the wait ends at the stop's deadline, and a thread still
// running then is terminated (the log says so); at a restart it lasts as
// long as the thread runs, or until a stop begins. A worker never waits
// without a bound itself, so only a driver call that does not return keeps
// one from ending.
void EndWorker(plat::Handle& thread, const char* name) {
  if (thread == nullptr) return;
  for (;;) {
    const bool stopping = gState.stopping;
    const std::uint32_t wait =
        stopping ? TicksUntil(plat::GetTickCount(), gState.stopDeadline) : kRestartWorkerSlice;
    if (plat::WaitForSingleObject(thread, wait) == plat::WaitObject0) break;
    if (stopping && TickReached(plat::GetTickCount(), gState.stopDeadline)) {
      Tracef("The %s thread had not ended at the stop's deadline: terminated", name);
      plat::TerminateThread(thread, 0);
      break;
    }
  }
  plat::CloseHandle(thread);
  thread = nullptr;
}

}  // namespace

void LoadReplayFile() {
  // Each open loads the file afresh (a port tried again after a failed open
  // has its text from the failed attempt).
  std::free(gState.replayText);
  gState.replayText = nullptr;
  std::memcpy(gState.modulePath + gState.stemLength, ".xxx", 5);
  plat::Handle file = plat::CreateFileA(gState.modulePath, plat::GenericRead, plat::FileShareRead,
                                        plat::OpenExisting, plat::FileAttributeNormal);
  std::memcpy(gState.modulePath + gState.stemLength, ".ini", 5);
  if (file == plat::InvalidHandle()) return;
  auto* block = static_cast<char*>(std::malloc(kReplayBlockSize));
  std::uint32_t n = 0;
  if (block != nullptr) {
    plat::ReadFile(file, block, kReplayBlockSize - 1, &n, nullptr);
  }
  if (block != nullptr && n > 0) {
    char* shrunk = static_cast<char*>(std::realloc(block, n + 1));
    if (shrunk != nullptr) block = shrunk;
    block[n] = '\0';
    gState.replayText = block;
    gState.replayOffset = 0;
    Tracef("Reading Debug Comms (size of .XXX file = %d)", static_cast<int>(n));
    std::uint64_t size = 0;
    if (n == kReplayBlockSize - 1 && plat::GetFileSizeEx(file, &size) != 0 && size > n) {
      Tracef("Replay file is %llu bytes: only its first %u are used",
             static_cast<unsigned long long>(size), static_cast<unsigned>(n));
    }
  } else {
    std::free(block);
    gState.replayText = nullptr;
  }
  plat::CloseHandle(file);
}

std::int32_t OpenComm() {
  std::snprintf(gState.portPath + 4, sizeof gState.portPath - 4, "COM%hu",
                static_cast<unsigned short>(gState.comPort));
  return OpenPortPath();
}

std::int32_t OpenPortPath() {
  gState.portHandle = plat::CreateFileA(gState.portPath, plat::GenericRead | plat::GenericWrite, 0,
                                        plat::OpenExisting, plat::FileFlagOverlapped);
  gState.openError = PortOpen() ? 0 : plat::GetLastError();
  if (PortOpen()) {
    gState.openDetail[0] = '\0';
  } else {
    DescribeOpenFailure();
  }
  if (gState.debugFlags != 0) {
    Tracef("CreateFile \"%s\": error=%d", gState.portPath, static_cast<int>(gState.openError));
    if (gState.pathUsable != 0) LoadReplayFile();
  }
  if (!PortOpen()) return 0;
  plat::SetupComm(gState.portHandle, 1024, 1024);
  const int stateSaved = plat::GetCommState(gState.portHandle, &gState.savedDcb);
  if (stateSaved == 0) {
    char cause[200];
    DescribeError(cause, sizeof cause, "GetCommState", plat::GetLastError());
    Tracef("COM%d: settings not readable, speed %d not set: %s", gState.comPort, gState.baudRate,
           cause);
  }
  plat::GetCommTimeouts(gState.portHandle, &gState.savedTimeouts);
  if (stateSaved != 0 && SetCom() != 0 && gState.baudRate != kDefaultSpeed) FallBackSpeed();
  plat::CommTimeouts timeouts;
  timeouts.readIntervalTimeout = 0xFFFFFFFFu;
  timeouts.readTotalTimeoutMultiplier = 0;
  timeouts.readTotalTimeoutConstant = 0;
  timeouts.writeTotalTimeoutMultiplier = 10;
  timeouts.writeTotalTimeoutConstant = 1000;
  plat::SetCommTimeouts(gState.portHandle, &timeouts);
  if (gState.rxLockNeedsInit != 0) {
    plat::InitializeCriticalSection(&gState.rxLock);
    gState.rxLockNeedsInit = 0;
    gState.rxLockLive = 1;
  }
  // The writer thread waits on this event between its passes; the host
  // thread sets it when it has queued packets, and the writes set it when
  // they end. It lives until the stop.
  if (gState.txEvent == nullptr) gState.txEvent = plat::CreateEventA();
  // Each direction's records: those of operations the driver never ended
  // stay out of use.
  PrepareReadRecords();
  PrepareWriteRecords();
  return 1;
}

std::int32_t SetCom() {
  char mode[64];
  std::snprintf(mode, sizeof mode, "COM%hu: %hu,n,8,1", static_cast<unsigned short>(gState.comPort),
                static_cast<unsigned short>(static_cast<std::uint32_t>(gState.baudRate) / 100u));
  gState.portDcb = plat::Dcb{};
  gState.portDcb.length = 0;
  if (plat::BuildCommDCBA(mode, &gState.portDcb) == 0) {
    char cause[200];
    DescribeError(cause, sizeof cause, "BuildCommDCB", plat::GetLastError());
    Tracef("SetCom \"%s\" failed, speed %d not set: %s", mode, gState.baudRate, cause);
    return 1;
  }
  gState.portDcb.baudRate = static_cast<std::uint32_t>(gState.baudRate);
  // Binary, DTR and RTS enabled; parity checking, flow control, error and
  // null-byte handling and abort-on-error off; the other bits as built.
  gState.portDcb.flags = (gState.portDcb.flags & ~kDcbCleared) | kDcbSet;
  gState.portDcb.errorChar = 0;
  gState.portDcb.eofChar = 0;
  gState.portDcb.evtChar = 0;

  plat::CommProp prop;
  prop.packetLength = 64;
  if (plat::GetCommProperties(gState.portHandle, &prop) != 0) {
    const std::uint32_t q = prop.currentTxQueue;
    gState.txChunkSize = q == 0 ? 512u : (q / 2 > 512u ? 512u : q / 2);
    if (gState.txChunkSize == 0) gState.txChunkSize = 1;
  } else {
    // Without the queue size, the chunk size the usual 1024-byte queue gives.
    gState.txChunkSize = 512;
  }
  const int setFailed = plat::SetCommState(gState.portHandle, &gState.portDcb) == 0;
  char cause[200] = "";
  if (setFailed) DescribeError(cause, sizeof cause, "SetCommState", plat::GetLastError());
  ResetTransmit();
  plat::PurgeComm(gState.portHandle, plat::PurgeRxAbort | plat::PurgeRxClear);
  plat::EscapeCommFunction(gState.portHandle, plat::SetDtr);
  plat::EscapeCommFunction(gState.portHandle, plat::SetRts);
  if (setFailed) {
    Tracef("SetCom \"%s\" failed, speed %d not set: %s", mode, gState.baudRate, cause);
  } else if (DebugAny(kDebugSerial)) {
    Tracef("SetCom \"%s\" ok", mode);
  }
  return setFailed ? 1 : 0;
}

void ReportOpen() {
  char text[kOpenDetailSize + 64];
  if (!PortOpen()) {
    std::snprintf(text, sizeof text, "Cannot open COM%d: error %d%s", gState.comPort,
                  static_cast<int>(gState.openError), gState.openDetail);
  } else {
    std::snprintf(text, sizeof text, "COM%d open okay", gState.comPort);
  }
  TraceLine(text, 0);
  if (PortOpen()) {
    gState.commsHalted = 0;
    gState.openFailReported = 0;
  } else {
    gState.openFailReported = 1;
    gState.openFailError = gState.openError;
  }
}

void ReportOpenFailure() {
  if (PortOpen()) return;
  if (gState.openFailReported != 0 && gState.openFailError == gState.openError) return;
  ReportOpen();
}

void CloseComm() {
  gState.commsHalted = 1;
  // The workers' pauses end at once; a read waiting for bytes is ended by
  // the receive purge.
  if (gState.haltEvent != nullptr) plat::SetEvent(gState.haltEvent);
  if (gState.txEvent != nullptr) plat::SetEvent(gState.txEvent);
  plat::PurgeComm(gState.portHandle, plat::PurgeRxAbort | plat::PurgeRxClear);
  // The reader ends after the writer.
  EndWorker(gState.writerThread, "writer");
  EndWorker(gState.readerThread, "reader");
  gState.readerRunning = 0;
  gState.writerRunning = 0;
  if (PortOpen()) {
    gState.commsHalted = 1;
    plat::SetCommTimeouts(gState.portHandle, &gState.savedTimeouts);
    plat::SetCommState(gState.portHandle, &gState.savedDcb);
    plat::CloseHandle(gState.portHandle);
    gState.portHandle = plat::InvalidHandle();
  }
  if (gState.replayText != nullptr) {
    std::free(gState.replayText);
    gState.replayText = nullptr;
  }
}
