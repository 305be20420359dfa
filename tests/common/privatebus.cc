/*
 * Runs a dbus-daemon on a socket in a directory of its own, and a gate that can delay clients on
 * their way to it. PrivateBus writes the configuration, spawns the daemon and reads its address
 * from a pipe. BusGate listens on a second socket, holds the connections until Open and then
 * relays bytes in both directions. Its thread alone works on held_ and pairs_ while it runs; lock_
 * guards the flags and the count shared with callers, and a pipe wakes the thread from poll. A
 * gate must go before its bus, since its socket lies in the bus's directory and rmdir needs that
 * empty.
 */
#include "privatebus.h"

#include "daemon.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

extern char** environ;

namespace oxutest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);

// Reads errno, so call it before anything else can change it.
std::runtime_error Failure(const std::string& what)
{
    return std::runtime_error("private bus: " + what + ": " + std::strerror(errno));
}

// Returns a connected descriptor that the caller must close, or -1.
int ConnectUnix(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is left over, so the path stays terminated; a longer one
    // is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

PrivateBus::PrivateBus()
{
    dir_ = MakeTempDir("oxubus");
    try {
        config_ = dir_ + "/bus.conf";
        socket_ = dir_ + "/bus";
        // The stream is a temporary, so the file is flushed and closed before the daemon is
        // started.
        std::ofstream(config_) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig>\n"
                                  "  <type>session</type>\n"
                                  "  <listen>unix:path="
                               << socket_
                               << "</listen>\n"
                                  "  <auth>EXTERNAL</auth>\n"
                                  "  <policy context=\"default\">\n"
                                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                  "    <allow eavesdrop=\"true\"/>\n"
                                  "    <allow own=\"*\"/>\n"
                                  "  </policy>\n"
                                  "</busconfig>\n";

        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            throw Failure("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Both pipe ends close on exec, but the copy made here does not, so the daemon keeps the
        // pipe only as its stdout.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string configArg = "--config-file=" + config_;
        char* argv[] = {const_cast<char*>("dbus-daemon"),
                        configArg.data(),
                        const_cast<char*>("--nofork"),
                        const_cast<char*>("--nopidfile"),
                        const_cast<char*>("--nosyslog"),
                        const_cast<char*>("--print-address=1"),
                        nullptr};
        int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held a write end, the pipe would never report end of file, even with
        // the daemon gone.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            // posix_spawnp returns its error instead of setting errno, which is where Failure
            // looks.
            errno = rc;
            throw Failure("cannot start dbus-daemon");
        }
        address_ = ReadLine(out[0], Clock::now() + kStartTimeout);
        close(out[0]);
        if (address_.empty()) {
            kill(pid_, SIGKILL);
            Reap(pid_, Clock::now() + kStopTimeout);
            throw std::runtime_error("private bus: dbus-daemon printed no address");
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the files have to go here.
        RemoveFiles();
        throw;
    }
}

PrivateBus::~PrivateBus()
{
    StopDaemon(pid_);
    RemoveFiles();
}

void PrivateBus::RemoveFiles()
{
    unlink(socket_.c_str());
    unlink(config_.c_str());
    rmdir(dir_.c_str());
}

BusGate::BusGate(const PrivateBus& bus) : upstream_(bus.SocketPath()), path_(bus.Dir() + "/gate")
{
    address_ = "unix:path=" + path_;
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 16) != 0 || pipe2(wakeFds_, O_CLOEXEC) != 0)
        throw Failure("gate socket");
    // Started last, because Run uses the listening socket and the pipe at once.
    thread_ = std::thread(&BusGate::Run, this);
}

// stop_ is set before the byte is written, so the woken thread is sure to see it. After the join
// the descriptors can be closed without the lock.
BusGate::~BusGate()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    (void)!write(wakeFds_[1], "s", 1);
    thread_.join();
    for (int fd : held_)
        close(fd);
    for (auto& p : pairs_) {
        close(p.first);
        close(p.second);
    }
    close(listenFd_);
    close(wakeFds_[0]);
    close(wakeFds_[1]);
    unlink(path_.c_str());
}

// Counts every connection accepted so far, including those closed since; false when the time runs
// out first.
bool BusGate::WaitForClients(size_t n, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return accepted_ >= n; });
}

void BusGate::Open()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
    }
    (void)!write(wakeFds_[1], "o", 1);
}

// Takes over `client`: it ends up in a pair, or is closed if the daemon cannot be reached.
void BusGate::Relay(int client)
{
    int up = ConnectUnix(upstream_);
    if (up < 0) {
        close(client);
        return;
    }
    pairs_.emplace_back(client, up);
}

// The gate's thread: accepts, holds until open, then copies bytes both ways until either end closes.
void BusGate::Run()
{
    for (;;) {
        bool open;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stop_)
                return;
            // One copy serves the whole round. If Open comes in between, a new client may still be
            // held, but the byte in the pipe brings on another round that relays it.
            open = open_;
        }
        if (open) {
            // Whatever these clients have already sent waits in their socket buffers, and the next
            // poll reports it.
            for (int fd : held_)
                Relay(fd);
            held_.clear();
        }
        // The layout is fixed: pipe at 0, listener at 1, pair i at 2 + 2i and 3 + 2i, so the
        // second pair has 4 and 5. New clients are accepted only after the pairs are served, as a
        // pair added earlier would have no entry here.
        std::vector<pollfd> fds{{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (auto& p : pairs_) {
            fds.push_back({p.first, POLLIN, 0});
            fds.push_back({p.second, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents) {
            char c;
            (void)!read(wakeFds_[0], &c, 1);
        }
        std::vector<std::pair<int, int>> alive;
        for (size_t i = 0; i < pairs_.size(); ++i) {
            auto [client, up] = pairs_[i];
            bool ok = true;
            for (auto [from, to, ev] :
                 {std::tuple{client, up, fds[2 + 2 * i].revents}, std::tuple{up, client, fds[3 + 2 * i].revents}}) {
                // Any event counts, not just POLLIN: on a hang-up recv returns 0 or an error,
                // which ends the pair. Once one direction fails the other is skipped.
                if (!ok || !ev)
                    continue;
                char buf[65536];
                ssize_t n = recv(from, buf, sizeof buf, 0);
                ok = n > 0 && WriteAll(to, buf, static_cast<size_t>(n));
            }
            if (ok) {
                alive.push_back(pairs_[i]);
            } else {
                close(client);
                close(up);
            }
        }
        pairs_ = alive;
        if (fds[1].revents & POLLIN) {
            int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                if (open)
                    Relay(client);
                else
                    held_.push_back(client);
                // Counted only after the client is held or relayed, so WaitForClients never
                // returns ahead of that.
                std::lock_guard<std::mutex> guard(lock_);
                ++accepted_;
                changed_.notify_all();
            }
        }
    }
}

} // namespace oxutest
