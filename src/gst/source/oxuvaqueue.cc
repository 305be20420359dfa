#include "gst/source/oxuvaqueue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

OxuVAQueue::OxuVAQueue(std::string name, Allocator alloc)
    : m_name(std::move(name)), m_alloc(alloc ? alloc : std::malloc)
{}

OxuVAQueue::~OxuVAQueue()
{
    std::lock_guard<std::mutex> lock(m_producer);
    // Before Prefill no buffer has been handed out, so there is nothing to free.
    if (!m_running)
        return;
    __OxuVABuffQueue b;
    while (m_videoPool.Pop(b))
        std::free(b.buffer);
    while (m_audioPool.Pop(b))
        std::free(b.buffer);
    __OxuVAQueueData d;
    while (m_data.Pop(d))
        std::free(d.frame.data);
    m_running = false;
}

void OxuVAQueue::Prefill()
{
    std::lock_guard<std::mutex> lock(m_producer);
    if (m_running)
        return;
    auto fill = [this](CommandQueue<__OxuVABuffQueue>& pool, int count, uint32_t size) {
        for (int i = 0; i < count; i++) {
            void* p = m_alloc(size);
            pool.Push({p, p ? size : 0u});
        }
    };
    fill(m_videoPool, m_videoCount, kVideoBufferSize);
    fill(m_audioPool, m_audioCount, kAudioBufferSize);
    m_running = true;
}

void OxuVAQueue::PostFrame(const __VideoFrame& frame)
{
    std::lock_guard<std::mutex> lock(m_producer);
    if (!m_running)
        return;
    const bool video = frame.type == OXU_FRAME_VIDEO;
    // After a video frame was lost, the ones that follow may refer to it, so they are dropped up
    // to the next key frame. Audio and muxed frames still pass.
    if (m_waitKey && video && frame.subtype != OXU_SUBTYPE_KEY)
        return;
    if (video)
        m_waitKey = false;

    CommandQueue<__OxuVABuffQueue>& pool = PoolFor(frame.type);
    __OxuVABuffQueue b;
    if (!pool.Pop(b)) {
        const char* kind = video ? "video" : frame.type == OXU_FRAME_MUXED ? "muxed" : "audio";
        std::printf("[%s] data buff free none %s %s queue:%d\n", "PostFrame", kind, m_name.c_str(), m_videoCount);
        std::fflush(stdout);
        if (video)
            m_waitKey = true;
        return;
    }
    // A slot whose allocation failed has capacity 0, so a frame with a payload allocates it anew
    // here. A 600000-byte frame in a 524288-byte buffer gets a 1200000-byte one, which stays in
    // the pool afterwards.
    if (frame.size > b.capacity) {
        // Twice the size leaves room for the stream's next large frames; the
        // old buffer goes only once the new one exists, so the slot stays usable.
        uint64_t want = 2ull * frame.size;
        // The doubling is done in 64 bits: 3000000000 bytes would become 6000000000, more than the
        // field holds, so such a frame gets exactly its own size.
        uint32_t cap = want > UINT32_MAX ? frame.size : static_cast<uint32_t>(want);
        void* grown = m_alloc(cap);
        if (!grown) {
            pool.Push(b);
            return;
        }
        std::free(b.buffer);
        b = {grown, cap};
    }
    if (frame.size)
        std::memcpy(b.buffer, frame.data, frame.size);

    __OxuVAQueueData d{};
    d.command = 1;
    d.frame = frame;
    d.frame.data = static_cast<uint8_t*>(b.buffer);
    // The real capacity travels with the frame, so that the create step can return a grown buffer
    // to its pool at its true size.
    d.frame.capacity = b.capacity;
    d.frame.buffer = nullptr; // the payload is the pooled copy now
    m_data.Push(d);
}

std::vector<uint32_t> OxuVAQueue::FreeCapacities(uint32_t type)
{
    std::vector<uint32_t> caps;
    PoolFor(type).ForEach([&caps](const __OxuVABuffQueue& b) { caps.push_back(b.capacity); });
    return caps;
}

GstFlowReturn OxuVAQueueCreate(OxuVAQueue* queue, const std::atomic<bool>& flushing, GstBuffer** out,
                               std::chrono::milliseconds limit, const std::atomic<bool>* failed)
{
    if (!queue)
        return GST_FLOW_ERROR;
    if (flushing)
        return GST_FLOW_FLUSHING;

    const auto has_failed = [failed] { return failed && failed->load(); };
    // Only this step pops the data queue, so a frame seen here is still there at the pop.
    const bool queued = queue->m_data.WaitFor(limit, [&] { return flushing.load() || has_failed(); });
    if (flushing)
        return GST_FLOW_FLUSHING;
    if (!queued)
        return has_failed() ? GST_FLOW_ERROR : GST_FLOW_FLUSHING;
    __OxuVAQueueData d;
    if (!queue->m_data.Pop(d))
        return GST_FLOW_ERROR;

    __VideoFrame& f = d.frame;
    CommandQueue<__OxuVABuffQueue>& pool = queue->PoolFor(f.type);
    const __OxuVABuffQueue pooled{f.data, f.capacity};

    GstBuffer* buf = gst_buffer_new_allocate(nullptr, OXU_FRAME_HEADER_SIZE + f.size, nullptr);
    if (!buf) {
        pool.Push(pooled);
        return GST_FLOW_ERROR;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buf);
        pool.Push(pooled);
        return GST_FLOW_ERROR;
    }
    OxuFrameHeader h{};
    h.type = f.type;
    h.subtype = f.subtype;
    h.reserved = 0;
    h.seconds = f.seconds;
    h.milliseconds = f.milliseconds;
    h.length = f.size;
    h.extra = f.extra;
    std::memcpy(map.data, &h, sizeof(h));
    if (f.size)
        std::memcpy(map.data + OXU_FRAME_HEADER_SIZE, f.data, f.size);
    gst_buffer_unmap(buf, &map);
    GST_BUFFER_PTS(buf) = GST_CLOCK_TIME_NONE;

    pool.Push(pooled);
    *out = buf;
    return GST_FLOW_OK;
}
