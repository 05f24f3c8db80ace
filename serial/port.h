// The COM port: open, configure, report, close; the debug-replay file load.
#pragma once

#include <cstdint>

// Opens COM<comPort> as an overlapped device and configures it. 1 = open.
std::int32_t OpenComm();
// The same for the device path already in portPath (the panel check tool
// names a device directly).
std::int32_t OpenPortPath();
// Puts the port into the module's line settings. 0 = ok, 1 = refused.
std::int32_t SetCom();
// Logs the result of the open; sets the link running after a good open.
void ReportOpen();
// Logs a failed open, unless a line with the same error stands already: a
// port that stays missing is tried again quietly.
void ReportOpenFailure();
// Halts the link, waits for the reader and writer threads to end (on their
// handles; during a stop until its deadline, when one still running is
// terminated), restores and closes the port. Runs on the link thread, or on
// the host thread at a stop without one.
void CloseComm();

// A restart waits for a worker in slices of this many ms, looking for a stop.
constexpr std::uint32_t kRestartWorkerSlice = 100;
// Loads the debug-replay text from the module path with ".xxx".
void LoadReplayFile();

// Largest replay text read, in bytes.
constexpr std::uint32_t kReplayBlockSize = 16000000;
