/*
 * Runs the feed on one thread, which takes over the buffer list and releases whatever was not
 * pushed.
 */
#include "pacedfeeder.h"

namespace oxutest {

PacedFeeder::PacedFeeder(std::function<void(GstBuffer*)> push, std::vector<GstBuffer*> buffers,
                         std::chrono::milliseconds step)
{
    thread_ = std::thread([this, push = std::move(push), buffers = std::move(buffers), step] {
        auto next = std::chrono::steady_clock::now();
        size_t i = 0;
        for (; i < buffers.size() && !stop_; i++) {
            push(buffers[i]);
            // Stepping from the last due time, not from now, keeps the time spent in push from
            // adding up.
            next += step;
            std::this_thread::sleep_until(next);
        }
        for (; i < buffers.size(); i++)
            gst_buffer_unref(buffers[i]);
        done_ = true;
    });
}

PacedFeeder::~PacedFeeder()
{
    stop_ = true;
    thread_.join();
}

} // namespace oxutest
