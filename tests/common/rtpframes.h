#pragma once
// Hand-made VP9 frames, AV1 OBUs and RTP packets for wire-level tests.

#include <gst/gst.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace oxutest {

using Bytes = std::vector<uint8_t>;

// A VP9 profile-0 key frame header of the given size, then filler up to `size` bytes.
GstBuffer* Vp9KeyFrame(unsigned width, unsigned height, size_t size);
// A VP9 profile-0 inter frame header, then filler up to `size` bytes.
GstBuffer* Vp9InterFrame(size_t size);

// One AV1 OBU: header byte (no extension), LEB128 size when `sized`, payload.
Bytes Obu(uint8_t type, const Bytes& payload, bool sized = true);
Bytes Leb128(uint64_t value);
Bytes Filler(size_t n, uint8_t seed = 1);
Bytes Cat(std::initializer_list<Bytes> parts);

GstBuffer* BufferOf(const Bytes& bytes);
Bytes BytesOf(GstBuffer* buffer);

// An RTP packet (payload type 96, timestamp `ts`) around `payload`.
GstBuffer* RtpPacket(uint16_t seq, bool marker, const Bytes& payload, uint32_t ts = 0);
// The payload and marker of an RTP packet.
Bytes RtpPayload(GstBuffer* packet);
bool RtpMarker(GstBuffer* packet);

} // namespace oxutest
