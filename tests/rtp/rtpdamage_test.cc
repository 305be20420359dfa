// Damaged, truncated, reordered and random packets into each depayloader:
// no crash, no sanitizer report, bounded output, and a clean stream after it
// decodes again from its next key frame.
#include <gst/check/gstharness.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/common/rtpclip.h"
#include "tests/common/rtpframes.h"

using namespace oxutest;

namespace {

struct Depayloader {
    const char* name;
    const char* encoder;
    const char* pay;
    const char* caps;
};

const Depayloader kDepayloaders[] = {
    {"oxurtpvp9depay", kVp9Encoder, "oxurtpvp9pay mtu=300", "encoding-name=(string)VP9"},
    {"oxurtpav1depay", kAv1Encoder, "oxurtpav1pay mtu=300", "encoding-name=(string)AV1"},
};

struct Packet {
    uint16_t seq;
    bool marker;
    Bytes payload;
};

// The packets the payloader makes of a short clip.
std::vector<Packet> CleanPackets(const Depayloader& d)
{
    std::vector<GstBuffer*> clip = EncodeClip(d.encoder, 10, 96, 64, "snow");
    GstHarness* pay = gst_harness_new_parse(d.pay);
    gst_harness_set_src_caps_str(pay, d.name[6] == 'v' ? "video/x-vp9" : "video/x-av1");
    std::vector<Packet> packets;
    uint16_t seq = 0;
    for (GstBuffer* frame : clip) {
        gst_harness_push(pay, frame);
        while (GstBuffer* p = gst_harness_try_pull(pay)) {
            packets.push_back({seq++, RtpMarker(p), RtpPayload(p)});
            gst_buffer_unref(p);
        }
    }
    clip.clear();
    gst_harness_teardown(pay);
    return packets;
}

class Damage : public ::testing::TestWithParam<Depayloader> {
protected:
    void SetUp() override
    {
        h = gst_harness_new(GetParam().name);
        gst_harness_set_src_caps_str(
            h, (std::string("application/x-rtp, media=(string)video, clock-rate=(int)90000, ") + GetParam().caps)
                   .c_str());
        // The AV1 depayloader prints a line per packet: keep it out of the log.
        testing::internal::CaptureStdout();
    }
    void TearDown() override
    {
        fflush(stdout);
        testing::internal::GetCapturedStdout();
        gst_harness_teardown(h);
    }
    void Push(uint16_t seq, bool marker, const Bytes& payload)
    {
        gst_harness_push(h, RtpPacket(seq, marker, payload, uint32_t(seq) * 100));
        pushed++;
    }
    // Pulls everything out; checks the bound on each output.
    size_t Drain()
    {
        size_t n = 0;
        while (GstBuffer* b = gst_harness_try_pull(h)) {
            EXPECT_LE(gst_buffer_get_size(b), 16u * 1024 * 1024);
            gst_buffer_unref(b);
            n++;
        }
        while (GstEvent* e = gst_harness_try_pull_upstream_event(h))
            gst_event_unref(e);
        while (GstEvent* e = gst_harness_try_pull_event(h))
            gst_event_unref(e);
        return n;
    }

    GstHarness* h = nullptr;
    size_t pushed = 0;
};

TEST_P(Damage, SurvivesDamageAndResynchronises)
{
    const std::vector<Packet> clean = CleanPackets(GetParam());
    ASSERT_GT(clean.size(), 20u);
    std::mt19937 rng(1234);
    uint16_t seq = 1000;
    size_t out = 0;

    // Every packet cut at every length, sequence numbers consecutive.
    for (const Packet& p : clean)
        for (size_t len = 0; len <= p.payload.size(); len += 1 + len / 8)
            Push(seq++, p.marker, Bytes(p.payload.begin(), p.payload.begin() + len));
    out += Drain();

    // Random bit flips in the first bytes, where the headers are.
    for (int round = 0; round < 3; ++round)
        for (const Packet& p : clean) {
            Bytes b = p.payload;
            const size_t n = std::min<size_t>(b.size(), 16);
            for (int k = 0; k < 3 && n; ++k)
                b[rng() % n] ^= uint8_t(1u << (rng() % 8));
            Push(seq++, (rng() % 4) == 0 ? !p.marker : p.marker, b);
        }
    out += Drain();

    // The clean stream shuffled and with duplicates, sequence numbers as sent.
    std::vector<Packet> shuffled = clean;
    shuffled.insert(shuffled.end(), clean.begin(), clean.begin() + clean.size() / 2);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const Packet& p : shuffled)
        Push(uint16_t(seq + p.seq), p.marker, p.payload);
    seq = uint16_t(seq + clean.size() + 1);
    out += Drain();

    // Random payloads of random length, random markers, occasional jumps.
    for (int i = 0; i < 3000; ++i) {
        Bytes b(rng() % 64);
        for (auto& x : b)
            x = uint8_t(rng());
        if (rng() % 50 == 0)
            seq = uint16_t(seq + rng() % 1000);
        Push(seq++, rng() % 3 == 0, b);
    }
    out += Drain();
    EXPECT_LE(out, pushed);

    // Then the clean stream again: output resumes.
    for (const Packet& p : clean)
        Push(uint16_t(seq + p.seq), p.marker, p.payload);
    EXPECT_GE(Drain(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Depayloaders, Damage, ::testing::ValuesIn(kDepayloaders),
                         [](const ::testing::TestParamInfo<Depayloader>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
