#pragma once
// Bound on the bytes a depayloader holds for one frame or temporal unit, so a
// sender that never ends a frame cannot grow memory without limit.

#include <glib.h>

constexpr guint kOxuRtpMaxFrameBytes = 16u * 1024u * 1024u;
