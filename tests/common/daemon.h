#pragma once
// What the fixtures that start a server process share: a temporary directory,
// a line read from a pipe, and a bounded stop that always reaps the child.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace oxutest {

using DaemonClock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 when it has passed.
int RemainingMs(DaemonClock::time_point deadline);
// A fresh directory $TMPDIR/<prefix>-XXXXXX; throws std::runtime_error on failure.
std::string MakeTempDir(const std::string& prefix);
// One line from `fd`, without its end, read until the deadline; empty when none came.
std::string ReadLine(int fd, DaemonClock::time_point deadline);
// Waits for `pid` until the deadline; true once it was reaped (or is not our child).
bool Reap(pid_t pid, DaemonClock::time_point deadline);
// True while `pid` runs; reaps it when it has ended.
bool Running(pid_t pid);
// SIGTERM, a bounded wait, then SIGKILL; the child is reaped in every case.
void StopDaemon(pid_t pid);
// A TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();
// Polls until something accepts TCP connections on 127.0.0.1:`port`; false at the deadline.
bool WaitForListener(int port, DaemonClock::time_point deadline);

} // namespace oxutest
