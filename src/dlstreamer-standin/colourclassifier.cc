/*
 * Reads a palette of reference colours from model text and names the one that dominates a region.
 * Load fills the palette and Classify only reads it, so a successful Load has to come first. The
 * winning row number doubles as the label id.
 */
#include "dlstreamer-standin/colourclassifier.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <climits>

#include "dlstreamer-standin/modelstorage.h"

bool GvaColourClassifier::Load(const std::string& text, size_t labels, std::string* error)
{
    // Cleared first, so a failed load leaves no colours of an earlier model behind.
    palette_.clear();
    cv::FileStorage fs;
    if (!GvaOpenModelStorage(text, &fs, error))
        return false;
    try {
        if (fs["model"].empty() || fs["model"].string() != "dominant-colour") {
            *error = "not a dominant-colour model (its \"model\" must be \"dominant-colour\")";
            return false;
        }
        cv::Mat palette;
        fs["palette"] >> palette;
        // The type check must precede the at<uint8_t> reads, which would misread other element
        // types. One row per label keeps each labelId a valid index into the caller's labels.
        if (palette.type() != CV_8UC1 || palette.cols != 3 || size_t(palette.rows) != labels) {
            *error =
                "\"palette\" must be a u8 matrix of 3 columns and one row per label (" + std::to_string(labels) + ")";
            return false;
        }
        for (int r = 0; r < palette.rows; ++r)
            palette_.push_back({palette.at<uint8_t>(r, 0), palette.at<uint8_t>(r, 1), palette.at<uint8_t>(r, 2)});
        return true;
    } catch (const cv::Exception& e) {
        *error = e.what();
    }
    return false;
}

GvaColourClassifier::Result GvaColourClassifier::Classify(const uint8_t* bgrx, int stride, int x, int y, int w,
                                                          int h) const
{
    std::vector<int> votes(palette_.size(), 0);
    // A region under 64 pixels wide divides to 0; the floor of 1 keeps the loops advancing.
    const int stepX = std::max(1, w / kSamplesPerSide), stepY = std::max(1, h / kSamplesPerSide);
    int samples = 0;
    for (int j = y; j < y + h; j += stepY) {
        const uint8_t* row = bgrx + size_t(j) * size_t(stride);
        for (int i = x; i < x + w; i += stepX) {
            const uint8_t* p = row + size_t(i) * 4;
            size_t best = 0;
            int bestDistance = INT_MAX;
            for (size_t c = 0; c < palette_.size(); ++c) {
                const int db = p[0] - palette_[c][0], dg = p[1] - palette_[c][1], dr = p[2] - palette_[c][2];
                const int d = db * db + dg * dg + dr * dr;
                // Squared distance orders colours as the true distance would and peaks at 3 * 255
                // * 255 = 195075, well within int. On a tie the earlier row stays.
                if (d < bestDistance) {
                    bestDistance = d;
                    best = c;
                }
            }
            ++votes[best];
            ++samples;
        }
    }
    // max_element returns the first maximum, so equal votes go to the lower label id.
    const auto top = std::max_element(votes.begin(), votes.end());
    return {int(top - votes.begin()), double(*top) / samples};
}
