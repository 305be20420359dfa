#include "gst/ai/oxutargetdetect.h"

#include "gst/ai/oxutargetdetectgstpl.h"
#include "gst/ai/oxutargetdetectmodels.h"

OxuTargetDetect::OxuTargetDetect(std::string approot, std::string busAddress, std::string token,
                                 __OxuTargetDetectType target, bool display, std::string fps, OxuFrontTiming timing)
    : busAddress_(std::move(busAddress)), token_(std::move(token)),
      fps_(std::move(fps)), conf_{TAV_ENGINE_DEFAULT, std::move(approot), fps_, target, display},
      reporter_(busAddress_, token_, Warnings()), manager_(conf_, *this, timing.watch),
      timer_(timing.statusPeriod, [this] { CheckFrameTimeout(); })
{
    // The sink posts it with its next buffer.
    std::string rate = OxuTargetDetectRateWarning(fps_);
    if (!rate.empty())
        Warnings().Notice({GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SETTINGS, rate, ""});
}

// Members go in reverse: the timer first, then the manager with its
// sub-pipeline, then the control service that their last events used.
OxuTargetDetect::~OxuTargetDetect() = default;

uint32_t OxuTargetDetect::PushFrame(__VideoFrame& frame)
{
    return manager_.PushFrame(frame);
}

void OxuTargetDetect::Online(bool online)
{
    reporter_.Online(online);
}

// Both texts go out exactly as the sub-pipeline made them, one event per frame.
void OxuTargetDetect::AiMsg(std::string& json, std::string& jpegBase64)
{
    reporter_.Ctl().PostAiMsg("ai", json, jpegBase64);
}

void OxuTargetDetect::CheckFrameTimeout()
{
    reporter_.CheckFrameTimeout();
}
