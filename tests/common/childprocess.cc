#include "childprocess.h"

#include "daemon.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace oxutest {

using Clock = DaemonClock;

ChildProcess::ChildProcess(const std::string& filter, const ChildEnvironment& env)
{
    char exe[PATH_MAX];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0)
        throw std::runtime_error("child: cannot find the test program");
    exe[len] = '\0';
    Spawn({exe, "--gtest_filter=" + filter}, env, false);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildEnvironment& env)
{
    if (argv.empty())
        throw std::runtime_error("child: no program");
    Spawn(argv, env, true);
}

void ChildProcess::Spawn(const std::vector<std::string>& args, const ChildEnvironment& env, bool withStderr)
{
    // The first entry of a name is the one a program reads: drop the inherited one.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto& [key, value] : env)
            replaced = replaced || key == name;
        if (!replaced)
            envText.push_back(entry);
    }
    for (auto& [key, value] : env)
        envText.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText(args);
    std::vector<char*> argv;
    for (auto& a : argText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("child: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (withStderr)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("child: cannot start " + args[0] + ": " + std::strerror(rc));
    }
    out_ = fds[0];
}

ChildProcess::~ChildProcess()
{
    if (!status_) {
        // Killing first keeps the wait from hanging; the wait then leaves no zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
        close(out_);
}

void ChildProcess::Signal(int signal)
{
    if (!status_)
        kill(pid_, signal);
}

// Reads what is there within `timeoutMs`; false once the output has ended.
bool ChildProcess::ReadSome(int timeoutMs)
{
    if (out_ < 0)
        return false;
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    // A quiet pipe counts as still open, so callers must watch their own deadline.
    if (n <= 0)
        return true;
    char buf[4096];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR)
        return true;
    if (got <= 0) {
        close(out_);
        out_ = -1;
        return false;
    }
    output_.append(buf, static_cast<size_t>(got));
    return true;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
        if (Clock::now() >= deadline || !ReadSome(RemainingMs(deadline)))
            return output_.find(text) != std::string::npos;
    }
    return true;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!status_) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = status;
            break;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        // Draining the pipe also keeps a chatty child from blocking on a full pipe.
        if (!ReadSome(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The rest of the output, up to the end of the pipe.
    while (Clock::now() < deadline && ReadSome(RemainingMs(deadline))) {
    }
    // This is the raw wait status; decode it with WIFEXITED and WEXITSTATUS.
    return status_;
}

} // namespace oxutest
