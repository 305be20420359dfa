#pragma once
// Engine resources and engine elements (decoders, display sink).

class TavGstElem;

enum __TavEngineType : int {
    TAV_ENGINE_DEFAULT = 1,
    TAV_ENGINE_DISPLAY = 5,
};

enum __TavElemType : int {
    TAV_ELEM_H264_DECODER = 1,
    TAV_ELEM_H265_DECODER = 4,
    TAV_ELEM_DISPLAY_SINK = 9,
};

class TavFactory {
public:
    static int AcquireResource(__TavEngineType type);
    // Null when the kind is unknown or its element cannot be made.
    static TavGstElem* Create(__TavElemType kind, int resource);
    static void ReleaseResource(int resource);
};
