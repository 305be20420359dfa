/*
 * Points descriptor 1 at a named temporary file and rereads that file whenever the text is wanted;
 * the destructor restores the descriptor and replays the text.
 */
#include "tests/common/stdouttap.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/common/waituntil.h"

namespace oxutest {

StdoutTap::StdoutTap()
{
    gchar* name = nullptr;
    const int fd = g_file_open_tmp("oxutest-stdout-XXXXXX", &name, nullptr);
    if (fd < 0)
        throw std::runtime_error("no file for the standard output");
    path_ = name;
    g_free(name);
    // Output buffered earlier must reach the real stdout before the switch.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutTap::~StdoutTap()
{
    const std::string text = Text();
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    g_remove(path_.c_str());
}

std::string StdoutTap::Text()
{
    std::fflush(stdout);
    // A separate open has its own offset, so reading does not disturb the writers.
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool StdoutTap::WaitFor(const std::string& needle, int timeoutMs)
{
    // Each poll searches the whole text, so a needle written earlier or in several pieces is
    // found.
    return WaitUntil([&] { return Text().find(needle) != std::string::npos; }, timeoutMs);
}

int CountLines(const std::string& text, const std::string& prefix)
{
    int count = 0;
    std::istringstream lines(text);
    // A last line without a newline counts too.
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            ++count;
    return count;
}

} // namespace oxutest
