#pragma once
// Object detection with an OpenCV cascade. Objects are looked for from an
// eighth of the frame's height up (90 pixels in 720 rows), on a grey copy of
// the frame scaled down so that this smallest object spans 1.5 cascade windows:
// the cost stays small whatever the frame size. Boxes come back in frame pixels.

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
    static constexpr double kMinObjectShare = 1.0 / 8; // of the frame's height
    static constexpr double kMinWindows = 1.5;         // cascade windows in the smallest object

    // False with the reason when the model file's text is not a cascade OpenCV can load.
    bool Load(const std::string& text, std::string* error);
    std::vector<GvaDetection> Detect(const uint8_t* bgrx, int width, int height, int stride);

private:
    cv::CascadeClassifier cascade_;
    cv::Mat small_, grey_; // reused from frame to frame
};
