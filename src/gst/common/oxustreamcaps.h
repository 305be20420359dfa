#pragma once
// What the caps of a stream tell the user, in the texts of warnings.

#include <gst/gst.h>
#include <string>

// The caps as text without their buffer fields ("codec_data", "streamheader"),
// whose bytes say nothing to a reader.
std::string OxuCapsText(const GstCaps* caps);

// The coded video stream of a parser's caps, when they show it to be other
// than 8-bit 4:2:0: codec, profile, chroma format and bit depth, as in
// "H.264 High 4:4:4 profile, 4:4:4 chroma, 10-bit". Empty for 8-bit 4:2:0 and
// for caps that do not tell.
std::string OxuStreamBeyond8Bit420(const GstCaps* caps);
