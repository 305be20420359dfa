#pragma once
// The dominant colour of a region: every sampled pixel votes for the nearest
// reference colour of the model, and the colour with most votes wins, with its
// share of the votes as confidence. The model is an OpenCV FileStorage file:
//   <opencv_storage><model>dominant-colour</model>
//   <palette type_id="opencv-matrix"><rows>N</rows><cols>3</cols><dt>u</dt>
//   <data>B G R ...</data></palette></opencv_storage>
// with one row per label of the model-proc, in label order.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class GvaColourClassifier {
public:
    // At most this many samples a side, whatever the region's size.
    static constexpr int kSamplesPerSide = 64;

    struct Result {
        int labelId;
        double confidence;
    };

    // False with the reason when the model file's text is not such a model with `labels` rows.
    bool Load(const std::string& text, size_t labels, std::string* error);
    // The region must lie inside the frame and be at least one pixel large.
    Result Classify(const uint8_t* bgrx, int stride, int x, int y, int w, int h) const;

private:
    std::vector<std::array<int, 3>> palette_; // B, G, R
};
