/*
 * Swaps a file descriptor for a temporary file and reads that file back while writers go on. The C
 * stream is flushed before each swap, so that buffered text lands on the side it was written for.
 */
#include "tests/common/outputcapture.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "tests/common/waituntil.h"

namespace oxutest {

OutputCapture::OutputCapture(int fd) : fd_(fd)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/oxuoutput-XXXXXX";
    file_ = mkstemp(path.data());
    if (file_ < 0)
        throw std::runtime_error("output capture: mkstemp failed");
    // The open descriptor keeps the file alive, and no name is left behind if the process dies.
    unlink(path.c_str());
    Flush();
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

OutputCapture::~OutputCapture()
{
    Flush();
    dup2(saved_, fd_);
    close(saved_);
    std::string text = Text();
    (void)!write(fd_, text.data(), text.size());
    close(file_);
}

void OutputCapture::Flush() const
{
    std::fflush(fd_ == STDOUT_FILENO ? stdout : stderr);
}

std::string OutputCapture::Text() const
{
    Flush();
    std::string text;
    char buf[4096];
    ssize_t n;
    // The writers share this file's offset through dup2; pread leaves it alone, where a seek would
    // make them overwrite earlier text.
    for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

bool OutputCapture::WaitFor(const std::string& needle, int timeoutMs) const
{
    return WaitUntil([&] { return Text().find(needle) != std::string::npos; }, timeoutMs);
}

int CountLines(const std::string& text, const std::string& prefix)
{
    int count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            ++count;
    return count;
}

// Overlapping matches count too: "aa" stands twice in "aaa".
int CountText(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

} // namespace oxutest
