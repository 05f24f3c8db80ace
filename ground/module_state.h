// ModuleState: the one record of all module state, in sections per subsystem.
//
// Values shared between the host thread and the reader and writer threads are
// std::atomic with the meaning of the plain 32-bit flags they stand for; every
// other field is touched by one thread only (or under the lock named with it).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/platform.h"

// Fixed buffer sizes, in one place.
constexpr int kPacketSize = 5;        // a panel packet, both ways: code, 3 data, check
constexpr int kRxRingSize = 2048;     // receive ring; holds at most 2047 bytes
constexpr int kTxBufferSize = 1024;   // transmit staging buffer
constexpr int kModulePathSize = 260;  // module path with its companion extension
constexpr int kPortPathSize = 260;    // "\\.\COMn", or a device path
constexpr int kOpenDetailSize = 256;  // device and system message of a failed open
constexpr int kTraceLineSize = 512;   // one formatted trace line

// ExReadStateData / ExWriteStateData of the host interface library.
using HostStateFn = int (*)(std::uint32_t offset, std::uint32_t size, void* buffer);

// Records of overlapped operations per direction. The system writes an
// operation's record (and, for a read, its buffer) until the operation has
// ended, so a record is used again only once its operation has ended: one
// whose driver never ends it is given up with its buffer, never reused.
constexpr int kIoRecords = 3;

struct IoRecord {
  plat::Overlapped ov{};         // the operation's record
  plat::Handle event = nullptr;  // set when it ends (reads only; writes use txEvent)
  bool givenUp = false;          // left running: not reused until it has ended
};

struct ReadRecord : IoRecord {
  std::uint8_t buffer[kRxRingSize] = {};  // what the read fills
};

// The write in flight on the transmit side (the writer thread's own).
struct TxWrite {
  std::uint32_t start = 0;     // queue position of its first byte
  std::uint32_t length = 0;    // bytes handed to the port
  std::int32_t pending = 0;    // the overlapped write has not ended yet
  std::int32_t aborted = 0;    // a purge cancelled it; its bytes are dropped
  std::uint32_t issuedAt = 0;  // tick it was handed to the port
};

struct ModuleState {
  // ------------------------------------------------ lifecycle (module/) ---
  plat::ModuleHandle moduleHandle = nullptr;  // own handle, from ProcessAttach
  std::uintptr_t startTimer = 0;              // armed start timer id; 0 = none
  std::uintptr_t keepAliveTimer = 0;          // armed keep-alive timer id
  std::uint32_t keepAliveLast = 0;            // time of the last keep-alive acted on
  std::int32_t threadsStarted = 0;            // one-time start-up has run
  std::int32_t serviceEnabled = 0;            // the service pass may work
  std::uint32_t nowTick = 0;                  // tick taken at each service pass
  std::uint32_t lastPassTick = 0;             // nowTick of the last working pass
  std::uint32_t lastOutputTick = 0;           // nowTick of the last pass that ran the output pass
  std::int32_t inServicePass = 0;             // re-entry guard of the service pass
  std::atomic<std::int32_t> restartRequested{0};  // set by the watchdog
  plat::Handle readerThread = nullptr;            // reader thread handle
  plat::Handle writerThread = nullptr;            // writer thread handle
  std::atomic<std::int32_t> noRxSinceOpen{1};     // nothing received since the open
  std::int32_t firstStartServed = 0;    // the first open's host part (report, panel start) ran
  std::int32_t panelStartedOnLink = 0;  // a first-start panel sequence went out on a live link

  // ---------------------------------------------------- link (serial/) ---
  // The link thread opens, restarts and retries the port; the host thread
  // posts jobs and runs the host part of a finished open (see serial/link.h).
  plat::Handle linkThread = nullptr;         // the link thread, or null
  plat::Handle linkEvent = nullptr;          // set to wake the link thread
  std::atomic<std::int32_t> linkRunning{0};  // the link thread is in its routine
  std::atomic<std::int32_t> linkRequest{0};  // LinkJob posted to the link thread
  std::atomic<std::int32_t> linkPhase{0};    // LinkPhase: idle, busy, done
  std::int32_t linkDoneJob = 0;              // the job whose host part is due (phase done)
  std::uint32_t retryInterval = 0;           // ms between open attempts; 0 = no retry due
  std::uint32_t retryAt = 0;                 // tick of the next open attempt
  std::int32_t openFailReported = 0;         // a "Cannot open" line stands for openFailError
  std::uint32_t openFailError = 0;           // the error that line reported
  std::atomic<bool> restartHeard{false};     // host: the panel was heard since the last open
  std::uint32_t restartInterval = 0;  // link: ms between restarts that heard nothing; 0 = none
  plat::Handle haltEvent = nullptr;   // set when the link halts: ends the workers' pauses
  // The stop (host thread): it has begun, and the one deadline every wait
  // of the stop keeps to.
  std::atomic<bool> stopping{false};
  std::atomic<std::uint32_t> stopDeadline{0};

  // --------------------------------------------------------- host state ---
  const std::uint8_t* stateViewA = nullptr;  // view compared by WriteState
  const std::uint8_t* stateViewB = nullptr;  // view read by the axis filter
  HostStateFn exReadStateData = nullptr;     // null until the library is found
  HostStateFn exWriteStateData = nullptr;

  // ----------------------------------------------------- configuration ---
  char modulePath[kModulePathSize] = {};  // module path, extension cut
  std::int32_t stemLength = 0;            // where companion extensions go
  std::int32_t pathUsable = 0;            // the path fitted its buffer
  std::int32_t configLoaded = 0;          // LoadConfig has run
  std::int32_t comPort = 0;               // COM port number; 0 = none
  std::int32_t portKept = 0;              // Port was mistyped: the stop leaves its line
  std::int32_t baudRate = 38400;          // serial speed
  std::uint32_t debugFlags = 0;           // trace bit set
  std::int32_t autoRestartTime = 6000;    // ms of silence before a restart
  std::int32_t readSleepTime = 20;        // reader pause between passes, ms
  std::int32_t writeSleepTime = 20;       // writer pause between passes, ms
  std::int32_t syncInit = 1;              // stored setting only
  std::uint8_t ledDaytime = 0;            // LED brightness by day
  std::uint8_t ledNighttime = 0;          // LED brightness by night
  std::int32_t adf100Hz = 1;              // ADF digit layout

  // --------------------------------------------------------------- log ---
  // Lines come from every thread; logBusy is held (spun on, never across a
  // wait) while one is written, and guards the fields below it.
  plat::Handle logFile = nullptr;     // open log file, or null
  std::uint32_t logTimeBase = 0;      // tick at load; timestamps count from it
  std::atomic<bool> logBusy{false};   // a line is being written
  std::uint64_t logBytes = 0;         // bytes written to the file
  bool logFull = false;               // the size limit was reached: nothing more is written
  std::uint32_t logStampLow = 0;      // last timestamp's low 32 bits
  std::uint32_t logStampHigh = 0;     // and the wraps of the tick since the load
  char logLast[kTraceLineSize] = {};  // the last message written (not a record line)
  bool logLastStamped = false;        // in the timestamped form
  std::uint32_t logLastTick = 0;      // when it last came
  std::uint32_t logRepeats = 0;       // identical messages since, not written
  std::uint32_t logRepeatSince = 0;   // tick of the first of them

  // ------------------------------------------------------ port (serial/) ---
  plat::Handle portHandle = plat::InvalidHandle();  // the open port, or invalid
  std::atomic<std::int32_t> commsHalted{-1};        // link state: -1 not open, 0 running, 1 halted
  char portPath[kPortPathSize] = "\\\\.\\";         // device path: prefix + "COMn", or a path
  std::uint32_t openError = 0;                      // error code of a failed open
  char openDetail[kOpenDetailSize] = {};            // " (device: message)" of a failed open, or ""
  std::uint32_t txChunkSize = 512;                  // most bytes per WriteFile
  plat::Dcb portDcb{};                              // device state the module sets
  plat::Dcb savedDcb{};                             // device state found at open
  plat::CommTimeouts savedTimeouts{};               // timeouts found at open
  plat::CriticalSection rxLock{};                   // guards the ring indices
  std::int32_t rxLockNeedsInit = 1;                 // rxLock still to be initialised
  std::int32_t rxLockLive = 0;                      // rxLock initialised and not yet deleted
  std::atomic<std::uint32_t> ringEpoch{0};          // count of index resets (changed under rxLock)
  char* replayText = nullptr;                       // debug-replay text, or null
  std::int32_t replayOffset = 0;                    // where the replay parser resumes

  // ------------------------------------------------------ receive path ---
  std::uint8_t rxRing[kRxRingSize] = {};       // receive ring
  std::atomic<std::int32_t> nHead{0};          // write index (reader thread)
  std::atomic<std::int32_t> nTail{0};          // read index (GetInputs)
  std::atomic<std::int32_t> readerRunning{0};  // the reader thread is in its routine
  std::uint32_t lastRxTick = 0;                // tick of the last read with bytes; 0 = none
  std::uint32_t readFailSince = 0;             // first of the reads failing in a row; 0 = none
  std::int32_t silenceSeconds = 0;             // number shown by the silence warning
  ReadRecord rdRecords[kIoRecords];            // records and buffers of the reads
  std::int32_t rdRecord = 0;                   // the one the reads use
  bool readsGivenUp = false;                   // a read did not end: none until the restart
  std::uint32_t replayTick = 0;                // reader's tick at the last replay step
  std::int32_t replayCount = 0;                // bytes of the replay record still due

  // ----------------------------------------------------- transmit path ---
  // txBuffer is a queue of bytes for the panel, filled by the host thread
  // (WriteComm) and emptied by the writer thread (WriteOver), which alone
  // calls the port. Positions are free-running byte counts: position p is
  // txBuffer[p % kTxBufferSize]; freed <= issued <= queued.
  std::uint8_t txBuffer[kTxBufferSize] = {};
  std::atomic<std::uint32_t> txQueued{0};  // host: end of the bytes queued
  std::atomic<std::uint32_t> txIssued{0};  // writer: end of the bytes handed to the port
  std::atomic<std::uint32_t> txFreed{0};   // writer: end of the bytes written or dropped
  std::atomic<std::atomic<std::int32_t>*> txDoneFlag{nullptr};  // completion flag waiting
  std::atomic<std::uint32_t> txDoneAt{0};   // the position whose writing sets it
  std::atomic<std::int32_t> txPurgeDue{0};  // the writer is to purge what is queued
  TxWrite txWrite;                          // writer: the write in flight
  IoRecord wrRecords[kIoRecords];           // writer: records of the writes
  std::int32_t wrRecord = 0;                // the one the writes use
  bool writesGivenUp = false;               // a write did not end: none until the restart
  plat::Handle txEvent = nullptr;   // wakes the writer: set by WriteComm's caller and a write's end
  std::uint32_t txLineAheadUs = 0;  // writer: line time of the bytes handed out, not yet left
  std::uint32_t txLineStamp = 0;    // writer: tick at which txLineAheadUs held
  std::atomic<std::uint32_t> txLineClearTick{0};  // writer: tick the line will be clear
  std::atomic<std::int32_t> writerRunning{0};     // the writer thread is in its routine
  std::atomic<std::int32_t> rxResetSeen{0};       // a completion flag has been honoured

  // ------------------------------------------------- packets (panel/) ---
  std::uint8_t* packetPtr = nullptr;  // packet being decoded

  // -------------------------------------------- switches and selectors ---
  std::uint32_t hdgBugWord = 0;       // last heading-bug word (16 bits used)
  float qnhValue = 0.0f;              // last QNH value
  std::int32_t parkFlag = 0;          // 0 or 0x10, from the last 100/5 packet
  std::int32_t adfTestFlag = 0;       // ADF test button
  std::uint32_t refreshDeadline = 0;  // display refresh due after this tick
  std::int32_t altAirFlag = 0;        // alternate-air switch
  std::int32_t failFlag0B64 = 0;      // fail switches: one flag per host byte
  std::int32_t failFlag0B65 = 0;
  std::int32_t failFlag0B66 = 0;
  std::int32_t failFlag0B67 = 0;
  std::int32_t failFlag0B68 = 0;
  std::int32_t failFlag0B6A = 0;
  std::int32_t failFlag0B6C = 0;
  std::int32_t failFlag0B6D = 0;
  std::int32_t failFlag0B6E = 0;
  std::int32_t failFlag0B6F = 0;
  std::int32_t failFlag0B70 = 0;
  std::int32_t failFlag0B71 = 0;
  std::int32_t failFlag0B72 = 0;
  std::int32_t failFlag0B73 = 0;
  std::int32_t panelPower = 0;      // power switch
  std::int32_t panelPowerPrev = 0;  // power switch before the last 100/12
  std::int32_t powerOnPending = 0;  // power-on lamp sequence to run
  std::uint8_t powerOnPhase = 0;    // counters of that sequence
  std::uint8_t powerOnStep = 0;
  std::int32_t flag3104 = 0;       // 100/12 data2 bit 1
  std::int32_t flag0D0CGroup = 0;  // 100/12 data2 bit 2
  std::int32_t flag0D0CBit2 = 0;   // 100/12 data2 bit 3
  std::int32_t flag029C = 0;       // 100/12 data2 bit 4

  // --------------------------------------------------- mode button group ---
  std::int32_t modeToggle07BC = 0;  // master latch
  std::int32_t modeToggle07D0 = 0;  // latch of bit 0; enables the rate wheel
  std::int32_t modeToggle07C8 = 0;
  std::int32_t modeToggle07C4 = 0;
  std::int32_t modeToggle07FC = 0;
  std::int32_t modeToggle0804 = 0;
  std::int32_t modeOffBlink = 0;   // master found off: blink the group
  std::int32_t rateValue = 0;      // accumulated rate (host 0x07F2)
  std::int32_t rateStep = 0;       // +100, -100 or 0
  std::uint32_t rateRepeatAt = 0;  // next step after this tick
  std::uint8_t modeSelect = 0;     // host-mode selector
  std::int32_t hostModeFlag = 0;   // host word 0x05DC non-zero

  // ------------------------------------------------- analog and radio ---
  std::uint8_t lastAxis3A = 0;  // data2 >> 1 of the last normal 102/3
  std::uint8_t lastAxis3B = 0;  // data3 >> 2 of the last normal 102/3
  // The same coarse values as last written in host mode, on the routing in
  // force; -1 = nothing written since host mode came on or modeSelect moved.
  std::int32_t hostAxis3A = -1;
  std::int32_t hostAxis3B = -1;
  std::uint32_t radioBcd = 0;      // staging word of code-106 writes
  std::uint32_t word0352Copy = 0;  // copy of the digit word at 0x0352
  std::int32_t radioSelect = 0;    // 106/3 data3 bit 0

  // ------------------------------------------------------- output pass ---
  std::int32_t firstOutputPass = 1;  // closing requests still due once
  std::int32_t refreshPending = 0;   // run the refresh group
  std::uint32_t lampBlinkDue = 0;    // normal 500 ms lamp blink
  std::int32_t lampBlinkOn = 0;
  std::uint32_t modeBlinkDue = 0;  // host-mode blink
  std::int32_t modeBlinkOn = 0;
  std::uint32_t seqBlinkDue = 0;  // power-on sequence and mode-off blink
  std::int32_t seqBlinkOn = 0;
  std::uint32_t slowGroupDue = 0;  // next run of the 250 ms group
  double value0B18 = 0.0;          // host 0x0B18 as last read, or 0.0

  // ---------------------------------------------------- paired needles ---
  std::int32_t needle21Pos = 0;  // last value of needle 0x21, clamped
  std::int32_t needle22Pos = 0;  // last value of needle 0x22, clamped
  std::int32_t sweepState = 0;   // 0 none, 1 park sweep, -1 return sweep
  std::int32_t needlesLive = 0;  // needles at rest, following the host
  float sweepPos21 = 0.0f;       // fractional positions during a sweep
  float sweepPos22 = 0.0f;
  float sweepStep21 = 0.0f;  // per-pass steps during a sweep
  float sweepStep22 = 0.0f;

  // ---------------------------------------------------- start and reset ---
  std::atomic<std::int32_t> startPacketDone{0};  // completion flag of the start packet

  // ------------------------------------------------------ needle values ---
  std::uint16_t hdgReference = 0;  // B 0x0582 - B 0x02A0, from code 8
};

extern ModuleState gState;

// Puts every field back to its value at load (used by tests and tools that
// load the module more than once in one process).
void ResetModuleState();

// Number of unread bytes in the receive ring for the given indices.
inline std::int32_t RingFill(std::int32_t head, std::int32_t tail) {
  std::int32_t n = head - tail;
  return n < 0 ? n + kRxRingSize : n;
}
