#pragma once
// Captures what the process writes to standard output (printf, puts, g_print),
// from every thread, for tests of console lines. The captured text is written
// on to the real standard output when the tap is removed.

#include <string>

namespace oxutest {

class StdoutTap {
public:
    StdoutTap();
    ~StdoutTap();
    StdoutTap(const StdoutTap&) = delete;
    StdoutTap& operator=(const StdoutTap&) = delete;

    // Everything written since the tap was set.
    std::string Text();
    // Polls until `needle` has been written, at most `timeoutMs`.
    bool WaitFor(const std::string& needle, int timeoutMs);

private:
    int saved_ = -1;
    std::string path_;
};

// Lines of `text` that start with `prefix`.
int CountLines(const std::string& text, const std::string& prefix);

} // namespace oxutest
