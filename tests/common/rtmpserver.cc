/*
 * Runs nginx as a child process that serves RTMP to a test. The constructor tries Start up to
 * three times; each try writes a configuration, spawns nginx and polls its port until it accepts.
 * A failed try stops its child and resets pid_, so the next one begins with none left over. The
 * destructor stops nginx before it deletes the files nginx uses.
 */
#include "rtmpserver.h"

#include "daemon.h"

#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <unistd.h>

extern char** environ;

namespace oxutest {

namespace {

constexpr const char* kModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr auto kStartTimeout = std::chrono::seconds(20);
// Another process may take the free port before nginx binds it.
constexpr int kAttempts = 3;

// rmdir removes only an empty directory, so the files nginx is configured to create there must be
// listed here.
const char* const kFiles[] = {"nginx.conf", "error.log", "nginx.pid"};

} // namespace

RtmpServer::RtmpServer(int port) : dir_(MakeTempDir("oxurtmp")), wanted_(port)
{
    for (int i = 0; i < kAttempts; i++)
        if (Start())
            return;
    RemoveFiles();
    throw std::runtime_error("rtmp server: nginx did not come up (see " + dir_ + "/error.log)");
}

RtmpServer::~RtmpServer()
{
    StopDaemon(pid_);
    RemoveFiles();
}

std::string RtmpServer::Url(const std::string& stream) const
{
    return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
}

bool RtmpServer::Start()
{
    // With wanted_ at 0 each try asks for a port again; a given port is retried unchanged.
    port_ = wanted_ ? wanted_ : FreeLoopbackPort();
    std::string conf = dir_ + "/nginx.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx starts.
    std::ofstream(conf) << "load_module " << kModule << ";\n"
                        << "daemon off;\n"
                        << "master_process off;\n"
                        << "pid " << dir_ << "/nginx.pid;\n"
                        << "error_log " << dir_ << "/error.log warn;\n"
                        << "events { worker_connections 64; }\n"
                        << "rtmp { server { listen 127.0.0.1:" << port_ << "; application live { live on; } } }\n";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string errorLog = dir_ + "/error.log";
    char* argv[] = {
        const_cast<char*>("nginx"), const_cast<char*>("-p"), dir_.data(), const_cast<char*>("-c"), conf.data(),
        const_cast<char*>("-e"),    errorLog.data(),         nullptr};
    int rc = posix_spawnp(&pid_, "nginx", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        return false;
    }
    auto deadline = DaemonClock::now() + kStartTimeout;
    // Waiting in slices of 100 ms lets Running notice an nginx that exited early without sitting
    // out the 20 seconds.
    while (Running(pid_)) {
        if (WaitForListener(port_, DaemonClock::now() + std::chrono::milliseconds(100)))
            return true;
        if (DaemonClock::now() >= deadline)
            break;
    }
    StopDaemon(pid_);
    pid_ = -1;
    return false;
}

void RtmpServer::RemoveFiles()
{
    for (const char* f : kFiles)
        unlink((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
}

} // namespace oxutest
