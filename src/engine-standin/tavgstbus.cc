/*
 * Passes each message given to Dispatch to the registered handlers in turn, picking the slot by
 * message type. AddMessageHandler and Dispatch share handlers_ under lock_. The TavGstMsg wrapper
 * lives on Dispatch's stack, so a handler must not keep its pointer after returning.
 */
#include "engine-standin/tavgstbus.h"

bool TavGstMsg::IsInState(GstState state) const
{
    // Elements inside a pipeline post state changes of their own, so the source is checked as well
    // as the type.
    if (GST_MESSAGE_TYPE(message_) != GST_MESSAGE_STATE_CHANGED || !GST_IS_PIPELINE(GST_MESSAGE_SRC(message_)))
        return false;
    GstState reached;
    gst_message_parse_state_changed(message_, nullptr, &reached, nullptr);
    // Intermediate steps count too: on the way from READY to PLAYING, the change to PAUSED matches
    // PAUSED.
    return reached == state;
}

// Slots that a handler does not override ignore their messages.
void TavGstBusMsgHandler::OnHandleStateChanged(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleError(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleEOS(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleOther(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleDurationChange(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleApplication(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleElement(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleBuffering(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleClockLost(GstBus*, TavGstMsg*) {}
void TavGstBusMsgHandler::OnHandleTimeout() {}

// The pointer is stored without ownership, so the handler must outlive the last dispatch; adding
// it twice makes it run twice per message.
void TavGstBus::AddMessageHandler(TavGstBusMsgHandler* handler)
{
    std::lock_guard<std::mutex> lock(lock_);
    handlers_.push_back(handler);
}

void TavGstBus::Dispatch(GstMessage* message)
{
    std::vector<TavGstBusMsgHandler*> handlers;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A handler added while this message is being dispatched is not in the copy and starts
        // with the next message.
        handlers = handlers_;
    }
    TavGstMsg msg(message);
    for (TavGstBusMsgHandler* h : handlers) {
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_STATE_CHANGED:
            h->OnHandleStateChanged(bus_, &msg);
            break;
        case GST_MESSAGE_ERROR:
            h->OnHandleError(bus_, &msg);
            break;
        case GST_MESSAGE_EOS:
            h->OnHandleEOS(bus_, &msg);
            break;
        case GST_MESSAGE_DURATION_CHANGED:
            h->OnHandleDurationChange(bus_, &msg);
            break;
        case GST_MESSAGE_APPLICATION:
            h->OnHandleApplication(bus_, &msg);
            break;
        case GST_MESSAGE_ELEMENT:
            h->OnHandleElement(bus_, &msg);
            break;
        case GST_MESSAGE_BUFFERING:
            h->OnHandleBuffering(bus_, &msg);
            break;
        case GST_MESSAGE_CLOCK_LOST:
            h->OnHandleClockLost(bus_, &msg);
            break;
        // Warnings, tags and other types without a slot of their own arrive here.
        default:
            h->OnHandleOther(bus_, &msg);
            break;
        }
    }
}
