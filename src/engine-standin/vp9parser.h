#pragma once
// VP9 frame-header parser of the engine library's codec parsers.

struct Vp9Parser;

struct Vp9FrameHeader {
    unsigned int frame_type; // 0 = key frame
    unsigned int width;
    unsigned int height;
};

Vp9Parser* vp9_parser_new();
// 0 when the uncompressed header of the frame at `data` parsed into `header`.
int vp9_parse_frame_header(Vp9Parser* parser, Vp9FrameHeader* header, const unsigned char* data, int size);
void vp9_parser_free(Vp9Parser* parser);
