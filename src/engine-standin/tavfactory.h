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
    // One thread per H.264/H.265 decoder. A machine of this engine serves many
    // cameras at once, so the streams, not one picture's slices, keep its cores
    // busy. Every engine decoder is fed by a live source and so threads by
    // slices only, and a camera's picture has few slices, often one: further
    // threads would wait and switch, and cost a stack each, without decoding
    // any faster.
    static constexpr int kDefaultDecoderThreads = 1;

    static int AcquireResource(__TavEngineType type);
    // Null when the kind is unknown or its element cannot be made.
    static TavGstElem* Create(__TavElemType kind, int resource);
    static void ReleaseResource(int resource);

    // Threads of the decoders created from now on; 0 lets each decoder take
    // one per core. For the few high-resolution, many-slice streams that one
    // thread cannot decode in real time.
    static void SetDecoderThreads(int threads);
    static int DecoderThreads();
};
