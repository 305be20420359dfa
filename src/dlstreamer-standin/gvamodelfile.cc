/*
 * Reads a whole file into memory and reports failure as a result with a reason instead of throwing
 * one. GvaReadModelFile opens and closes the descriptor; ReadOpen checks and reads it in between.
 * Only reaching the end of the file sets `ok`, so partial contents are never returned.
 */
#include "dlstreamer-standin/gvamodelfile.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 64 * 1024;

GvaModelFile Refused(std::string why, bool missing = false)
{
    GvaModelFile file;
    file.missing = missing;
    file.why = std::move(why);
    return file;
}

// Leaves `fd` open on every path; the caller closes it.
GvaModelFile ReadOpen(int fd, size_t limit, std::chrono::milliseconds deadline)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Refused(g_strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Refused("not a regular file");
    const std::string tooLarge = "too large: a model file here has at most " + std::to_string(limit) + " bytes";
    // The sign is tested first, as a negative size would turn into a huge unsigned one.
    if (st.st_size < 0 || uintmax_t(st.st_size) > limit)
        return Refused(tooLarge + ", this one " + std::to_string(st.st_size));

    const auto end = std::chrono::steady_clock::now() + deadline;
    GvaModelFile file;
    // One byte past the limit tells a file that grew since fstat.
    while (file.contents.size() <= limit) {
        const size_t at = file.contents.size();
        // With a limit of 100000, full reads ask for 65536 bytes, then 34465. Size 100001 ends the
        // loop as too large; a file of exactly 100000 gets one more read, which returns 0.
        file.contents.resize(at + std::min(kChunk, limit + 1 - at));
        const ssize_t n = read(fd, &file.contents[at], file.contents.size() - at);
        if (n < 0 && errno == EINTR) {
            // Takes back the unfilled bytes before the retry, or they would stay in the contents
            // as zeros.
            file.contents.resize(at);
            continue;
        }
        if (n < 0)
            return Refused(g_strerror(errno));
        file.contents.resize(at + size_t(n));
        if (n == 0) {
            file.ok = true;
            return file;
        }
        if (std::chrono::steady_clock::now() > end)
            return Refused("not read within " + std::to_string(deadline.count()) + " ms");
    }
    return Refused(tooLarge);
}

} // namespace

GvaModelFile GvaReadModelFile(const std::string& path, size_t limit, std::chrono::milliseconds deadline)
{
    const int fd = g_open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        // Saved at once, because building the reason may change errno.
        const int err = errno;
        return Refused(g_strerror(err), err == ENOENT || err == ENOTDIR);
    }
    GvaModelFile file = ReadOpen(fd, limit, deadline);
    close(fd);
    return file;
}
