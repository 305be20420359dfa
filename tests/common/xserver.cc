/*
 * Starts an Xvfb child and points DISPLAY at it while the object lives. The constructor gives the
 * child a pipe's write end as descriptor 3, reads the display number from the other end, connects
 * until a client gets in, and only then changes the environment. One deadline covers both the
 * reading and the connecting. A failure after the spawn stops the child before throwing, because a
 * constructor that throws gets no destructor call.
 */
#include "xserver.h"

#include "daemon.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace oxutest {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kRetry = std::chrono::milliseconds(10);

// Polls until a client can open the display, or the server ends, or the deadline passes.
bool WaitForDisplay(pid_t pid, const std::string& display, DaemonClock::time_point deadline)
{
    for (;;) {
        if (Display* dpy = XOpenDisplay(display.c_str())) {
            XCloseDisplay(dpy);
            return true;
        }
        // Checked after the attempt, so the display is tried at least once even when reading the
        // number used up the time.
        if (!Running(pid) || DaemonClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kRetry);
    }
}

} // namespace

XServer::XServer()
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("x server: pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 3); // the dup is not close-on-exec
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: by default the server resets when its last client leaves,
    // and a client that connects during the reset is refused.
    char* argv[] = {const_cast<char*>("Xvfb"),       const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),          const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"),        const_cast<char*>("-noreset"),
                    const_cast<char*>("-screen"),    const_cast<char*>("0"),
                    const_cast<char*>("640x480x24"), nullptr};
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end too, a child that died without printing would not bring
    // end of file on the pipe.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("x server: cannot start Xvfb");
    }
    auto deadline = DaemonClock::now() + kStartTimeout;
    std::string number = ReadLine(out[0], deadline);
    close(out[0]);
    if (number.empty()) {
        StopDaemon(pid_);
        throw std::runtime_error("x server: Xvfb printed no display number");
    }
    display_ = ":" + number;
    if (!WaitForDisplay(pid_, display_, deadline)) {
        StopDaemon(pid_);
        throw std::runtime_error("x server: " + display_ + " accepts no client");
    }
    // The old value is copied because setenv may invalidate getenv's pointer; the flag tells an
    // unset DISPLAY from an empty one.
    const char* old = std::getenv("DISPLAY");
    hadDisplay_ = old != nullptr;
    if (old)
        saved_ = old;
    setenv("DISPLAY", display_.c_str(), 1);
}

XServer::~XServer()
{
    if (hadDisplay_)
        setenv("DISPLAY", saved_.c_str(), 1);
    else
        unsetenv("DISPLAY");
    StopDaemon(pid_);
}

} // namespace oxutest
