/*
 * Measures nesting in one pass over the text, with a counter instead of recursion, so the check
 * itself uses constant stack. The JSON scan counts brackets, the XML scan counts tags, and both
 * stop at the first level past the limit. Neither validates the text; that is left to the parser.
 */
#include "dlstreamer-standin/gvanesting.h"

#include <cstring>

namespace {

bool XmlNestedWithin(const std::string& text, int limit)
{
    int depth = 0;
    size_t i = 0;
    // Comments, declarations and processing instructions hold no elements.
    const auto skipPast = [&](const char* end) {
        const size_t at = text.find(end, i);
        i = at == std::string::npos ? text.size() : at + std::strlen(end);
    };
    // Each branch moves `i` past what it has handled, or to the end of the text when the closing
    // mark is missing, so the loop ends.
    while ((i = text.find('<', i)) != std::string::npos) {
        if (text.compare(i, 4, "<!--") == 0) {
            skipPast("-->");
        } else if (text.compare(i, 2, "<?") == 0) {
            skipPast("?>");
        } else if (text.compare(i, 2, "<!") == 0 || text.compare(i, 2, "</") == 0) {
            // Subtracts 1 for a closing tag and 0 for a declaration.
            depth -= text[i + 1] == '/';
            skipPast(">");
        } else {
            const size_t close = text.find('>', i);
            // An element closed in its own tag adds no level: <a><b/><c> reaches depth 2, not 3.
            const bool empty = close != std::string::npos && text[close - 1] == '/';
            if (!empty && ++depth > limit)
                return false;
            i = close == std::string::npos ? text.size() : close + 1;
        }
    }
    return true;
}

} // namespace

bool GvaJsonNestedWithin(const std::string& text, int limit)
{
    int depth = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            // The character after a backslash is skipped, so \" does not end the string and
            // brackets after it still do not count.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

bool GvaStorageNestedWithin(const std::string& text, int limit)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && text[first] == '<')
        return XmlNestedWithin(text, limit);
    return GvaJsonNestedWithin(text, limit);
}
