#pragma once
// The one reader of model files (the model and its model-proc): only a
// regular file, opened so that a FIFO or a device cannot block the opening
// thread (O_NONBLOCK, then fstat), refused above a size limit, and read in
// chunks against a deadline, so that a slow disk delays a start by one chunk
// at most past it.

#include <chrono>
#include <cstddef>
#include <string>

// No real model-proc file comes near this.
constexpr size_t kGvaModelProcLimit = size_t(1) << 20;
// The largest OpenCV cascade is under 3 MB.
constexpr size_t kGvaModelLimit = size_t(16) << 20;
constexpr std::chrono::milliseconds kGvaReadDeadline{5000};

struct GvaModelFile {
    bool ok = false;
    bool missing = false; // no such file, rather than one that cannot be used
    std::string why;      // when not ok
    std::string contents; // when ok
};

GvaModelFile GvaReadModelFile(const std::string& path, size_t limit,
                              std::chrono::milliseconds deadline = kGvaReadDeadline);
