#pragma once
// The Base64 text of an "ai" event's picture.

#include <cstddef>
#include <cstdint>
#include <string>

// Standard alphabet, "=" padding, CR LF after every 72 characters but never
// after a final padded group.
std::string OxuJpegBase64(const uint8_t* data, size_t size);
