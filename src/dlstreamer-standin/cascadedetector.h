#pragma once
// Object detection with an OpenCV cascade, on a grey copy of the frame scaled
// down to at most kDetectHeight rows; boxes come back in frame pixels.

#include <opencv2/objdetect.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct GvaDetection {
    int x, y, w, h;
    double confidence; // grows with the raw hits merged into the box, in (0, 1)
};

class GvaCascadeDetector {
public:
    static constexpr int kDetectHeight = 360;

    // False with the reason when the file is not a cascade OpenCV can load.
    bool Load(const std::string& path, std::string* error);
    std::vector<GvaDetection> Detect(const uint8_t* bgrx, int width, int height, int stride);

private:
    cv::CascadeClassifier cascade_;
    cv::Mat small_, grey_; // reused from frame to frame
};
