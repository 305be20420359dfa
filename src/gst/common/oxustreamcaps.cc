#include "gst/common/oxustreamcaps.h"

#include <cctype>

namespace {

// "high-4:4:4" as "High 4:4:4", "main-10" as "Main 10".
std::string ProfileName(const char* profile)
{
    std::string name;
    bool wordStart = true;
    for (const char* p = profile; *p; p++) {
        char c = *p == '-' ? ' ' : *p;
        name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        wordStart = c == ' ';
    }
    return name;
}

} // namespace

std::string OxuCapsText(const GstCaps* caps)
{
    GstCaps* shown = gst_caps_copy(caps);
    for (guint i = 0; i < gst_caps_get_size(shown); i++) {
        gst_structure_filter_and_map_in_place(
            gst_caps_get_structure(shown, i),
            [](GQuark, GValue* value, gpointer) -> gboolean { return G_VALUE_TYPE(value) != GST_TYPE_BUFFER; },
            nullptr);
    }
    gchar* text = gst_caps_to_string(shown);
    std::string out(text);
    g_free(text);
    gst_caps_unref(shown);
    return out;
}

std::string OxuStreamBeyond8Bit420(const GstCaps* caps)
{
    if (!caps || gst_caps_get_size(caps) == 0)
        return "";
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* chroma = gst_structure_get_string(s, "chroma-format");
    guint luma = 0, chromaDepth = 0;
    bool hasLuma = gst_structure_get_uint(s, "bit-depth-luma", &luma);
    bool hasChroma = gst_structure_get_uint(s, "bit-depth-chroma", &chromaDepth);
    bool beyond =
        (chroma && g_strcmp0(chroma, "4:2:0") != 0) || (hasLuma && luma != 8) || (hasChroma && chromaDepth != 8);
    if (!beyond)
        return "";

    const char* media = gst_structure_get_name(s);
    std::string text = g_str_equal(media, "video/x-h264")   ? "H.264"
                       : g_str_equal(media, "video/x-h265") ? "H.265"
                                                            : media;
    if (const char* profile = gst_structure_get_string(s, "profile"))
        text += " " + ProfileName(profile) + " profile";
    if (chroma)
        text += std::string(", ") + chroma + " chroma";
    if (hasLuma && (!hasChroma || chromaDepth == luma))
        text += ", " + std::to_string(luma) + "-bit";
    else if (hasLuma)
        text += ", " + std::to_string(luma) + "-bit luma and " + std::to_string(chromaDepth) + "-bit chroma";
    else if (hasChroma)
        text += ", " + std::to_string(chromaDepth) + "-bit chroma";
    return text;
}
