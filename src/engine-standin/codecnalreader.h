#pragma once
// NAL-unit reader of the engine library's codec parsers: walks Annex B data
// (units behind 00 00 01 or 00 00 00 01 start codes) one unit at a time.

namespace CodecParser {

class CodecNalReader {
public:
    // Reading begins at byte `offset` of `data`; with `keep_start_code` every
    // unit is handed out together with its start code.
    CodecNalReader(const unsigned char* data, int size, int offset, bool keep_start_code);

    // The next non-empty unit, trailing zero bytes left out; false when none is left.
    bool read(const unsigned char*& nal, int& size);

private:
    const unsigned char* data_;
    int size_;
    int pos_;
    bool keep_start_code_;
};

} // namespace CodecParser
