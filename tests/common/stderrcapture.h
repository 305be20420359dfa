#pragma once
// Sends the process's standard error (file descriptor 2) to a temporary file while it lives.

#include <string>

namespace oxutest
{

class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture(); // puts the original standard error back and echoes what was captured
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to standard error since construction.
    std::string Text() const;

private:
    int saved_ = -1;
    int file_ = -1;
};

} // namespace oxutest
