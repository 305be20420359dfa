#pragma once
// What the target-detection tests share: a 1280x720 clip of a drawn face that
// moves across the picture and then leaves it, and the "ai" events a
// BusClient collected, with their detection texts read.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/busclient.h"
#include "tests/common/encodedclip.h"

namespace oxutest {

// The face moves from left to right at mid height for `faceFrames` frames;
// the frames after those show the background only. 25 frames a second.
struct FaceMotion {
    int frames = 200;
    int faceFrames = 150;
    int height = 200; // face height in pixels
    double fromX = 320, toX = 960, y = 360;

    bool HasFace(double frame) const { return frame < faceFrames; }
    // Centre of the face at a (fractional) frame index.
    double X(double frame) const { return fromX + (toX - fromX) * frame / (faceFrames - 1); }
};

// The motion encoded as H.264 (empty when the encoder fails).
EncodedClip FaceClip(const FaceMotion& motion);

struct AiObject {
    std::string label;
    double confidence = 0;
    int x = 0, y = 0, w = 0, h = 0; // pixels
};

struct AiEvent {
    std::string json; // strMsg
    std::string jpg;  // strJpg
    bool parsed = false;
    int width = 0, height = 0; // "resolution"
    gint64 timestamp = -1;     // ns, -1 when absent
    std::vector<AiObject> objects;
};

// The OxuAiEvent signals of type "ai" collected so far, in order.
std::vector<AiEvent> AiEvents(const BusClient& client);

// Decodes the Base64 text and then the JPEG with jpegdec; false when either
// fails. With `luma`, also the picture's grey levels, row after row.
bool DecodeJpeg(const std::string& base64, int& width, int& height, std::vector<uint8_t>* luma = nullptr);

} // namespace oxutest
