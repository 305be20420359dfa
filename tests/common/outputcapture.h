#pragma once
// Sends one of the process's output streams (file descriptor 1 or 2) to a
// temporary file while it lives, whatever thread writes (printf, puts,
// g_print, g_printerr); what was captured is echoed to the stream at the end.

#include <unistd.h>

#include <string>

namespace oxutest {

class OutputCapture {
public:
    explicit OutputCapture(int fd);
    ~OutputCapture(); // puts the original stream back and echoes what was captured
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written to the stream since construction.
    std::string Text() const;
    // Polls until `needle` has been written, at most `timeoutMs`.
    bool WaitFor(const std::string& needle, int timeoutMs) const;

private:
    void Flush() const;

    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

class StderrCapture : public OutputCapture {
public:
    StderrCapture() : OutputCapture(STDERR_FILENO) {}
};

class StdoutCapture : public OutputCapture {
public:
    StdoutCapture() : OutputCapture(STDOUT_FILENO) {}
};

// Lines of `text` that start with `prefix`.
int CountLines(const std::string& text, const std::string& prefix);
// Places where `needle` stands in `text`.
int CountText(const std::string& text, const std::string& needle);

} // namespace oxutest
