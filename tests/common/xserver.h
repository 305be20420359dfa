#pragma once
// An X server of the test's own (Xvfb) that the process's DISPLAY points at.

#include <sys/types.h>

#include <string>

namespace oxutest {

// Starts `Xvfb -displayfd N -nolisten tcp -noreset`, which picks a free display
// number and prints it, waits (bounded) until a client can open that display,
// and sets DISPLAY for this process. The
// destructor restores DISPLAY, stops and reaps the server. Throws
// std::runtime_error when it does not come up.
class XServer {
public:
    XServer();
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // ":<n>"
    const std::string& Display() const { return display_; }

private:
    std::string display_;
    std::string saved_;
    bool hadDisplay_ = false;
    pid_t pid_ = -1;
};

} // namespace oxutest
