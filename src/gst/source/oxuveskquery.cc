/*
 * Builds the server query from the element's properties and makes a printable copy of a query with
 * its token and session values cut out. Token "a b" with h265 false and nothing else set gives
 * token=a%20b&hevc=false&profile=main.
 */
#include "gst/source/oxuveskquery.h"

#include <cctype>

std::string OxuPercentEncode(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // Unsigned, because std::isalnum and the kHex index need non-negative values; byte E9 becomes
    // %E9.
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::string OxuVeskBuildQuery(const OxuVeskQueryParams& p)
{
    if (p.pburl)
        return p.pburl;
    std::string q = "token=" + OxuPercentEncode(p.token ? p.token : "");
    q += p.h265 ? "&hevc=true" : "&hevc=false";
    q += "&profile=" + OxuPercentEncode(p.profile ? p.profile : "main");
    if (p.session)
        q += "&session=" + OxuPercentEncode(p.session);
    return q;
}

std::string OxuVeskQueueName(const std::string& query)
{
    std::string out = query;
    for (const char* key : {"token=", "session="}) {
        const size_t klen = std::char_traits<char>::length(key);
        for (size_t pos = 0; (pos = out.find(key, pos)) != std::string::npos;) {
            size_t value = pos + klen;
            size_t end = out.find('&', value);
            out.erase(value, (end == std::string::npos ? out.size() : end) - value);
            // The key stays and the search resumes behind it: token=abc&hevc=true becomes
            // token=&hevc=true.
            pos = value;
        }
    }
    return out;
}
