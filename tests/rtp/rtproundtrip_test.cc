// Real encoders and decoders through the payloaders and depayloaders, ours
// and GStreamer's, with and without a lost packet.
#include <gtest/gtest.h>

#include "tests/common/rtpclip.h"

using namespace oxutest;

namespace {

// Checks a run without loss: same number of frames, same timestamps and key flags, all decoded. A
// failed ASSERT here returns from this helper alone, so the caller carries on and has to guard its
// own indexing.
void ExpectAllFramesThrough(const RtpResult& r, int frames, const char* what)
{
    EXPECT_TRUE(r.eos) << what << ": " << r.error;
    ASSERT_EQ(size_t(frames), r.encoded.size()) << what;
    // Must stop on a mismatch, as the loop below uses one index for both lists.
    ASSERT_EQ(r.encoded.size(), r.depayed.size()) << what;
    int keys = 0;
    for (size_t i = 0; i < r.encoded.size(); ++i) {
        EXPECT_EQ(r.encoded[i].pts, r.depayed[i].pts) << what << " frame " << i;
        EXPECT_EQ(r.encoded[i].key, r.depayed[i].key) << what << " frame " << i;
        keys += r.encoded[i].key;
    }
    // One key frame would be just the first; a second shows that a later one also keeps its flag.
    EXPECT_GE(keys, 2) << what;
    EXPECT_EQ(frames, r.decoded) << what;
}

TEST(RtpRoundTrip, EveryFrameDecodes)
{
    const struct {
        const char* what;
        const char* encoder;
        const char* pay;
        const char* depay;
        const char* decoder;
    } cases[] = {
        {"VP9, ours both ways", kVp9Encoder, "oxurtpvp9pay mtu=400", "oxurtpvp9depay", "vp9dec"},
        {"VP9, ours to GStreamer's", kVp9Encoder, "oxurtpvp9pay mtu=400", "rtpvp9depay", "vp9dec"},
        {"VP9, GStreamer's to ours", kVp9Encoder, "rtpvp9pay mtu=400", "oxurtpvp9depay", "vp9dec"},
        {"AV1, ours both ways", kAv1Encoder, "oxurtpav1pay mtu=400", "oxurtpav1depay", "av1dec"},
    };
    for (const auto& c : cases) {
        RtpRun run;
        run.encoder = c.encoder;
        run.pay = c.pay;
        run.depay = c.depay;
        run.decoder = c.decoder;
        run.frames = 12;
        // A first packet count above 1 in this run means the first frame was split and put
        // together again.
        RtpResult r = RunRtp(run);
        ExpectAllFramesThrough(r, run.frames, c.what);
        // Key frames of this size need several packets, so fragmentation is exercised.
        ASSERT_FALSE(r.packets.empty()) << c.what;
        EXPECT_GT(r.packets[0], 1) << c.what;
    }
}

TEST(RtpRoundTrip, LostMiddlePacketLosesThatFrameOnly)
{
    const struct {
        const char* what;
        const char* encoder;
        const char* pay;
        const char* depay;
    } cases[] = {
        {"VP9", kVp9Encoder, "oxurtpvp9pay mtu=200", "oxurtpvp9depay"},
        {"AV1", kAv1Encoder, "oxurtpav1pay mtu=200", "oxurtpav1depay"},
    };
    // No decoder is set here: the comparison ends with the frames that leave the depayloader.
    for (const auto& c : cases) {
        RtpRun run;
        run.encoder = c.encoder;
        run.pay = c.pay;
        run.depay = c.depay;
        // Noise compresses badly, which together with the small mtu spreads frames over several
        // packets, so that one has a middle packet to lose.
        run.pattern = "snow";
        run.frames = 10;
        run.damaged_frame = kFirstBigFrame;
        RtpResult r = RunRtp(run);
        ASSERT_TRUE(r.eos) << c.what << ": " << r.error;
        // The run reports which frame it damaged. Index 0 is ruled out because losing the first
        // key frame would hold back the frames after it too, the case of the next test.
        ASSERT_GE(r.damaged, 1) << c.what;
        ASSERT_EQ(r.encoded.size(), r.depayed.size() + 1) << c.what;
        // `i` walks the encoded frames and `j` the depayloaded ones. If frame 3 was damaged,
        // encoded 4 is compared with depayloaded 3, so the gap must be at the damaged frame and
        // nowhere else.
        for (size_t i = 0, j = 0; i < r.encoded.size(); ++i) {
            if (int(i) == r.damaged)
                continue;
            EXPECT_EQ(r.encoded[i].pts, r.depayed[j].pts) << c.what << " frame " << i;
            j++;
        }
    }
}

TEST(RtpRoundTrip, Vp9OutputResumesAtTheNextKeyFrameAfterADamagedFirstKeyFrame)
{
    RtpRun run;
    run.encoder = kVp9Encoder;
    run.pay = "oxurtpvp9pay mtu=200";
    run.depay = "oxurtpvp9depay";
    run.decoder = "vp9dec";
    run.pattern = "snow";
    run.frames = 12;
    run.damaged_frame = 0;
    RtpResult r = RunRtp(run);
    ASSERT_TRUE(r.eos) << r.error;
    ASSERT_GE(r.packets.size(), 1u);
    // With three packets there is one between the first and the last.
    ASSERT_GE(r.packets[0], 3);
    // The depayloader's key-unit requests may bring the next key frame early.
    size_t next_key = 1;
    // Frames between the damaged key frame and the next one have nothing to build on, so the
    // search skips them.
    while (next_key < r.encoded.size() && !r.encoded[next_key].key)
        next_key++;
    ASSERT_LT(next_key, r.encoded.size());
    // If the next key frame were number 5 of 12, seven frames would come out, the first of them
    // matching encoded frame 5. The assertion before this one makes the count at least 1, so
    // `depayed[0]` exists.
    ASSERT_EQ(r.encoded.size() - next_key, r.depayed.size());
    EXPECT_TRUE(r.depayed[0].key);
    for (size_t j = 0; j < r.depayed.size(); ++j)
        EXPECT_EQ(r.encoded[next_key + j].pts, r.depayed[j].pts) << j;
    EXPECT_EQ(int(r.depayed.size()), r.decoded);
}

} // namespace
