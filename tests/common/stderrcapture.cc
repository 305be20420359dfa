/*
 * Redirects descriptor 2 to an unlinked temporary file, reads it back on demand and replays it at
 * the end.
 */
#include "stderrcapture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace oxutest
{

StderrCapture::StderrCapture()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/oxustderr-XXXXXX";
    file_ = mkstemp(path.data());
    if (file_ < 0)
        throw std::runtime_error("stderr capture: mkstemp failed");
    // The open descriptor keeps the nameless file alive, so nothing is left to delete later.
    unlink(path.c_str());
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture()
{
    std::fflush(stderr);
    // Restored before the echo, which would otherwise land in the capture file.
    dup2(saved_, 2);
    close(saved_);
    std::string text = Text();
    (void)!write(2, text.data(), text.size());
    close(file_);
}

std::string StderrCapture::Text() const
{
    std::fflush(stderr);
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread leaves the file offset alone; descriptor 2 shares it, and moving it would misplace
    // later output.
    for (off_t at = 0; (n = pread(file_, buf, sizeof buf, at)) > 0; at += n)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

} // namespace oxutest
