#pragma once
// Records the frames that the MP4 framing hands to its callback, from any
// thread, with copies of their payloads; the test thread reads and waits.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gst/source/tavtranscframecallback.h"

namespace oxutest {

struct LoggedFrame {
    uint32_t type;
    uint32_t subtype;
    uint64_t seconds;
    uint32_t milliseconds;
    std::vector<uint8_t> payload;
    uint32_t capacity;
    uint32_t extra;
    uint32_t extra2;
};

class FrameLog final : public TavTranscFrameCallback {
public:
    void OnTranscFrame(__VideoFrame& frame) override;

    std::vector<LoggedFrame> Frames();
    // Waits until at least `count` frames arrived, at most `timeoutMs`.
    bool WaitForCount(size_t count, int timeoutMs);

private:
    std::mutex lock_; // guards frames_
    std::condition_variable arrived_;
    std::vector<LoggedFrame> frames_;
};

// The {codec, width, height} prefix of a key frame, as bytes in host order.
std::vector<uint8_t> KeyPrefix(uint32_t codec, uint32_t width, uint32_t height);

} // namespace oxutest
