/*
 * Wraps GStreamer's VP9 parser behind an opaque handle, so that callers see three plain functions
 * and no GStreamer type.
 */
#include "engine-standin/vp9parser.h"

#include <gst/codecparsers/gstvp9parser.h>

struct Vp9Parser {
    GstVp9Parser* parser;
};

Vp9Parser* vp9_parser_new()
{
    return new Vp9Parser{gst_vp9_parser_new()};
}

int vp9_parse_frame_header(Vp9Parser* parser, Vp9FrameHeader* header, const unsigned char* data, int size)
{
    // Unusable arguments give -1; a frame the parser rejects gives the parser's own result number,
    // and `header` is written only on success.
    if (!parser || !parser->parser || !header || !data || size <= 0)
        return -1;
    GstVp9FrameHdr frame;
    const GstVp9ParserResult result =
        gst_vp9_parser_parse_frame_header(parser->parser, &frame, data, static_cast<gsize>(size));
    if (result != GST_VP9_PARSER_OK)
        return static_cast<int>(result);
    header->frame_type = frame.frame_type;
    header->width = frame.width;
    header->height = frame.height;
    return 0;
}

void vp9_parser_free(Vp9Parser* parser)
{
    if (!parser)
        return;
    if (parser->parser)
        gst_vp9_parser_free(parser->parser);
    delete parser;
}
