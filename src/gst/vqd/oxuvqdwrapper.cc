#include "gst/vqd/oxuvqdwrapper.h"

#include "gst/vqd/oxuvqdwrappergstpl.h"

OxuVqdWrapper::OxuVqdWrapper(std::string busAddress, std::string token, OxuFrontTiming timing)
    : busAddress_(std::move(busAddress)), token_(std::move(token)), conf_{TAV_ENGINE_DEFAULT},
      reporter_(busAddress_, token_, Warnings()), manager_(conf_, *this, timing.watch),
      timer_(timing.statusPeriod, [this] { CheckFrameTimeout(); })
{}

// Members go in reverse: the timer first, then the manager with its
// sub-pipeline, then the control service that their last reports used.
OxuVqdWrapper::~OxuVqdWrapper() = default;

uint32_t OxuVqdWrapper::PushFrame(__VideoFrame& frame)
{
    return manager_.PushFrame(frame);
}

void OxuVqdWrapper::Online(bool online)
{
    reporter_.Online(online);
}

void OxuVqdWrapper::Event(bool blur, bool black)
{
    reporter_.Post("vqd", "vqd", {{"blur", blur}, {"black", black}});
}

void OxuVqdWrapper::CheckFrameTimeout()
{
    reporter_.CheckFrameTimeout();
}
