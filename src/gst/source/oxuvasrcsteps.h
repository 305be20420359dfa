// Base-source steps that oxuvesksrc and oxuveskmp4src share: both feed their
// create step from an OxuVAQueue whose wait a flushing flag ends.
#pragma once

#include <gst/base/gstbasesrc.h>

#include <atomic>

#include "gst/source/oxuvaqueue.h"

// Unlock: sets `flushing` under the object lock and wakes a waiting create step.
gboolean OxuVASrcUnlock(GstBaseSrc* base, std::atomic<bool>& flushing, OxuVAQueue* queue);
gboolean OxuVASrcUnlockStop(GstBaseSrc* base, std::atomic<bool>& flushing);

// Stop: ends the create step's wait, then takes the producer (the connection or
// the file reader) out under the object lock and deletes it outside the lock,
// because its threads take the object lock to post their messages before they
// are joined.
template <typename Producer>
gboolean OxuVASrcStop(GstBaseSrc* base, std::atomic<bool>& flushing, OxuVAQueue* queue, Producer*& producer)
{
    flushing = true;
    if (queue)
        queue->WakeConsumer();
    GST_OBJECT_LOCK(base);
    Producer* stopping = producer;
    producer = nullptr;
    GST_OBJECT_UNLOCK(base);
    delete stopping;
    return TRUE;
}
