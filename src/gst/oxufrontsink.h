#pragma once
// Rules shared by the frame sinks that own a front: string properties stored
// under the object lock, a front built once when the sink's condition first
// holds (never rebuilt, deleted only in finalize), and the header check that
// turns a framed buffer into a __VideoFrame.

#include <gst/gst.h>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

#include "gst/common/oxuframe.h"
#include "gst/oxuframesink.h"

// Replaces a stored string with a copy of the value; the caller holds the object lock.
void OxuFrontSinkStoreString(gchar** field, const GValue* value);

// One of the sink's string properties, under the object lock; `field` null:
// not a string property of the sink, false. Set stores a copy of the value,
// then runs the sink's creation step before the lock is released.
template <class Instance, class TryCreate>
bool OxuFrontSinkSetString(Instance* self, gchar** field, const GValue* value, TryCreate try_create)
{
    if (!field)
        return false;
    GST_OBJECT_LOCK(self);
    OxuFrontSinkStoreString(field, value);
    try_create(self);
    GST_OBJECT_UNLOCK(self);
    return true;
}
bool OxuFrontSinkGetString(GstObject* sink, gchar** field, GValue* value);

// Reports a front whose constructor threw.
void OxuFrontSinkCreateFailed(GstObject* sink, const char* what);

using OxuFrontSinkSettings = std::initializer_list<std::pair<const char*, const gchar*>>;

// The names of the settings whose value is null, quoted and joined ("\"busaddr\", \"token\""); empty when all are set.
std::string OxuFrontSinkUnset(OxuFrontSinkSettings settings);

// Warns, once in the sink's life (`warned`), that buffers are dropped until the `unset` properties are set.
void OxuFrontSinkWarnUnset(GstElement* sink, gboolean& warned, const std::string& unset);

// Builds the front when `ready` holds and none was built yet; the caller holds
// the object lock. A constructor that throws leaves no front and is tried again.
template <class Front, class Make>
void OxuFrontSinkTryCreate(GstObject* sink, gboolean& created, Front*& front, bool ready, Make make)
{
    if (created || !ready)
        return;
    try {
        front = make();
        created = TRUE;
    } catch (const std::exception& e) {
        OxuFrontSinkCreateFailed(sink, e.what());
    }
}

// A buffer mapped for reading whose 32-byte header has been checked. A short
// buffer or a length word other than size - 32 is not framed: the first of a
// run of such buffers prints "<path>--<line> 32" (input in another framing
// would print a line a buffer), and the first in the sink's life warns,
// naming what came in. Without a sink (a test's stand-in) nothing is told.
class OxuFramedBuffer {
public:
    OxuFramedBuffer(GstBuffer* buffer, OxuFrameSink* sink, const char* path, int line);
    explicit OxuFramedBuffer(GstBuffer* buffer) : OxuFramedBuffer(buffer, nullptr, "", 0) {}
    ~OxuFramedBuffer();
    OxuFramedBuffer(const OxuFramedBuffer&) = delete;
    OxuFramedBuffer& operator=(const OxuFramedBuffer&) = delete;

    bool Valid() const { return valid_; }
    __VideoFrame& Frame() { return frame_; }

private:
    GstBuffer* buffer_;
    GstMapInfo map_{};
    bool mapped_ = false;
    bool valid_ = false;
    __VideoFrame frame_{};
};

// Render of a sink whose only work is its front: build the front if the
// sink's condition now holds (under the object lock), then hand it the framed
// buffer and post what its sub-pipelines left to warn of. Without a front, or
// with a bad header, the frame is dropped; the first buffer that finds no
// front warns of the properties that `unset` names (under the object lock,
// with OxuFrontSinkUnset). The result is always OK.
//
// Instance has `front` (its type derives from OxuOnlineCallback) and a
// gboolean `unset_warned`.
template <class Instance, class TryCreate, class Unset>
GstFlowReturn OxuFrontSinkRender(Instance* self, TryCreate try_create, Unset unset, GstBuffer* buffer, const char* path,
                                 int line)
{
    GST_OBJECT_LOCK(self);
    try_create(self);
    auto* front = self->front;
    std::string missing = front || self->unset_warned ? std::string() : unset(self);
    GST_OBJECT_UNLOCK(self);

    OxuFramedBuffer framed(buffer, &self->sink, path, line);
    if (framed.Valid() && front)
        front->PushFrame(framed.Frame());
    // Messages are posted outside the object lock, which posting takes.
    if (front)
        front->Warnings().Post(GST_ELEMENT(self));
    else
        OxuFrontSinkWarnUnset(GST_ELEMENT(self), self->unset_warned, missing);
    return GST_FLOW_OK;
}
