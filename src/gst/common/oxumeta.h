#pragma once
// The custom buffer metas "oxu" (video-quality verdicts) and "oxutime".

#include <gst/gst.h>

#define OXU_META_NAME "oxu"
#define OXU_META_BLUR "vqdblur"
#define OXU_META_BLACK "vqdblack"
#define OXU_TIME_META_NAME "oxutime"

// Registers both metas; FALSE when either fails ("oxutime" is not tried when "oxu" fails).
gboolean OxuMetaRegister();

// Adds an "oxu" meta with both verdicts; the buffer must be writable.
void OxuMetaSetVerdicts(GstBuffer* buffer, gboolean blur, gboolean black);

// Reads both verdicts; a missing meta or field reads as FALSE.
void OxuMetaGetVerdicts(GstBuffer* buffer, gboolean* blur, gboolean* black);
