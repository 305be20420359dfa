#pragma once
// Levelled logger of the engine library.

enum OxuLogLevel : int {
    OXU_LOG_ERROR = 0,
    OXU_LOG_WARNING = 1,
    OXU_LOG_INFO = 2,
    OXU_LOG_DEBUG = 3,
};

namespace OxuUtility {
// Writes one printf-style line to standard output.
void Log(OxuLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
} // namespace OxuUtility
