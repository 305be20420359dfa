#pragma once
// Hands buffers to a consumer on a thread of its own, one every `step`, as a
// camera delivers them.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace oxutest {

class PacedFeeder {
public:
    // `push` takes ownership of each buffer. The destructor stops the feed,
    // joins the thread and drops the buffers that were not handed over.
    PacedFeeder(std::function<void(GstBuffer*)> push, std::vector<GstBuffer*> buffers,
                std::chrono::milliseconds step = std::chrono::milliseconds(40));
    ~PacedFeeder();
    PacedFeeder(const PacedFeeder&) = delete;
    PacedFeeder& operator=(const PacedFeeder&) = delete;

    bool Done() const { return done_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

} // namespace oxutest
