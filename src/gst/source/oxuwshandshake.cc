/*
 * Builds the text of a WebSocket upgrade request and judges the answer, working on strings alone
 * without touching a socket. A caller makes a fresh key, puts it into the request and passes the
 * same key to the answer check, which recomputes the accept value from it. The header lookup and
 * the accept computation also serve the tunnel when it answers a local client in the server's
 * role.
 */
#include "gst/source/oxuwshandshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cctype>
#include <cstring>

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
        // For "keep-alive, Upgrade" the first round takes the 10 characters before the comma, the
        // second starts at 11 and trims " Upgrade" to a match. Without a further comma the count
        // is npos, which takes the rest of the text.
        if (EqualsNoCase(Trim(value.substr(pos, end == std::string::npos ? end : end - pos)), token))
            return true;
        if (end == std::string::npos)
            return false;
        pos = end + 1;
    }
}

// Status code of "HTTP/x.y NNN ...", or -1.
int StatusCode(const std::string& head)
{
    if (head.compare(0, 5, "HTTP/") != 0)
        return -1;
    size_t sp = head.find(' ');
    // A space found past the first line break belongs to a header, so the status line has no code.
    // In "HTTP/1.1 101 X" the space is at 8, the digits are at 9 to 11, and the character at 12
    // must end the number: "1010" is refused.
    if (sp == std::string::npos || sp > head.find("\r\n") || head.size() < sp + 4)
        return -1;
    int code = 0;
    for (size_t i = sp + 1; i < sp + 4; i++) {
        if (!std::isdigit(static_cast<unsigned char>(head[i])))
            return -1;
        code = code * 10 + (head[i] - '0');
    }
    const char after = head.size() > sp + 4 ? head[sp + 4] : '\0';
    return after == ' ' || after == '\r' ? code : -1;
}

} // namespace

std::string OxuWsFreshKey()
{
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof(nonce)) != 1)
        return std::string();
    // Base64 turns 16 bytes into 24 characters, and EVP_EncodeBlock adds a terminating zero.
    unsigned char b64[25];
    EVP_EncodeBlock(b64, nonce, sizeof(nonce));
    return std::string(reinterpret_cast<char*>(b64), 24);
}

std::string OxuWsAcceptKey(const std::string& key)
{
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    // 20 digest bytes give 4 * (22 / 3) + 1 = 29: 28 characters and the terminating zero.
    unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string OxuHttpHeaderValue(const std::string& head, const char* name)
{
    const size_t nlen = std::strlen(name);
    // Starting at the first line break keeps the status line out of the search. The first matching
    // line wins, and a header with an empty value looks the same as a missing one.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
        const size_t line = pos + 2;
        const size_t end = head.find("\r\n", line);
        if (end == std::string::npos || end - line <= nlen || head[line + nlen] != ':' ||
            strncasecmp(head.c_str() + line, name, nlen) != 0)
            continue;
        return Trim(head.substr(line + nlen + 1, end - line - nlen - 1));
    }
    return std::string();
}

bool OxuHasControlChar(const std::string& text)
{
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

std::string OxuWsUpgradeRequest(const std::string& path, const std::string& host, const std::string& key,
                                const std::string& extra_headers)
{
    if (OxuHasControlChar(path) || OxuHasControlChar(host))
        return std::string();
    std::string r = "GET " + path + " HTTP/1.1\r\n";
    if (!host.empty())
        r += "Host: " + host + "\r\n";
    // The last line break makes the blank line that ends the head, so extra_headers must bring its
    // own line ends.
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
    if (status != 101) {
        reason = "the server answered HTTP status " + std::to_string(status) + " instead of 101";
        return false;
    }
    if (!EqualsNoCase(OxuHttpHeaderValue(head, "Upgrade"), "websocket")) {
        reason = "the answer has no \"Upgrade: websocket\"";
        return false;
    }
    // Connection may list several tokens, so one match in the list is enough, while Upgrade is
    // compared as a whole.
    if (!ListHasToken(OxuHttpHeaderValue(head, "Connection"), "Upgrade")) {
        reason = "the answer has no \"Connection: Upgrade\"";
        return false;
    }
    const std::string accept = OxuHttpHeaderValue(head, "Sec-WebSocket-Accept");
    if (accept.empty()) {
        reason = "the answer has no Sec-WebSocket-Accept";
        return false;
    }
    // Base64 is case-sensitive, hence the exact comparison here, unlike the header words above.
    if (accept != OxuWsAcceptKey(key)) {
        reason = "the answer's Sec-WebSocket-Accept does not match the key sent";
        return false;
    }
    for (const char* unasked : {"Sec-WebSocket-Extensions", "Sec-WebSocket-Protocol"}) {
        if (!OxuHttpHeaderValue(head, unasked).empty()) {
            reason = std::string("the answer names a ") + unasked + " that was not asked for";
            return false;
        }
    }
    return true;
}
