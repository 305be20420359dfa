// Each payloader and depayloader pair between two real processes over UDP on 127.0.0.1: this
// program receives, and runs itself again in a child (RtpSender.Send) to send. The receiver binds
// port 0 and hands the kernel's choice to the sender, so parallel runs never share a port.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "gst/rtp/gstrtpav1depay.h"
#include "gst/rtp/gstrtpav1pay.h"
#include "tests/common/childprocess.h"
#include "tests/common/rtpclip.h"
#include "tests/common/waituntil.h"

using namespace std::chrono_literals;

namespace {

constexpr char kPortVar[] = "OXUTEST_RTP_PORT";
constexpr char kSendVar[] = "OXUTEST_RTP_SEND"; // the sender's pipeline up to its payloader
constexpr GstClockTime kPlayTimeout = 60 * GST_SECOND;

void RegisterObuPair()
{
    ASSERT_TRUE(gst_element_register_rtpav1pay(nullptr));
    ASSERT_TRUE(gst_element_register_rtpav1depay(nullptr));
}

GstPadProbeReturn CountBuffers(GstPad*, GstPadProbeInfo* info, gpointer data)
{
    auto* n = static_cast<std::atomic<int>*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
        *n += int(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
    else
        *n += 1;
    return GST_PAD_PROBE_OK;
}

void Count(GstElement* pipeline, const char* name, const char* pad, std::atomic<int>* n)
{
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    ASSERT_NE(nullptr, e) << name;
    GstPad* p = gst_element_get_static_pad(e, pad);
    gst_pad_add_probe(p, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), CountBuffers, n,
                      nullptr);
    gst_object_unref(p);
    gst_object_unref(e);
}

// The first EOS or error on the bus within the bound; the error text, empty on EOS.
std::string WaitForEnd(GstElement* pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg =
        gst_bus_timed_pop_filtered(bus, kPlayTimeout, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    if (!msg)
        return "no EOS in time";
    std::string error;
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(msg, &err, nullptr);
        error = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg))) + ": " + (err ? err->message : "error");
        g_clear_error(&err);
    }
    gst_message_unref(msg);
    return error;
}

// Run only as the child: sends the clip, then prints what it sent.
TEST(RtpSender, Send)
{
    const char* port = std::getenv(kPortVar);
    const char* send = std::getenv(kSendVar);
    if (!port || !send)
        GTEST_SKIP() << "run by the tests below in a child process";
    RegisterObuPair();
    const std::string desc = std::string(send) + " ! udpsink name=net host=127.0.0.1 port=" + port;
    GError* err = nullptr;
    GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
    ASSERT_NE(nullptr, pipeline) << (err ? err->message : desc);
    std::atomic<int> frames{0}, packets{0};
    Count(pipeline, "enc", "src", &frames);
    Count(pipeline, "net", "sink", &packets);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    const std::string error = WaitForEnd(pipeline);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    ASSERT_EQ("", error);
    std::printf("sent %d frames in %d packets\n", frames.load(), packets.load());
    std::fflush(stdout);
}

struct Pair {
    const char* what;
    const char* encoder;
    const char* pay;
    const char* encoding_name;
    const char* receive; // depayloader up to the decoder
};

class RtpAcrossProcesses : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterObuPair(); }
};

TEST_F(RtpAcrossProcesses, EveryFrameDecodes)
{
    const std::string av1_obu = "rtpav1depay ! av1parse ! video/x-av1,alignment=tu ! av1dec";
    const Pair pairs[] = {
        {"oxurtpvp9pay to oxurtpvp9depay", oxutest::kVp9Encoder, "oxurtpvp9pay mtu=600", "VP9",
         "oxurtpvp9depay ! vp9dec"},
        {"rtpvp9pay to oxurtpvp9depay", oxutest::kVp9Encoder, "rtpvp9pay mtu=600", "VP9", "oxurtpvp9depay ! vp9dec"},
        {"oxurtpvp9pay to rtpvp9depay", oxutest::kVp9Encoder, "oxurtpvp9pay mtu=600", "VP9", "rtpvp9depay ! vp9dec"},
        {"oxurtpav1pay to oxurtpav1depay", oxutest::kAv1Encoder, "oxurtpav1pay mtu=600", "AV1",
         "oxurtpav1depay ! av1dec"},
        {"rtpav1pay, one OBU a packet", oxutest::kAv1Encoder, "rtpav1pay aggregate-mode=none mtu=600", "AV1",
         av1_obu.c_str()},
        {"rtpav1pay, a temporal unit a packet", oxutest::kAv1Encoder, "rtpav1pay aggregate-mode=tu mtu=600", "AV1",
         av1_obu.c_str()},
    };
    for (const Pair& c : pairs) {
        SCOPED_TRACE(c.what);
        const std::string receive = std::string("udpsrc name=net address=127.0.0.1 port=0 caps=\"application/x-rtp,"
                                                "media=video,clock-rate=90000,encoding-name=") +
                                    c.encoding_name + ",payload=96\" ! rtpjitterbuffer latency=200 ! " + c.receive +
                                    " name=dec ! fakesink sync=false";
        GError* err = nullptr;
        GstElement* pipeline = gst_parse_launch(receive.c_str(), &err);
        ASSERT_NE(nullptr, pipeline) << (err ? err->message : receive);
        std::atomic<int> received{0}, decoded{0};
        Count(pipeline, "net", "src", &received);
        Count(pipeline, "dec", "src", &decoded);
        // The socket is bound on the way to READY, so the port is known once this returns.
        ASSERT_NE(GST_STATE_CHANGE_FAILURE, gst_element_set_state(pipeline, GST_STATE_PLAYING));
        GstElement* net = gst_bin_get_by_name(GST_BIN(pipeline), "net");
        int port = 0;
        g_object_get(net, "port", &port, nullptr);
        gst_object_unref(net);
        ASSERT_GT(port, 0);

        // A live source, as a camera sends: the packets leave at the frame rate.
        const std::string send = std::string("videotestsrc is-live=true num-buffers=30 pattern=ball ! "
                                             "video/x-raw,format=I420,width=320,height=180,framerate=30/1 ! ") +
                                 c.encoder + " name=enc ! " + c.pay;
        oxutest::ChildProcess sender("RtpSender.Send", {{kPortVar, std::to_string(port)}, {kSendVar, send}});
        const std::optional<int> status = sender.WaitForExit(60s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << sender.Output();
        int frames = 0, packets = 0;
        const size_t at = sender.Output().find("sent ");
        ASSERT_NE(std::string::npos, at) << sender.Output();
        ASSERT_EQ(2, std::sscanf(sender.Output().c_str() + at, "sent %d frames in %d packets", &frames, &packets));
        ASSERT_EQ(30, frames);
        EXPECT_GT(packets, frames) << "key frames should need several packets";

        // Nothing is lost on loopback; once every packet is in, EOS drains the jitter buffer and
        // the parser, which holds a temporal unit until it sees the next one begin.
        EXPECT_TRUE(oxutest::WaitUntil([&] { return received.load() >= packets; }, 20000))
            << received.load() << " of " << packets << " packets arrived";
        gst_element_send_event(pipeline, gst_event_new_eos());
        EXPECT_EQ("", WaitForEnd(pipeline));
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        EXPECT_EQ(packets, received.load());
        EXPECT_EQ(frames, decoded.load());
    }
}

} // namespace
