#pragma once
// Receiver of the frames that the MP4 reader pipeline makes; the frame and its
// payload are valid only during the call.

#include "gst/common/oxuframe.h"

class TavTranscFrameCallback {
public:
    virtual void OnTranscFrame(__VideoFrame& frame) = 0;

protected:
    ~TavTranscFrameCallback() = default; // never deleted through this interface
};
