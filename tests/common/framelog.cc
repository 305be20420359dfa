/*
 * Keeps a copy of each frame delivered to the callback, under a lock, and wakes waiting threads
 * after each one.
 */
#include "tests/common/framelog.h"

#include <chrono>

namespace oxutest {

void FrameLog::OnTranscFrame(__VideoFrame& f)
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The payload is copied during the callback, so the log doesn't depend on how long f.data
        // stays valid.
        frames_.push_back({f.type, f.subtype, f.seconds, f.milliseconds, std::vector<uint8_t>(f.data, f.data + f.size),
                           f.capacity, f.extra, f.extra2});
    }
    arrived_.notify_all();
}

std::vector<LoggedFrame> FrameLog::Frames()
{
    std::lock_guard<std::mutex> lock(lock_);
    return frames_;
}

bool FrameLog::WaitForCount(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(lock_);
    // Frames that came before the call count as well.
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= count; });
}

std::vector<uint8_t> KeyPrefix(uint32_t codec, uint32_t width, uint32_t height)
{
    const uint32_t words[3] = {codec, width, height};
    // The result is 12 bytes; on a little-endian host a width of 320 becomes 40 01 00 00.
    const auto* p = reinterpret_cast<const uint8_t*>(words);
    return std::vector<uint8_t>(p, p + sizeof(words));
}

} // namespace oxutest
