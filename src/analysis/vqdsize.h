#pragma once
// Size arithmetic of the library: 32-bit products that refuse to wrap, so a
// buffer is never allocated smaller than the image that will be written into it.

#include <cstdint>
#include <limits>

inline bool VqdMul32(uint32_t a, uint32_t b, uint32_t& out)
{
    const uint64_t p = uint64_t(a) * b;
    if (p > std::numeric_limits<uint32_t>::max())
        return false;
    out = uint32_t(p);
    return true;
}

inline bool VqdAlignUp32(uint32_t value, uint32_t align, uint32_t& out)
{
    const uint64_t p = (uint64_t(value) + align - 1) / align * align;
    if (p > std::numeric_limits<uint32_t>::max())
        return false;
    out = uint32_t(p);
    return true;
}
