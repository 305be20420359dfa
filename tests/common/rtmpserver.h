#pragma once
// An RTMP server of the test's own: Debian's nginx with its RTMP module,
// listening on 127.0.0.1 with an ephemeral port, one "live" application.

#include <sys/types.h>

#include <string>

namespace oxutest {

// Writes a configuration to a fresh temporary directory (no daemon, no master
// process, logs and pid file in that directory), starts nginx and waits
// (bounded) until it accepts connections. The destructor stops and reaps it
// and removes the directory. Throws std::runtime_error when it does not come up.
class RtmpServer {
public:
    // `port` 0 takes a free one; another port is taken as given (a server
    // that comes back where an earlier one listened).
    explicit RtmpServer(int port = 0);
    ~RtmpServer();
    RtmpServer(const RtmpServer&) = delete;
    RtmpServer& operator=(const RtmpServer&) = delete;

    int Port() const { return port_; }
    // "rtmp://127.0.0.1:<port>/live/<stream>"
    std::string Url(const std::string& stream) const;

private:
    bool Start();
    void RemoveFiles();

    std::string dir_;
    int wanted_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace oxutest
