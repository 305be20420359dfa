/*
 * Hands framed buffers to a managed display pipeline and returns its result.
 */
#include "gst/display/oxudisp.h"

OxuDisp::OxuDisp(unsigned long windowHandle)
    : window_(windowHandle), conf_{window_, TAV_ENGINE_DISPLAY}, manager_(conf_, *this)
{}

uint32_t OxuDisp::PushFrame(__VideoFrame& frame)
{
    return manager_.PushFrame(frame);
}
