#pragma once
// A server that reconnects again and again: a copy of its media-information
// frame goes before each of the first buffers of a feed. And what the test
// process holds meanwhile (live heap, threads), to show that nothing grows.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>

namespace oxutest {

class MediaInfoFlood {
public:
    // Takes `info`; `push` takes ownership of each buffer it is handed.
    MediaInfoFlood(std::function<void(GstBuffer*)> push, GstBuffer* info, int count);
    ~MediaInfoFlood();
    MediaInfoFlood(const MediaInfoFlood&) = delete;
    MediaInfoFlood& operator=(const MediaInfoFlood&) = delete;

    // The push to hand a feed: one block first while the flood lasts, then `buffer`.
    void Push(GstBuffer* buffer);
    int Sent() const { return sent_; }

private:
    std::function<void(GstBuffer*)> push_;
    GstBuffer* info_;
    int count_;
    std::atomic<int> sent_{0};
};

struct ProcessUsage {
    size_t heapBytes; // allocated and not yet freed (sanitizer quarantine excluded)
    int threads;

    static ProcessUsage Now();
};

// Success when `after` holds at most a few threads and 16 MiB more than `before`.
::testing::AssertionResult Flat(const ProcessUsage& before, const ProcessUsage& after);

} // namespace oxutest
