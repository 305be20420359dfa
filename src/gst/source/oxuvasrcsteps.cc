/*
 * Switches flushing on and off for the create step; the flag is set before the wake, so the woken
 * waiter sees it.
 */
#include "gst/source/oxuvasrcsteps.h"

gboolean OxuVASrcUnlock(GstBaseSrc* base, std::atomic<bool>& flushing, OxuVAQueue* queue)
{
    GST_OBJECT_LOCK(base);
    flushing = true;
    GST_OBJECT_UNLOCK(base);
    if (queue)
        queue->WakeConsumer();
    return TRUE;
}

gboolean OxuVASrcUnlockStop(GstBaseSrc* base, std::atomic<bool>& flushing)
{
    GST_OBJECT_LOCK(base);
    flushing = false;
    GST_OBJECT_UNLOCK(base);
    return TRUE;
}
