/*
 * Loads a cascade from model text, then runs it on one BGRx frame at a time. Load must have
 * succeeded before Detect, which sizes its search by the cascade's own window. Detect shrinks the
 * frame, greys it, equalises its contrast and divides the hits by the same scale to return to
 * frame pixels.
 */
#include "dlstreamer-standin/cascadedetector.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "dlstreamer-standin/modelstorage.h"

namespace {
constexpr double kScaleFactor = 1.2;
constexpr int kMinNeighbours = 3;
} // namespace

bool GvaCascadeDetector::Load(const std::string& text, std::string* error)
{
    cv::FileStorage fs;
    if (!GvaOpenModelStorage(text, &fs, error))
        return false;
    try {
        if (cascade_.read(fs.getFirstTopLevelNode()) && !cascade_.empty())
            return true;
        *error = "not a cascade OpenCV can load";
    } catch (const cv::Exception& e) {
        *error = e.what();
    }
    return false;
}

std::vector<GvaDetection> GvaCascadeDetector::Detect(const uint8_t* bgrx, int width, int height, int stride)
{
    // Borrows the caller's pixels without copying; the const_cast relies on the frame only being
    // read here.
    const cv::Mat frame(height, width, CV_8UC4, const_cast<uint8_t*>(bgrx), size_t(stride));
    const cv::Size window = cascade_.getOriginalWindowSize();
    const double minObject = kMinObjectShare * height;
    // With a 24-row window and 720 rows, minObject is 90 and the scale 36 / 90 = 0.4, so 288 rows
    // are searched. The cap of 1.0 keeps small frames from being enlarged.
    const double scale = std::min(1.0, kMinWindows * window.height / minObject);
    const cv::Size minSize(int(window.width * kMinWindows), int(window.height * kMinWindows));
    const cv::Size scaled(int(width * scale + 0.5), int(height * scale + 0.5));
    // A frame whose scaled copy holds no smallest object (a strip of 1 x 720,
    // say) has nothing to find, and its copy could be empty.
    if (scaled.width < minSize.width || scaled.height < minSize.height)
        return {};
    if (scale < 1.0) {
        cv::resize(frame, small_, cv::Size(), scale, scale, cv::INTER_AREA);
        cv::cvtColor(small_, grey_, cv::COLOR_BGRA2GRAY);
    } else {
        cv::cvtColor(frame, grey_, cv::COLOR_BGRA2GRAY);
    }
    cv::equalizeHist(grey_, grey_);

    std::vector<cv::Rect> boxes;
    std::vector<int> hits;
    cascade_.detectMultiScale(grey_, boxes, hits, kScaleFactor, kMinNeighbours, 0, minSize);

    std::vector<GvaDetection> found;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const cv::Rect& b = boxes[i];
        const int x = std::clamp(int(b.x / scale + 0.5), 0, width - 1);
        const int y = std::clamp(int(b.y / scale + 0.5), 0, height - 1);
        // x is at most width - 1, so this upper bound is at least 1 and rounding cannot push the
        // box out of the frame.
        const int w = std::clamp(int(b.width / scale + 0.5), 1, width - x);
        const int h = std::clamp(int(b.height / scale + 0.5), 1, height - y);
        // Nine merged hits give 9 / (9 + 3) = 0.75.
        const double n = std::max(hits[i], 1);
        found.push_back({x, y, w, h, n / (n + kMinNeighbours)});
    }
    return found;
}
