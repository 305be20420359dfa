#include "engine-standin/tavgstpipeline.h"

#include "engine-standin/tavgstelem.h"

TavGstPipeline::TavGstPipeline(TavGstBusMsgHandler& owner)
    : pipeline_(GST_PIPELINE(gst_object_ref_sink(gst_pipeline_new(nullptr)))), bus_(gst_pipeline_get_bus(pipeline_))
{
    // Left to itself the pipeline flushes its bus on reaching NULL, and the
    // handlers would never see that state change.
    gst_pipeline_set_auto_flush_bus(pipeline_, FALSE);
    bus_.AddMessageHandler(&owner);
    delivery_ = std::thread(&TavGstPipeline::DeliveryLoop, this);
}

TavGstPipeline::~TavGstPipeline()
{
    // A handler must not destroy the pipeline whose messages it is handling.
    g_assert(std::this_thread::get_id() != delivery_.get_id());
    gst_element_set_state(GST_ELEMENT(pipeline_), GST_STATE_NULL);

    // Everything posted so far, the way down to NULL included, is delivered
    // before the loop meets the stop message.
    // A flushing bus would drop the stop message and the join would never end.
    GstMessage* stop = gst_message_new_application(nullptr, gst_structure_new_empty("tav-delivery-stop"));
    stop_ = stop;
    gst_bus_set_flushing(bus_.GetGstBus(), FALSE);
    gst_bus_post(bus_.GetGstBus(), stop);
    delivery_.join();

    gst_bus_set_flushing(bus_.GetGstBus(), TRUE);
    gst_object_unref(bus_.GetGstBus());
    gst_object_unref(pipeline_);
    for (TavGstElem* e : elements_)
        delete e;
}

bool TavGstPipeline::ElementAdd(TavGstElem* element)
{
    elements_.push_back(element);
    return gst_bin_add(GST_BIN(pipeline_), element->GetGstElement());
}

GstStateChangeReturn TavGstPipeline::SetPipelineState(GstState state)
{
    return gst_element_set_state(GST_ELEMENT(pipeline_), state);
}

void TavGstPipeline::DeliveryLoop()
{
    for (;;) {
        GstMessage* message = gst_bus_timed_pop(bus_.GetGstBus(), GST_CLOCK_TIME_NONE);
        if (!message)
            continue;
        bool last = message == stop_.load();
        if (!last)
            bus_.Dispatch(message);
        gst_message_unref(message);
        if (last)
            return;
    }
}
