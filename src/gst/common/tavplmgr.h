#pragma once
// TavPlMgr keeps one sub-pipeline alive behind a front: every frame goes to it
// under one lock, the last media-information block is cached, and a worker
// rebuilds the sub-pipeline when its flow counter reports "oxuidle" or when no
// "oxu" message came for longer than the stall limit, replaying the block.
//
// GstPl needs: GstPl(Conf, Cb&); uint32_t PushFrame(__VideoFrame&);
// GetPipeline().GetBus().AddMessageHandler(TavGstBusMsgHandler*); a destructor
// that stops the sub-pipeline and joins its bus thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "engine-standin/tavgstbus.h"
#include "gst/common/oxuframe.h"
#include "gst/common/oxumessage.h"
#include "gst/common/commandqueue.h"

enum __TavPlMgrQueueType : int {
    TAV_PLMGR_REBUILD = 1,
    TAV_PLMGR_STOP = 2,
};

// The manager's command queue is the same first-in first-out queue the sources use.
template <class Command> using TavCommandQueue = CommandQueue<Command>;

// The watchdog's time source and stall limit (whole seconds); tests inject their own.
struct TavPlMgrWatch {
    std::function<time_t()> now = [] { return time(nullptr); };
    time_t limit = 6;
};

template <class GstPl, class Conf, class Cb> class TavPlMgr final : public TavGstBusMsgHandler {
public:
    TavPlMgr(Conf conf, Cb& callback, TavPlMgrWatch watch = {})
        : conf_(conf), callback_(&callback), watch_(std::move(watch))
    {
        OxuMediaInfoReset(block_);
        lastActivity_ = watch_.now();
        pl_ = new GstPl(conf_, *callback_);
        pl_->GetPipeline().GetBus().AddMessageHandler(this);
        worker_ = new std::thread(EventThreadHandler, this);
    }

    ~TavPlMgr()
    {
        exit_ = true;
        queue_.Push(TAV_PLMGR_STOP);
        worker_->join();
        delete worker_;
        // The worker is gone and the front no longer pushes, so no lock is
        // needed; the sub-pipeline's bus thread may still call
        // OnHandleElement until its destructor has joined it.
        delete pl_;
        pl_ = nullptr;
    }

    TavPlMgr(const TavPlMgr&) = delete;
    TavPlMgr& operator=(const TavPlMgr&) = delete;

    uint32_t PushFrame(__VideoFrame& frame)
    {
        std::lock_guard<std::mutex> hold(plLock_);
        // A block shorter than the record is not cached: it would be read past its end.
        if (frame.type == OXU_FRAME_MEDIAINFO && frame.size >= OXU_MEDIAINFO_SIZE) {
            std::memcpy(&block_, frame.data, OXU_MEDIAINFO_SIZE);
            blockCached_ = true;
        }
        if (pl_)
            pl_->PushFrame(frame);
        return 1;
    }

    void OnHandleError(GstBus*, TavGstMsg*) override {}
    void OnHandleEOS(GstBus*, TavGstMsg*) override {}

    // Any "oxu" message counts as activity; "oxuidle" asks for a rebuild.
    void OnHandleElement(GstBus*, TavGstMsg* msg) override
    {
        const char* type = msg ? OxuMessageType(msg->GetMessage()) : nullptr;
        if (!type)
            return;
        if (std::strcmp(type, OXU_MESSAGE_IDLE) == 0)
            queue_.Push(TAV_PLMGR_REBUILD);
        std::lock_guard<std::mutex> hold(activityLock_);
        lastActivity_ = watch_.now();
    }

    static void EventThreadHandler(void* manager)
    {
        if (manager)
            static_cast<TavPlMgr*>(manager)->Run();
    }

private:
    void Run()
    {
        while (!exit_) {
            CheckStall();
            __TavPlMgrQueueType command;
            if (!queue_.Pop(command)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            // A rebuild queued before the stop would only delay the destructor.
            if (command == TAV_PLMGR_STOP || exit_)
                return;
            Rebuild();
        }
    }

    void CheckStall()
    {
        std::lock_guard<std::mutex> hold(activityLock_);
        time_t now = watch_.now();
        time_t gap = now > lastActivity_ ? now - lastActivity_ : lastActivity_ - now;
        if (gap > watch_.limit) {
            queue_.Push(TAV_PLMGR_REBUILD);
            lastActivity_ = now;
        }
    }

    void Rebuild()
    {
        std::lock_guard<std::mutex> hold(plLock_);
        delete pl_; // sets the old pipeline to NULL and waits for it
        pl_ = nullptr;
        pl_ = new GstPl(conf_, *callback_);
        pl_->GetPipeline().GetBus().AddMessageHandler(this);
        if (blockCached_) {
            __VideoFrame info{};
            info.type = OXU_FRAME_MEDIAINFO;
            info.subtype = OXU_SUBTYPE_MEDIAINFO;
            info.size = OXU_MEDIAINFO_SIZE;
            info.data = reinterpret_cast<uint8_t*>(&block_);
            pl_->PushFrame(info);
        }
    }

    // Lock order: activityLock_ before the queue's mutex (CheckStall);
    // OnHandleElement takes them one after the other, never nested the other
    // way. plLock_ is never held together with either, so a bus message of a
    // sub-pipeline being torn down under plLock_ never waits for it.
    // plLock_ is held across the sub-pipeline's state changes (Init sets it
    // PLAYING from PushFrame, and Rebuild deletes and builds it), and so
    // across its elements' start, which loads their models: a push, and the
    // front's own state change behind it, wait as long as a load takes. The
    // elements bound it: the DL Streamer stand-in reads only regular files,
    // opened non-blocking, size-limited and against a deadline
    // (dlstreamer-standin/gvamodelfile.h).
    GstPl* pl_ = nullptr;
    Conf conf_;
    Cb* callback_;
    std::mutex plLock_;       // guards pl_, every push and every rebuild
    std::mutex activityLock_; // guards lastActivity_
    std::atomic<bool> exit_{false};
    std::thread* worker_ = nullptr;
    TavCommandQueue<__TavPlMgrQueueType> queue_;
    __OxuMediaInfo block_;
    bool blockCached_ = false; // touched only under plLock_
    time_t lastActivity_;
    TavPlMgrWatch watch_;
};
