#pragma once
// Test media made with GStreamer's own encoders: MP4 files for the MP4 source
// and raw encoded frames for the parsers. Every run is bounded in time.

#include <cstdint>
#include <string>
#include <vector>

namespace oxutest {

enum class Mp4Video { None, H264, H265 };

struct Mp4Spec {
    Mp4Video video = Mp4Video::H264;
    // "stream-format" in the file: "avc" or "avc3" for H.264, "hvc1" or "hev1" for H.265.
    std::string format = "avc";
    int frames = 10;
    int width = 160;
    int height = 120;
    int fps = 25;
    bool audio = false; // an AAC track beside the video (or alone)
};

// Writes the clip to `path` (videotestsrc ! encoder ! parser ! mp4mux); false on failure.
bool MakeMp4(const Mp4Spec& spec, const std::string& path);

// Every buffer that `launch` (a pipeline description without its sink) produces.
std::vector<std::vector<uint8_t>> EncodeFrames(const std::string& launch);

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace oxutest
