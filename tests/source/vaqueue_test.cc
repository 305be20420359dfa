// OxuVAQueue and the shared create step, without any element around them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gst/source/oxuvaqueue.h"

namespace {

// Allocator under test control: counts calls and fails on request.
std::atomic<int> g_allocs{0};
// SIZE_MAX lets every request through, and 0 refuses every request of at least one byte.
std::atomic<size_t> g_failAbove{SIZE_MAX}; // sizes above this fail
void* TestAlloc(size_t n)
{
    // Counted before the outcome is known, so refused requests count too.
    g_allocs++;
    return n > g_failAbove ? nullptr : std::malloc(n);
}

// The header's fields copied out of the packed record (its seconds are unaligned).
struct Header {
    uint32_t type, subtype, reserved;
    uint64_t seconds;
    uint32_t milliseconds, length, extra;
};

// A delivered buffer taken apart. The size is that of the whole buffer, header included, so it can
// be checked against the header's own length field.
struct Delivered {
    Header header;
    std::vector<uint8_t> payload;
    size_t size;
};

class VAQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The allocator's controls are globals and outlive a test, so each test starts by
        // resetting them.
        g_allocs = 0;
        g_failAbove = SIZE_MAX;
    }

    void Make(OxuVAQueue::Allocator alloc = TestAlloc)
    {
        // Replaces the queue of an earlier call, which gives table tests a fresh pool for each
        // row. A test that wants allocation to fail during Prefill has to set g_failAbove before
        // calling this.
        q.reset(new OxuVAQueue("q?session=&profile=main", alloc));
        q->Prefill();
    }

    // Posts one frame whose payload bytes all hold the low byte of seconds, so seconds identifies
    // a frame both in its header and in its content. The payload is gone when this returns, so the
    // queue must have copied it by then.
    void Post(uint32_t type, uint32_t subtype, uint32_t size = 16, uint64_t seconds = 0)
    {
        std::vector<uint8_t> payload(size, static_cast<uint8_t>(seconds));
        __VideoFrame f{};
        f.type = type;
        f.subtype = subtype;
        f.seconds = seconds;
        f.milliseconds = 7;
        f.size = size;
        f.data = payload.data();
        f.capacity = 999; // never read
        f.extra = 0xabcd;
        q->PostFrame(f);
    }

    // One create call that must deliver.
    Delivered Pull()
    {
        GstBuffer* buf = nullptr;
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. On failure the caller gets a zeroed result.
        EXPECT_EQ(OxuVAQueueCreate(q.get(), flushing, &buf, std::chrono::milliseconds(10)), GST_FLOW_OK);
        Delivered d{};
        if (!buf)
            return d;
        GstMapInfo map;
        gst_buffer_map(buf, &map, GST_MAP_READ);
        d.size = map.size;
        OxuFrameHeader h = OxuFrameHeaderRead(map.data);
        d.header = {h.type, h.subtype, h.reserved, h.seconds, h.milliseconds, h.length, h.extra};
        d.payload.assign(map.data + OXU_FRAME_HEADER_SIZE, map.data + map.size);
        // The buffer carries no timestamp of its own; the time travels in the header's seconds and
        // milliseconds.
        EXPECT_EQ(GST_BUFFER_PTS(buf), GST_CLOCK_TIME_NONE);
        gst_buffer_unmap(buf, &map);
        gst_buffer_unref(buf);
        return d;
    }

    // A create that waits without a limit on another thread, ended by `flag`
    // set and the queue woken, whether the wait had begun by then or not:
    // what it returned, or none when the wake-up was lost (the thread is then
    // let go with a frame, so that it can be joined).
    std::optional<GstFlowReturn> CreateEndedBy(std::atomic<bool>& flag, GstBuffer** buf,
                                               const std::atomic<bool>* failed = nullptr)
    {
        std::promise<GstFlowReturn> result;
        std::future<GstFlowReturn> done = result.get_future();
        std::thread waiter(
            [&] { result.set_value(OxuVAQueueCreate(q.get(), flushing, buf, OXU_VA_WAIT_FOREVER, failed)); });
        flag = true;
        q->WakeConsumer();
        const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended)
            Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY);
        waiter.join();
        if (!ended)
            return std::nullopt;
        return done.get();
    }

    std::unique_ptr<OxuVAQueue> q;
    std::atomic<bool> flushing{false};
};

struct ExhaustCase {
    const char* label;
    uint32_t fill_type; // type of the frames that empty the pool
    int fill;           // how many of them
    uint32_t type, subtype;
    const char* kind; // word in the printed line
};

TEST_F(VAQueueTest, ExhaustedPoolPrintsOneLinePerDroppedFrame)
{
    // Video, muxed and media information frames share the ten video slots, so ten muxed frames are
    // enough to shut out media information, which the printed line calls audio. Audio frames have
    // 128 slots of their own.
    const ExhaustCase cases[] = {
        {"11th video", OXU_FRAME_VIDEO, 10, OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, "video"},
        {"muxed", OXU_FRAME_VIDEO, 10, OXU_FRAME_MUXED, OXU_SUBTYPE_OTHER, "muxed"},
        {"media information", OXU_FRAME_MUXED, 10, OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, "audio"},
        {"129th audio", OXU_FRAME_AUDIO, 128, OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, "audio"},
    };
    for (const ExhaustCase& c : cases) {
        SCOPED_TRACE(c.label);
        Make();
        for (int i = 0; i < c.fill; i++)
            Post(c.fill_type, OXU_SUBTYPE_KEY);
        // Capturing starts after the pool is full, so the output must be exactly the one line of
        // the dropped frame.
        testing::internal::CaptureStdout();
        Post(c.type, c.subtype);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, std::string("[PostFrame] data buff free none ") + c.kind + " " + q->Name() + " queue:10\n");
        EXPECT_EQ(q->Queued(), static_cast<size_t>(c.fill));
    }
}

TEST_F(VAQueueTest, DroppedVideoWaitsSilentlyForNextKeyFrame)
{
    Make();
    // None of these is a key frame, yet all ten are admitted: a new queue does not wait for one.
    // Only a drop starts the wait.
    for (int i = 0; i < 10; i++)
        Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, 16, i);
    testing::internal::CaptureStdout();
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER); // dropped with the line
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
    // Emptying the queue gives all ten slots back, so the next drop can only come from the wait
    // for a key frame and not from a full pool.
    for (int i = 0; i < 10; i++)
        Pull();

    testing::internal::CaptureStdout();
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, 16, 50); // silent drop
    Post(OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 16, 51); // admitted while waiting
    Post(OXU_FRAME_MEDIAINFO, OXU_SUBTYPE_MEDIAINFO, 16, 52);
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 16, 53); // ends the wait
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_OTHER, 16, 54);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<uint64_t> got;
    while (q->Queued())
        got.push_back(Pull().header.seconds);
    // Only 50 is missing. Audio and media information pass during the wait, the key frame 53 ends
    // it, and 54 follows as usual.
    EXPECT_EQ(got, (std::vector<uint64_t>{51, 52, 53, 54}));
}

TEST_F(VAQueueTest, DeliversHeaderInHostOrderInAdmissionOrder)
{
    Make();
    // The types mix both pools, so the test fails if frames are ordered within each pool instead
    // of across the whole queue.
    const uint32_t types[] = {OXU_FRAME_VIDEO, OXU_FRAME_AUDIO, OXU_FRAME_AUDIO, OXU_FRAME_MEDIAINFO,
                              OXU_FRAME_VIDEO, OXU_FRAME_MUXED, OXU_FRAME_AUDIO};
    // Cut to 32 bits this would read 5. The sizes 8 to 14 and the rising seconds make each frame
    // distinct.
    const uint64_t big = (1ull << 33) + 5; // above 2^32 stays intact
    for (size_t i = 0; i < G_N_ELEMENTS(types); i++)
        Post(types[i], OXU_SUBTYPE_KEY, 8 + i, big + i);
    for (size_t i = 0; i < G_N_ELEMENTS(types); i++) {
        Delivered d = Pull();
        EXPECT_EQ(d.header.type, types[i]);
        EXPECT_EQ(d.header.subtype, OXU_SUBTYPE_KEY);
        EXPECT_EQ(d.header.reserved, 0u);
        EXPECT_EQ(d.header.seconds, big + i);
        EXPECT_EQ(d.header.milliseconds, 7u);
        EXPECT_EQ(d.header.length, 8 + i);
        EXPECT_EQ(d.header.extra, 0xabcdu);
        EXPECT_EQ(d.size, OXU_FRAME_HEADER_SIZE + 8 + i);
        EXPECT_EQ(d.payload, std::vector<uint8_t>(8 + i, static_cast<uint8_t>(big + i)));
    }
}

TEST_F(VAQueueTest, EmptyPayloadGivesBareHeader)
{
    Make();
    Post(OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 0);
    Delivered d = Pull();
    EXPECT_EQ(d.size, OXU_FRAME_HEADER_SIZE);
    EXPECT_EQ(d.header.length, 0u);
}

TEST_F(VAQueueTest, LargeFrameGrowsItsBufferWhichStaysInThePool)
{
    Make();
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 600000, 3);
    Delivered d = Pull();
    ASSERT_EQ(d.payload.size(), 600000u);
    EXPECT_EQ(d.payload[599999], 3);
    std::vector<uint32_t> caps = q->FreeCapacities(OXU_FRAME_VIDEO);
    ASSERT_EQ(caps.size(), 10u);
    // The buffer grew to twice the 600000 bytes needed and kept that size when it came back. The
    // other nine are untouched.
    EXPECT_EQ(caps.front(), 1200000u); // given back last, so newest
    for (size_t i = 1; i < caps.size(); i++)
        EXPECT_EQ(caps[i], OxuVAQueue::kVideoBufferSize);
}

TEST_F(VAQueueTest, SecondPrefillAllocatesNothing)
{
    Make();
    EXPECT_EQ(g_allocs, OxuVAQueue::kVideoBuffers + OxuVAQueue::kAudioBuffers);
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 16, 9);
    q->Prefill(); // a restarted element
    // The count is unchanged, so a second Prefill neither replaces the buffers nor makes up for
    // the one that is still queued.
    EXPECT_EQ(g_allocs, OxuVAQueue::kVideoBuffers + OxuVAQueue::kAudioBuffers);
    EXPECT_EQ(q->Queued(), 1u); // frames queued before the stop come first
    EXPECT_EQ(Pull().header.seconds, 9u);
}

TEST_F(VAQueueTest, NothingIsAdmittedBeforePrefill)
{
    // Built by hand because Make would also call Prefill.
    q.reset(new OxuVAQueue("idle", TestAlloc));
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY);
    EXPECT_EQ(q->Queued(), 0u);
    EXPECT_EQ(g_allocs, 0);
}

TEST_F(VAQueueTest, FailedGrowthDropsFrameAndKeepsTheBuffer)
{
    Make();
    // Requests up to the normal size still succeed, so Prefill's buffers are unaffected and only
    // growth beyond them fails.
    g_failAbove = OxuVAQueue::kVideoBufferSize;
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 600000);
    EXPECT_EQ(q->Queued(), 0u);
    // All ten slots are back with their old capacity: a failed growth loses the frame but neither
    // the slot nor its memory.
    EXPECT_EQ(q->FreeCapacities(OXU_FRAME_VIDEO), std::vector<uint32_t>(10, OxuVAQueue::kVideoBufferSize));
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 100, 4);
    EXPECT_EQ(Pull().header.seconds, 4u);
}

TEST_F(VAQueueTest, FailedPrefillKeepsSlotsThatAllocateLater)
{
    // Must come before Make, whose Prefill is what should fail. The slots then stay in the pool
    // with capacity 0.
    g_failAbove = 0;
    Make();
    EXPECT_EQ(q->FreeCapacities(OXU_FRAME_VIDEO), std::vector<uint32_t>(10, 0u));
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 100); // slot cannot allocate: dropped, kept
    EXPECT_EQ(q->Queued(), 0u);
    EXPECT_EQ(q->FreeCapacities(OXU_FRAME_VIDEO).size(), 10u);
    Post(OXU_FRAME_AUDIO, OXU_SUBTYPE_OTHER, 0, 1); // empty payload needs no memory
    EXPECT_EQ(Pull().size, OXU_FRAME_HEADER_SIZE);

    g_failAbove = SIZE_MAX; // memory is back
    // A key frame, so it is admitted even if the earlier drop left the queue waiting for one. Its
    // slot gets its memory only now.
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 100, 2);
    Delivered d = Pull();
    EXPECT_EQ(d.header.seconds, 2u);
    EXPECT_EQ(d.payload.size(), 100u);
}

TEST_F(VAQueueTest, CreateEndsOnItsLimitOrFlushing)
{
    using std::chrono::milliseconds;
    GstBuffer* buf = nullptr;
    EXPECT_EQ(OxuVAQueueCreate(nullptr, flushing, &buf, OXU_VA_WAIT_LIMIT), GST_FLOW_ERROR);

    Make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OxuVAQueueCreate(q.get(), flushing, &buf, milliseconds(30)), GST_FLOW_FLUSHING);
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30)) << "gave up before its limit";
    EXPECT_EQ(buf, nullptr);

    flushing = true;
    EXPECT_EQ(OxuVAQueueCreate(q.get(), flushing, &buf, OXU_VA_WAIT_FOREVER), GST_FLOW_FLUSHING);

    // Waiting without a limit ends when another thread sets the flag and wakes
    // the queue, whether the wait had begun by then or not.
    flushing = false;
    const std::optional<GstFlowReturn> ended = CreateEndedBy(flushing, &buf);
    ASSERT_TRUE(ended) << "the wake-up was lost";
    EXPECT_EQ(*ended, GST_FLOW_FLUSHING);
    EXPECT_EQ(buf, nullptr);
}

// A producer that fails for good: what it queued before is still delivered,
// then every call ends with a flow error; a flushing element still flushes.
// A create already waiting ends too once the flag is set and the queue woken.
TEST_F(VAQueueTest, CreateDeliversWhatIsQueuedThenErrsOnceTheProducerFailed)
{
    Make();
    std::atomic<bool> failed{false};
    GstBuffer* buf = nullptr;
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 10, 1);
    ASSERT_EQ(OxuVAQueueCreate(q.get(), flushing, &buf, OXU_VA_WAIT_FOREVER, &failed), GST_FLOW_OK);
    gst_buffer_unref(buf);
    buf = nullptr;
    const std::optional<GstFlowReturn> ended = CreateEndedBy(failed, &buf, &failed);
    ASSERT_TRUE(ended) << "the wake-up was lost";
    EXPECT_EQ(*ended, GST_FLOW_ERROR);
    EXPECT_EQ(buf, nullptr);

    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 10, 2);
    Post(OXU_FRAME_AUDIO, 2, 4, 3);
    for (uint64_t seconds : {2, 3}) {
        ASSERT_EQ(OxuVAQueueCreate(q.get(), flushing, &buf, OXU_VA_WAIT_FOREVER, &failed), GST_FLOW_OK);
        GstMapInfo map;
        ASSERT_TRUE(gst_buffer_map(buf, &map, GST_MAP_READ));
        const uint64_t got = OxuFrameHeaderRead(map.data).seconds; // a copy: the field is unaligned
        EXPECT_EQ(got, seconds);
        gst_buffer_unmap(buf, &map);
        gst_buffer_unref(buf);
        buf = nullptr;
    }
    EXPECT_EQ(OxuVAQueueCreate(q.get(), flushing, &buf, OXU_VA_WAIT_FOREVER, &failed), GST_FLOW_ERROR);
    flushing = true;
    EXPECT_EQ(OxuVAQueueCreate(q.get(), flushing, &buf, OXU_VA_WAIT_FOREVER, &failed), GST_FLOW_FLUSHING);
}

TEST_F(VAQueueTest, UnlimitedCreateDeliversFrameArrivingLater)
{
    Make();
    GstBuffer* buf = nullptr;
    std::atomic<int> result{-100};
    // The frame may arrive before or after the wait begins, and both must deliver it. The thread
    // writes buf, so the test reads it only after the join.
    std::thread waiter([&] { result = OxuVAQueueCreate(q.get(), flushing, &buf, OXU_VA_WAIT_FOREVER); });
    Post(OXU_FRAME_VIDEO, OXU_SUBTYPE_KEY, 10, 1);
    waiter.join();
    EXPECT_EQ(result, GST_FLOW_OK);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(gst_buffer_get_size(buf), OXU_FRAME_HEADER_SIZE + 10);
    // The delivered buffer belongs to the caller, who has to release it.
    gst_buffer_unref(buf);
}

} // namespace
