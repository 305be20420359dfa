/*
 * Gives test fixtures the steps for running a server process: a scratch directory, a free port,
 * waits for readiness, and a stop. Waits take an absolute time on a steady clock, so several in a
 * row can share one budget. A child's exit can be collected only once, so after Reap or Running
 * has seen it end, its pid must not be signalled again.
 */
#include "daemon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace oxutest {

namespace {

constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kPoll = std::chrono::milliseconds(5);

sockaddr_in Loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

} // namespace

int RemainingMs(DaemonClock::time_point deadline)
{
    // The cast cuts towards zero, so 0.9 ms left gives 0. A passed deadline must not come out
    // negative, because poll takes a negative timeout as endless.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - DaemonClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string MakeTempDir(const std::string& prefix)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the six X in place, so templ holds the real name afterwards.
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    return templ;
}

std::string ReadLine(int fd, DaemonClock::time_point deadline)
{
    std::string line;
    while (line.find('\n') == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, RemainingMs(deadline));
        // A signal is no failure; the retry computes the remaining time afresh, so interruptions
        // don't stretch the deadline.
        if (n < 0 && errno == EINTR)
            continue;
        // On time-out, error or end of file a partly read line is dropped.
        if (n <= 0)
            return {};
        char buf[256];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return {};
        line.append(buf, static_cast<size_t>(got));
    }
    // Bytes read past the newline are dropped too: "a\nb" in one read gives "a", and a later call
    // won't see "b".
    return line.substr(0, line.find('\n'));
}

bool Reap(pid_t pid, DaemonClock::time_point deadline)
{
    for (;;) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        // An error other than EINTR, such as ECHILD, means there is nothing left to wait for.
        if (r == pid || (r < 0 && errno != EINTR))
            return true;
        if (DaemonClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

bool Running(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

void StopDaemon(pid_t pid)
{
    // kill takes 0 and negative numbers as process groups, and -1 as every process it may signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (!Reap(pid, DaemonClock::now() + kStopTimeout)) {
        kill(pid, SIGKILL);
        // This wait may block, since SIGKILL can't be caught or ignored.
        waitpid(pid, nullptr, 0);
    }
}

int FreeLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("no free port: " + std::string(std::strerror(errno)));
    }
    close(fd);
    return ntohs(addr.sin_port);
}

bool WaitForListener(int port, DaemonClock::time_point deadline)
{
    for (;;) {
        // Each try needs a new socket, as one whose connect failed can't be relied on for another.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = Loopback(port);
        bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0)
            close(fd);
        if (up)
            return true;
        if (DaemonClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPoll);
    }
}

} // namespace oxutest
