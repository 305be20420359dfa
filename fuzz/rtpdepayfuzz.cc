// libFuzzer target for one depayloader's packet handling (OXU_FUZZ_ELEMENT).
// Input: one byte that says where every packet is cut into two memories, as
// payloaders build packets (0: one memory; n: after the RTP header and n - 1
// payload bytes), then records of {flags, length, payload}; flags bit 0 is the
// RTP marker, bits 1-7 advance the sequence number (0 repeats it, large values
// jump).
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gst/rtp/gstrtpav1depay.h"

extern "C" void gst_plugin_oxu_register(void);

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Only the plug-in under test: no scan of the system's plug-ins.
    g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
    g_setenv("GST_PLUGIN_PATH_1_0", "", TRUE);
    g_setenv("GST_REGISTRY_1_0", "/dev/null", TRUE);
    gst_registry_fork_set_enabled(FALSE);
    gst_init(nullptr, nullptr);
    gst_plugin_oxu_register();
    // Not registered by the plug-in entry.
    gst_element_register_rtpav1depay(nullptr);
    // The AV1 depayloader prints a line per packet.
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    GstHarness* h = gst_harness_new(OXU_FUZZ_ELEMENT);
    gst_harness_set_src_caps_str(h, "application/x-rtp, media=(string)video, clock-rate=(int)90000, "
                                    "encoding-name=(string)" OXU_FUZZ_ENCODING);
    if (size == 0)
        return 0;
    const uint8_t cut = data[0];
    guint16 seq = 0;
    guint32 ts = 0;
    size_t i = 1;
    while (i + 2 <= size) {
        const uint8_t flags = data[i];
        const size_t len = std::min<size_t>(data[i + 1], size - i - 2);
        i += 2;
        GstBuffer* packet = gst_rtp_buffer_new_allocate(guint(len), 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp);
        gst_rtp_buffer_set_payload_type(&rtp, 96);
        seq = guint16(seq + (flags >> 1));
        gst_rtp_buffer_set_seq(&rtp, seq);
        gst_rtp_buffer_set_marker(&rtp, flags & 1);
        gst_rtp_buffer_set_timestamp(&rtp, ts);
        if (flags & 1)
            ts += 3000;
        if (len)
            memcpy(gst_rtp_buffer_get_payload(&rtp), data + i, len);
        gst_rtp_buffer_unmap(&rtp);
        i += len;
        const gsize at = 12 + cut - 1;
        if (cut && at < gst_buffer_get_size(packet)) {
            GstBuffer* parts = gst_buffer_copy_region(packet, GST_BUFFER_COPY_MEMORY, 0, at);
            gst_buffer_copy_into(parts, packet, GST_BUFFER_COPY_MEMORY, at, gst_buffer_get_size(packet) - at);
            gst_buffer_unref(packet);
            packet = parts;
        }
        gst_harness_push(h, packet);
        while (GstBuffer* out = gst_harness_try_pull(h))
            gst_buffer_unref(out);
    }
    gst_harness_teardown(h);
    return 0;
}
