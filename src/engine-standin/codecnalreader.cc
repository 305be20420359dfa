#include "engine-standin/codecnalreader.h"

#include <cstring>

namespace CodecParser {

namespace {

// Offset of the first 00 00 01 at or after `from`, or `size` when there is none.
int FindStartCode(const unsigned char* data, int size, int from)
{
    int i = from + 2;
    while (i < size) {
        const void* hit = std::memchr(data + i, 1, static_cast<size_t>(size - i));
        if (!hit)
            return size;
        i = static_cast<int>(static_cast<const unsigned char*>(hit) - data);
        if (data[i - 1] == 0 && data[i - 2] == 0)
            return i - 2;
        ++i;
    }
    return size;
}

} // namespace

CodecNalReader::CodecNalReader(const unsigned char* data, int size, int offset, bool keep_start_code)
    : data_(data), size_(data && size > 0 ? size : 0), pos_(0), keep_start_code_(keep_start_code)
{
    if (offset > 0)
        pos_ = offset < size_ ? offset : size_;
}

bool CodecNalReader::read(const unsigned char*& nal, int& size)
{
    while (pos_ < size_) {
        const int from = pos_;
        const int code = FindStartCode(data_, size_, from);
        if (code >= size_) {
            pos_ = size_;
            return false;
        }
        const int begin = code + 3;
        const int next = FindStartCode(data_, size_, begin);
        int end = next;
        // The zeros before a start code are trailing_zero_8bits or the first
        // byte of a 4-byte code; a unit never ends in a zero byte.
        while (end > begin && data_[end - 1] == 0)
            --end;
        pos_ = next;
        if (end == begin)
            continue;
        int first = begin;
        if (keep_start_code_)
            first = code > from && data_[code - 1] == 0 ? code - 1 : code;
        nal = data_ + first;
        size = end - first;
        return true;
    }
    return false;
}

} // namespace CodecParser
