#pragma once
// Frame queue between a source's producer thread (WebSocket receiver, MP4
// reader) and the element's streaming thread. Payload memory comes from two
// pools filled once: 10 x 512 KiB for every frame that is not audio and
// 128 x 1 KiB for audio. A frame that finds its pool empty is dropped, so the
// producer never waits on the consumer and memory stays bounded by the pools.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gst/common/oxuframe.h"
#include "gst/common/commandqueue.h"

// One free payload buffer. A buffer whose allocation failed is kept as
// {nullptr, 0}: the slot stays in the pool and is allocated again on demand.
struct __OxuVABuffQueue {
    void* buffer;
    uint32_t capacity;
};

// One queued frame; its payload points into a pooled buffer owned by the record.
struct __OxuVAQueueData {
    uint32_t command;
    __VideoFrame frame;
};

class OxuVAQueue {
public:
    using Allocator = void* (*)(size_t);

    static constexpr int kVideoBuffers = 10;
    static constexpr int kAudioBuffers = 128;
    static constexpr uint32_t kVideoBufferSize = 524288;
    static constexpr uint32_t kAudioBufferSize = 1024;

    // `alloc` hands out payload memory released with free(); tests inject failures.
    explicit OxuVAQueue(std::string name, Allocator alloc = nullptr);
    OxuVAQueue(const OxuVAQueue&) = delete;
    OxuVAQueue& operator=(const OxuVAQueue&) = delete;
    // The teardown: frees every pooled and queued buffer.
    ~OxuVAQueue();

    // Fills both pools; does nothing once the queue runs (a restarted element reuses them).
    void Prefill();

    // Producer step: admits a copy of `frame` (payload borrowed for the call) or drops it.
    void PostFrame(const __VideoFrame& frame);

    // Makes a create step waiting on this queue look at its flushing flag again;
    // whoever sets the flag calls it afterwards.
    void WakeConsumer() { m_data.Wake(); }

    const std::string& Name() const { return m_name; }
    size_t Queued() { return m_data.Size(); }
    // Capacities of the free buffers of the pool that serves `type`.
    std::vector<uint32_t> FreeCapacities(uint32_t type);

private:
    friend GstFlowReturn OxuVAQueueCreate(OxuVAQueue*, const std::atomic<bool>&, GstBuffer**, std::chrono::milliseconds,
                                          const std::atomic<bool>*);

    CommandQueue<__OxuVABuffQueue>& PoolFor(uint32_t type)
    {
        return type == OXU_FRAME_AUDIO ? m_audioPool : m_videoPool;
    }

    // Lock order: m_producer, then at most one CommandQueue mutex at a time.
    CommandQueue<__OxuVAQueueData> m_data;
    CommandQueue<__OxuVABuffQueue> m_videoPool;
    CommandQueue<__OxuVABuffQueue> m_audioPool;
    int m_videoCount = kVideoBuffers;
    int m_audioCount = kAudioBuffers;
    bool m_running = false;
    bool m_waitKey = false;
    std::string m_name;
    std::mutex m_producer;
    Allocator m_alloc;
};

// The create step shared by both source elements. Waits for a frame until one
// is pushed, `flushing` is set (and the queue woken) or `limit` has passed, and
// returns GST_FLOW_FLUSHING in the last two cases; a negative limit waits
// without one. The MP4 source gives up after about 6 s (601 times 10 ms).
// Once the producer has failed for good (`failed` set, and the queue woken),
// the frames it queued before are still delivered, then GST_FLOW_ERROR ends
// the streaming task: the producer has posted its ERROR already.
constexpr std::chrono::milliseconds OXU_VA_WAIT_LIMIT{601 * 10};
constexpr std::chrono::milliseconds OXU_VA_WAIT_FOREVER{-1};
GstFlowReturn OxuVAQueueCreate(OxuVAQueue* queue, const std::atomic<bool>& flushing, GstBuffer** out,
                               std::chrono::milliseconds limit, const std::atomic<bool>* failed = nullptr);
