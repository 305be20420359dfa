#include "gst/push/oxurtmppush.h"

OxuRTMPPush::OxuRTMPPush(std::string busAddress, std::string token, std::string url, OxuFrontTiming timing)
    : busAddress_(std::move(busAddress)), token_(std::move(token)),
      url_(std::move(url)), conf_{url_, TAV_ENGINE_DEFAULT}, reporter_(busAddress_, token_, Warnings()),
      manager_(conf_, *this, timing.watch), timer_(timing.statusPeriod, [this] { CheckFrameTimeout(); })
{}

// Members go in reverse: the timer first, then the manager with its
// sub-pipeline, then the control service that their last reports used.
OxuRTMPPush::~OxuRTMPPush() = default;

uint32_t OxuRTMPPush::PushFrame(__VideoFrame& frame)
{
    return manager_.PushFrame(frame);
}

void OxuRTMPPush::Online(bool online)
{
    reporter_.Online(online);
}

void OxuRTMPPush::CheckFrameTimeout()
{
    reporter_.CheckFrameTimeout();
}
