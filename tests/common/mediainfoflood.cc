/*
 * Interleaves repeated media-information frames with a feed, and measures heap and threads so that
 * a test can compare the process before and after.
 */
#include "tests/common/mediainfoflood.h"

#include <dirent.h>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace oxutest {

MediaInfoFlood::MediaInfoFlood(std::function<void(GstBuffer*)> push, GstBuffer* info, int count)
    : push_(std::move(push)), info_(info), count_(count)
{}

MediaInfoFlood::~MediaInfoFlood()
{
    gst_buffer_unref(info_);
}

void MediaInfoFlood::Push(GstBuffer* buffer)
{
    // With a count of 3, the first three calls push two buffers each and later calls one.
    if (sent_ < count_) {
        // Each push gives a buffer away, so a copy goes out and info_ stays owned here until the
        // destructor.
        push_(gst_buffer_copy(info_));
        sent_++;
    }
    push_(buffer);
}

ProcessUsage ProcessUsage::Now()
{
    ProcessUsage u{};
#if defined(__SANITIZE_ADDRESS__)
    u.heapBytes = __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 m = mallinfo2();
    // mmapped blocks are counted apart from the arenas, so large allocations need the second term.
    u.heapBytes = m.uordblks + m.hblkhd;
#endif
    if (DIR* d = opendir("/proc/self/task")) {
        // The kernel lists one numbered entry per thread; the test skips "." and "..".
        while (struct dirent* e = readdir(d))
            u.threads += e->d_name[0] != '.';
        closedir(d);
    }
    return u;
}

::testing::AssertionResult Flat(const ProcessUsage& before, const ProcessUsage& after)
{
    // The allowance is added to `before` instead of subtracting the unsigned sizes, which would
    // wrap if the heap had shrunk.
    if (after.threads <= before.threads + 4 && after.heapBytes <= before.heapBytes + (size_t(16) << 20))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "threads " << before.threads << " -> " << after.threads << ", heap "
                                         << before.heapBytes << " -> " << after.heapBytes << " bytes";
}

} // namespace oxutest
