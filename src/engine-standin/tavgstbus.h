#pragma once
// Bus wrapper of the engine library: every message of a pipeline's bus reaches
// every registered handler, on a thread that the pipeline owns.

#include <gst/gst.h>
#include <mutex>
#include <vector>

class TavGstMsg {
public:
    explicit TavGstMsg(GstMessage* message) : message_(message) {}
    GstMessage* GetMessage() const { return message_; }
    const GstStructure* GetStructure() const { return gst_message_get_structure(message_); }
    GstObject* GetSource() const { return GST_MESSAGE_SRC(message_); }
    // True when this is a state change of the pipeline itself into `state`.
    bool IsInState(GstState state) const;

private:
    GstMessage* message_;
};

class TavGstBusMsgHandler {
public:
    TavGstBusMsgHandler() = default;
    virtual void OnHandleStateChanged(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleError(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleEOS(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleOther(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleDurationChange(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleApplication(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleElement(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleBuffering(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleClockLost(GstBus* bus, TavGstMsg* msg);
    virtual void OnHandleTimeout();

protected:
    ~TavGstBusMsgHandler() = default; // never deleted through this base
};

class TavGstBus {
public:
    void AddMessageHandler(TavGstBusMsgHandler* handler);
    GstBus* GetGstBus() const { return bus_; }

private:
    friend class TavGstPipeline;
    explicit TavGstBus(GstBus* bus) : bus_(bus) {}
    void Dispatch(GstMessage* message);

    GstBus* bus_;
    // Guards handlers_. Lock order: a leaf lock, never held while a handler
    // runs, so handlers may take locks of their own and add handlers.
    std::mutex lock_;
    std::vector<TavGstBusMsgHandler*> handlers_;
};
