// TavPlMgr over a fake sub-pipeline: rebuilds, the replay of the cached block,
// and teardown against a rebuild and against bus messages.

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gst/common/oxumessage.h"
#include "gst/common/tavplmgr.h"
#include "tests/common/framebuilder.h"
#include "tests/common/waituntil.h"

namespace {

struct Push {
    int pipeline; // which sub-pipeline object got it (1 = the first made)
    uint32_t type;
    uint32_t codec; // video codec word of a media-information frame
};

// What the fake sub-pipelines did, shared with the test thread.
struct Record {
    std::mutex lock;
    int made = 0;
    int destroyed = 0;
    std::vector<Push> pushes;
    std::function<void()> onDestroy; // runs inside a sub-pipeline's destructor

    int Made()
    {
        std::lock_guard<std::mutex> hold(lock);
        return made;
    }
    std::vector<Push> Pushes()
    {
        std::lock_guard<std::mutex> hold(lock);
        return pushes;
    }
};

struct FakeConf {
    Record* record;
};
struct FakeCb {};

struct FakeBus {
    TavGstBusMsgHandler* handler = nullptr;
    void AddMessageHandler(TavGstBusMsgHandler* h) { handler = h; }
};
struct FakePipeline {
    FakeBus bus;
    FakeBus& GetBus() { return bus; }
};

class FakePl {
public:
    FakePl(FakeConf conf, FakeCb&) : record_(conf.record)
    {
        std::lock_guard<std::mutex> hold(record_->lock);
        id_ = ++record_->made;
    }
    ~FakePl()
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> hold(record_->lock);
            hook = record_->onDestroy;
        }
        if (hook)
            hook();
        std::lock_guard<std::mutex> hold(record_->lock);
        record_->destroyed++;
    }
    uint32_t PushFrame(__VideoFrame& f)
    {
        uint32_t codec = 0;
        if (f.type == OXU_FRAME_MEDIAINFO)
            std::memcpy(&codec, f.data, sizeof(codec));
        std::lock_guard<std::mutex> hold(record_->lock);
        record_->pushes.push_back({id_, f.type, codec});
        return 1;
    }
    FakePipeline& GetPipeline() { return pipeline_; }

private:
    Record* record_;
    int id_;
    FakePipeline pipeline_;
};

using Manager = TavPlMgr<FakePl, FakeConf, FakeCb>;

// A wall clock the test moves by hand.
struct FakeClock {
    std::atomic<time_t> now{1000};
    TavPlMgrWatch Watch()
    {
        TavPlMgrWatch w;
        w.now = [this] { return now.load(); };
        return w;
    }
};

// Sends one "oxu" element message of `type` to the manager, as its bus thread would.
void Deliver(TavGstBusMsgHandler& handler, const char* type)
{
    GstElement* poster = gst_element_factory_make("identity", nullptr);
    GstMessage* m = gst_message_new_element(GST_OBJECT(poster),
                                            gst_structure_new(OXU_MESSAGE_NAME, "type", G_TYPE_STRING, type, nullptr));
    TavGstMsg msg(m);
    handler.OnHandleElement(nullptr, &msg);
    gst_message_unref(m);
    gst_object_unref(poster);
}

void PushMediaInfo(Manager& m, uint32_t codec, size_t size = OXU_MEDIAINFO_SIZE)
{
    std::vector<uint8_t> block = oxutest::MakeMediaInfo(codec);
    block.resize(size);
    __VideoFrame f{};
    f.type = OXU_FRAME_MEDIAINFO;
    f.subtype = OXU_SUBTYPE_MEDIAINFO;
    f.data = block.data();
    f.size = static_cast<uint32_t>(block.size());
    m.PushFrame(f);
}

void PushVideo(Manager& m)
{
    uint8_t payload[4] = {0, 0, 0, 1};
    __VideoFrame f{};
    f.type = OXU_FRAME_VIDEO;
    f.subtype = OXU_SUBTYPE_OTHER;
    f.data = payload;
    f.size = sizeof(payload);
    m.PushFrame(f);
}

class PlMgrTest : public ::testing::Test {
protected:
    Record record;
    FakeClock clock;
    FakeCb cb;
};

TEST_F(PlMgrTest, IdleMessageRebuildsAndReplaysCachedBlockFirst)
{
    Manager m(FakeConf{&record}, cb, clock.Watch());
    PushMediaInfo(m, OXU_CODEC_H265);
    PushVideo(m);
    Deliver(m, OXU_MESSAGE_IDLE);
    ASSERT_TRUE(oxutest::WaitUntil([&] { return record.Made() == 2; }, 5000));
    PushVideo(m);

    auto pushes = record.Pushes();
    std::vector<Push> second;
    for (const Push& p : pushes)
        if (p.pipeline == 2)
            second.push_back(p);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].type, OXU_FRAME_MEDIAINFO);
    EXPECT_EQ(second[0].codec, OXU_CODEC_H265);
    EXPECT_EQ(second[1].type, OXU_FRAME_VIDEO);
}

TEST_F(PlMgrTest, SilenceBeyondTheLimitRebuildsOnceWithoutReplayWhenNothingCached)
{
    Manager m(FakeConf{&record}, cb, clock.Watch());
    clock.now += 6; // not more than the limit
    Deliver(m, OXU_MESSAGE_COUNTER);
    clock.now += 6;
    // A counter message six seconds ago keeps the sub-pipeline: wait for a few watchdog rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(record.Made(), 1);

    clock.now += 1; // seven seconds of silence
    ASSERT_TRUE(oxutest::WaitUntil([&] { return record.Made() == 2; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(record.Made(), 2) << "one step of the clock, one rebuild";
    EXPECT_TRUE(record.Pushes().empty()) << "no block was cached, none is replayed";
}

TEST_F(PlMgrTest, ClockStepBackwardsRebuilds)
{
    Manager m(FakeConf{&record}, cb, clock.Watch());
    clock.now -= 7;
    ASSERT_TRUE(oxutest::WaitUntil([&] { return record.Made() == 2; }, 5000));
}

TEST_F(PlMgrTest, ShortMediaInformationIsForwardedButNotCached)
{
    Manager m(FakeConf{&record}, cb, clock.Watch());
    PushMediaInfo(m, OXU_CODEC_H264);
    PushMediaInfo(m, OXU_CODEC_H265, OXU_MEDIAINFO_SIZE - 1);
    Deliver(m, OXU_MESSAGE_IDLE);
    ASSERT_TRUE(oxutest::WaitUntil([&] { return record.Made() == 2; }, 5000));
    auto pushes = record.Pushes();
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(pushes[2].pipeline, 2);
    EXPECT_EQ(pushes[2].codec, OXU_CODEC_H264) << "the replay is the last whole block";
}

TEST_F(PlMgrTest, MessagesOutsideTheFamilyAreIgnored)
{
    Manager m(FakeConf{&record}, cb, clock.Watch());
    GstElement* poster = gst_element_factory_make("identity", nullptr);
    for (GstStructure* s : {gst_structure_new("other", "type", G_TYPE_STRING, "oxuidle", nullptr),
                            gst_structure_new(OXU_MESSAGE_NAME, "kind", G_TYPE_STRING, "oxuidle", nullptr),
                            gst_structure_new(OXU_MESSAGE_NAME, "type", G_TYPE_INT, 1, nullptr)}) {
        GstMessage* gm = gst_message_new_element(GST_OBJECT(poster), s);
        TavGstMsg msg(gm);
        m.OnHandleElement(nullptr, &msg);
        gst_message_unref(gm);
    }
    gst_object_unref(poster);
    clock.now += 7; // none of them counted as activity either
    ASSERT_TRUE(oxutest::WaitUntil([&] { return record.Made() == 2; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(record.Made(), 2);
}

TEST_F(PlMgrTest, DestructorEndsAnIdleWorkerPromptly)
{
    auto* m = new Manager(FakeConf{&record}, cb, clock.Watch());
    auto start = std::chrono::steady_clock::now();
    delete m;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(record.destroyed, 1);
}

// A sub-pipeline whose teardown blocks until released, and meanwhile has its
// bus thread deliver an "oxuidle": the manager must neither deadlock on it nor
// touch freed memory, and its destructor must wait for the rebuild and stop.
TEST_F(PlMgrTest, DestructorDuringRebuildWithBusMessagesFromTheDyingPipeline)
{
    auto* m = new Manager(FakeConf{&record}, cb, clock.Watch());
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> inTeardown{false};
    {
        std::lock_guard<std::mutex> hold(record.lock);
        record.onDestroy = [&] {
            // Bus thread of the dying sub-pipeline: delivers while the worker holds the pipeline lock.
            std::thread bus([&] { Deliver(*m, OXU_MESSAGE_IDLE); });
            bus.join();
            inTeardown = true;
            std::unique_lock<std::mutex> wait(gate);
            opened.wait_for(wait, std::chrono::seconds(10), [&] { return open; });
        };
    }
    Deliver(*m, OXU_MESSAGE_IDLE);
    ASSERT_TRUE(oxutest::WaitUntil([&] { return inTeardown.load(); }, 5000));

    std::atomic<bool> deleted{false};
    std::thread destroyer([&] {
        delete m;
        deleted = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(deleted) << "the destructor waits for the rebuild in progress";
    {
        std::lock_guard<std::mutex> hold(gate);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(oxutest::WaitUntil([&] { return deleted.load(); }, 10000));
    destroyer.join();
    // The rebuild finished (2 made), the idle delivered during it was not served after the stop.
    EXPECT_EQ(record.Made(), 2);
    EXPECT_EQ(record.destroyed, 2);
}

} // namespace
