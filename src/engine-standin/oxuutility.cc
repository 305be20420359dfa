#include "engine-standin/oxuutility.h"

#include <glib.h>
#include <cstdarg>
#include <cstdio>

void OxuUtility::Log(OxuLogLevel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    gchar* line = g_strdup_vprintf(format, args);
    va_end(args);
    // One write per line, so lines of concurrent callers never interleave.
    std::fprintf(stdout, "%s\n", line);
    std::fflush(stdout);
    g_free(line);
}
