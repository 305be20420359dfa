/*
 * Turns bytes into Base64 text with Poco's stream encoder.
 */
#include "gst/ai/oxujpegbase64.h"

#include <Poco/Base64Encoder.h>

#include <sstream>

std::string OxuJpegBase64(const uint8_t* data, size_t size)
{
    std::ostringstream text;
    Poco::Base64Encoder encoder(text, 0);
    encoder.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Flushes the last group; text read earlier could lack its end.
    encoder.close();
    return text.str();
}
