#pragma once
// Encoded test clips and RTP pipelines for the payloader and depayloader tests.

#include <gst/gst.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace oxutest {

// Frames of videotestsrc through `encoder` (a launch fragment), in output
// order; the caller unrefs them (FreeClip). Empty on failure.
std::vector<GstBuffer*> EncodeClip(const std::string& encoder, int frames, int width, int height,
                                   const std::string& pattern = "ball");
void FreeClip(std::vector<GstBuffer*>& clip);

// Encoder fragments that keep test runs short and frames in display order.
extern const char* const kVp9Encoder; // key frame every 5 frames
extern const char* const kAv1Encoder; // fastest preset, key frame every 5 frames

constexpr int kFirstBigFrame = -2;

struct RtpRun {
    std::string encoder;  // launch fragment
    std::string pay;      // launch fragment, e.g. "oxurtpvp9pay mtu=300"
    std::string depay;
    std::string decoder;  // empty: none
    int frames = 15;
    int width = 96;
    int height = 64;
    std::string pattern = "ball";
    // Packet (index within its frame) to drop from frame `damaged_frame`; -1: none;
    // kFirstBigFrame: the first frame after the first that has at least three packets.
    int damaged_frame = -1;
    int damaged_packet = 1;
};

struct FrameInfo {
    GstClockTime pts;
    bool key;
};

struct RtpResult {
    bool eos = false;
    std::string error;               // first error message, if any
    std::vector<FrameInfo> encoded;  // encoder output
    std::vector<int> packets;        // RTP packets per frame, as sent
    std::vector<FrameInfo> depayed;  // depayloader output
    int decoded = 0;                 // decoder output buffers
    int damaged = -1;                // the frame a packet was dropped from
};

// Runs the pipeline to EOS (bounded wait) and reports what each stage produced.
RtpResult RunRtp(const RtpRun& run);

} // namespace oxutest
