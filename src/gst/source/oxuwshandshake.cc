/*
 * Builds the client's upgrade request and judges the server's answer, working on strings alone and
 * keeping no state between calls. The check goes from the status line to the field lines and only
 * then to single headers, so the header lookups run on a head that has passed the line checks. The
 * key given to the check must be the one placed in the request, since the expected accept value is
 * derived from it.
 */
#include "gst/source/oxuwshandshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

bool EqualsNoCase(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

std::string Trim(const std::string& text)
{
    const size_t b = text.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(" \t") + 1 - b);
}

// True when the comma-separated list `value` holds `token` (case-insensitive).
bool ListHasToken(const std::string& value, const char* token)
{
    for (size_t pos = 0;;) {
        const size_t end = value.find(',', pos);
        // Whole elements are compared: "keep-alive, Upgrade" gives "keep-alive", then " Upgrade",
        // which is trimmed and matches, while "Upgrade2" would not.
        if (EqualsNoCase(Trim(value.substr(pos, end == std::string::npos ? end : end - pos)), token))
            return true;
        if (end == std::string::npos)
            return false;
        pos = end + 1;
    }
}

// Status code of "HTTP/d.d NNN ...", or -1.
int StatusCode(const std::string& head)
{
    // Nine bytes stand before the code. The size test asks for 13, so that head[12], the byte
    // after the three digits, can be read below.
    constexpr size_t kCode = std::char_traits<char>::length("HTTP/1.1 ");
    if (head.size() < kCode + 4 || head.compare(0, 5, "HTTP/") != 0 ||
        !std::isdigit(static_cast<unsigned char>(head[5])) || head[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(head[7])) || head[8] != ' ')
        return -1;
    int code = 0;
    for (size_t i = kCode; i < kCode + 3; i++) {
        if (!std::isdigit(static_cast<unsigned char>(head[i])))
            return -1;
        code = code * 10 + (head[i] - '0');
    }
    // A fourth digit, as in "HTTP/1.1 1011", is refused here; '\r' admits a status line that ends
    // right after the code.
    const char after = head[kCode + 3];
    return after == ' ' || after == '\r' ? code : -1;
}

// RFC 9110 5.6.2.
bool IsTokenChar(unsigned char c)
{
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// RFC 9110 5.5: visible bytes, obs-text, blanks; no other control byte.
bool IsFieldValueText(const std::string& text)
{
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

// Checks the lines of a head as RFC 9112 section 5 reads them: every field
// line "name: value", a token as name with no blank before the colon, no
// folded line, no control byte; false with `reason` set.
bool FieldLinesAreSound(const std::string& head, std::string& reason)
{
    size_t pos = head.find("\r\n");
    if (pos == std::string::npos) {
        reason = "the answer has no end of line";
        return false;
    }
    if (!IsFieldValueText(head.substr(0, pos))) {
        reason = "the status line holds a control character";
        return false;
    }
    for (pos += 2; pos < head.size();) {
        const size_t end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line[0] == ' ' || line[0] == '\t') {
            reason = "the answer has a folded header line";
            return false;
        }
        const size_t colon = line.find(':');
        size_t n = 0;
        // n stops at the first byte that cannot be part of a name, so it must land on the colon:
        // "Upgrade: x" gives 7 for both, "Upgrade : x" gives n = 7 and colon = 8. In the second
        // case only blanks lie between, which selects the more exact reason.
        while (n < line.size() && IsTokenChar(static_cast<unsigned char>(line[n])))
            n++;
        if (colon == std::string::npos || n != colon || colon == 0) {
            const bool blank = n > 0 && colon != std::string::npos && line.find_first_not_of(" \t", n) == colon;
            reason =
                blank ? "the answer has a blank before a header's colon" : "the answer has a malformed header line";
            return false;
        }
        if (!IsFieldValueText(line.substr(colon + 1))) {
            reason = "the answer's " + line.substr(0, colon) + " holds a control character";
            return false;
        }
    }
    return true;
}

// True when the list `value` (RFC 9110 5.6.1) has an element that is not empty.
bool ListHasElement(const std::string& value)
{
    return value.find_first_not_of(" \t,") != std::string::npos;
}

} // namespace

std::string OxuWsFreshKey()
{
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1)
        return std::string();
    // 16 bytes make 24 Base64 characters, and EVP_EncodeBlock adds a NUL, hence 25.
    unsigned char b64[25];
    EVP_EncodeBlock(b64, nonce, sizeof(nonce));
    return std::string(reinterpret_cast<char*>(b64), 24);
}

std::string OxuWsAcceptKey(const std::string& key)
{
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    // The 20 digest bytes become 4 * (22 / 3) = 28 characters, plus the NUL.
    unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string OxuHttpHeaderValue(const std::string& head, const char* name)
{
    const size_t nlen = std::strlen(name);
    std::string joined;
    bool found = false;
    // Starting at the first line break skips the status line. Each step then moves to the break
    // that ends the current line, which is also the one before the next.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
        const size_t line = pos + 2;
        const size_t end = head.find("\r\n", line);
        if (end == line)
            break; // the blank line ends the head
        // The length test comes first, so that head[line + nlen] lies within this line. The colon
        // must follow directly, so asking for "Upgrade" does not match "Upgrade-Other: 1".
        if (end == std::string::npos || end - line <= nlen || head[line + nlen] != ':' ||
            strncasecmp(head.c_str() + line, name, nlen) != 0)
            continue;
        // A repeated field is one field, its values joined with commas (RFC 9110 5.3).
        joined += (found ? ", " : "") + Trim(head.substr(line + nlen + 1, end - line - nlen - 1));
        // The flag, and not a non-empty `joined`, decides on the separator, so an empty first
        // value keeps its place: "" and "a" give ", a".
        found = true;
    }
    return joined;
}

bool OxuHasControlChar(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string OxuWsHostField(const std::string& host, int port, bool tls)
{
    return port == (tls ? 443 : 80) ? host : host + ":" + std::to_string(port);
}

std::string OxuWsUpgradeRequest(const std::string& path, const std::string& host, const std::string& key,
                                const std::string& extra_headers)
{
    if (OxuHasControlChar(path) || OxuHasControlChar(host))
        return std::string();
    std::string r = "GET " + path + " HTTP/1.1\r\n";
    if (!host.empty())
        r += "Host: " + host + "\r\n";
    // key and extra_headers are copied as they come. The last "\r\n" forms the blank line only if
    // extra_headers is empty or ends with a line break of its own.
    r += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
         "\r\nSec-WebSocket-Version: 13\r\n" + extra_headers + "\r\n";
    return r;
}

bool OxuWsCheckUpgradeAnswer(const std::string& head, const std::string& key, std::string& reason)
{
    const int status = StatusCode(head);
    if (status < 0) {
        reason = "the answer is not HTTP";
        return false;
    }
    // StatusCode has shown that the head has at least 13 bytes, so the first 8 are a complete
    // version such as "HTTP/1.0".
    if (head.compare(0, 9, "HTTP/1.1 ") != 0) {
        reason = "the server answered in " + head.substr(0, 8) + "; only HTTP/1.1 upgrades a connection";
        return false;
    }
    if (!FieldLinesAreSound(head, reason))
        return false;
    if (status != 101) {
        reason = "the server answered HTTP status " + std::to_string(status) + " instead of 101";
        return false;
    }
    if (!EqualsNoCase(OxuHttpHeaderValue(head, "Upgrade"), "websocket")) {
        reason = "the answer has no \"Upgrade: websocket\"";
        return false;
    }
    // Connection is searched as a list, whereas Upgrade above must be one value: two Upgrade lines
    // would join to "websocket, websocket" and fail.
    if (!ListHasToken(OxuHttpHeaderValue(head, "Connection"), "Upgrade")) {
        reason = "the answer has no \"Connection: Upgrade\"";
        return false;
    }
    const std::string accept = OxuHttpHeaderValue(head, "Sec-WebSocket-Accept");
    if (accept.empty()) {
        reason = "the answer has no Sec-WebSocket-Accept";
        return false;
    }
    // Compared with case, unlike the headers above, because Base64 is case-sensitive.
    if (accept != OxuWsAcceptKey(key)) {
        reason = "the answer's Sec-WebSocket-Accept does not match the key sent";
        return false;
    }
    // A header that is empty or holds only commas and blanks names nothing and passes.
    for (const char* unasked : {"Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol"}) {
        if (ListHasElement(OxuHttpHeaderValue(head, unasked))) {
            reason = std::string("the answer names a ") + unasked + " that was not asked for";
            return false;
        }
    }
    return true;
}
