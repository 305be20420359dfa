#pragma once
// Records and result codes of the Vqd image library.
//
// The library does integer arithmetic only, allocates nothing behind the caller's
// back, and reports every outcome as a returned code: it never logs, throws or locks.

#include <cstdint>

// Every library function stays visible to code that loads the plug-in.
#define VQD_API __attribute__((visibility("default")))

// Result of the first-generation functions.
enum VqdErrorInter : uint32_t {
    VQD_INTER_OK = 0,
    VQD_INTER_FAIL = 1, // any bad argument or size mismatch
};

// Result of the second-generation functions and of the detectors.
enum VqdError : uint32_t {
    VQD_OK = 0,
    VQD_ERR_NO_MEMORY = 1,
    VQD_ERR_INVALID_ARG = 2,
    VQD_ERR_SUBSTEP = 3,
    VQD_ERR_NOT_INITIALIZED = 4,
};

// 8-bit samples; sample c of pixel (x, y) is data[y * stride + x * channels + c].
struct VqdByteImage {
    uint32_t width;
    uint32_t height;
    uint32_t stride; // bytes between row starts
    uint32_t channels;
    void* owner; // the record itself when it owns data
    uint8_t* data;
};

// Signed 32-bit samples; stride counts elements.
struct VqdIntImage {
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t channels;
    void* owner;
    int32_t* data;
};

// Level i is (level-0 width >> i) by (level-0 height >> i).
struct VqdBytePyramid {
    uint32_t levels;
    void* owner; // the pyramid when it owns level 0, null when level 0 is lent
    VqdByteImage** images;
};

// Rows [top, bottom) and columns [left, right).
struct VqdIntRect {
    uint32_t top;
    uint32_t left;
    uint32_t bottom;
    uint32_t right;
};

struct VqdPoint2D {
    int32_t y;
    int32_t x;
    int64_t value;
};

struct VqdPoint2D2 {
    int32_t y;
    int32_t x;
    int32_t value; // Harris response or census code
};
