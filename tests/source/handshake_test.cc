// The client side of the WebSocket opening handshake, as pure functions.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "gst/source/oxuwshandshake.h"

namespace {

// RFC 6455 section 1.3.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The answer that belongs to kKey and to no other key: a 20-byte SHA-1 digest in base64, hence 28
// characters. The answer checks below rely on the two constants staying a pair.
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

TEST(WsHandshake, AcceptKeyIsTheRfcExample)
{
    EXPECT_EQ(OxuWsAcceptKey(kKey), kAccept);
}

TEST(WsHandshake, FreshKeysAreSixteenRandomBytes)
{
    // Two keys are drawn so that they can be compared: a generator that returned a constant would
    // pass the length checks but fail the last one.
    const std::string a = OxuWsFreshKey(), b = OxuWsFreshKey();
    // Base64 turns each 3 bytes into 4 characters and pads the rest, so 16 bytes give 6 groups, or
    // 24 characters.
    ASSERT_EQ(a.size(), 24u);
    gsize len = 0;
    // Only the decoded length matters here, so the allocated result is freed at once.
    g_free(g_base64_decode(a.c_str(), &len));
    EXPECT_EQ(len, 16u);
    EXPECT_NE(a, b);
}

TEST(WsHandshake, HostCarriesThePortUnlessTheSchemeImpliesIt)
{
    struct Case {
        int port;
        bool tls;
        const char* host;
    };
    const Case cases[] = {
        {80, false, "cam.example"},   {443, true, "cam.example"},          {443, false, "cam.example:443"},
        {80, true, "cam.example:80"}, {38431, false, "cam.example:38431"}, {8443, true, "cam.example:8443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(OxuWsHostField("cam.example", c.port, c.tls), c.host);
    }
}

TEST(WsHandshake, RequestCarriesNoLineOfTheCaller)
{
    // Comparing the whole text pins the order of the headers, and shows that an empty last
    // argument adds nothing before the closing blank line.
    EXPECT_EQ(OxuWsUpgradeRequest("/api/v1/zvbveskweb?token=T", "10.0.0.1", kKey, ""),
              std::string("GET /api/v1/zvbveskweb?token=T HTTP/1.1\r\nHost: 10.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: ") +
                  kKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // An empty host leaves the Host header out altogether instead of sending it without a value.
    // The extra header brings its own CR LF.
    EXPECT_EQ(OxuWsUpgradeRequest("/p", "", kKey, "X-A: 1\r\n").find("Host:"), std::string::npos);

    struct Case {
        const char* label;
        // These are std::string and not char pointers so that a path can hold a NUL. The NUL row
        // passes the length 6 for that reason; without it the text would end after "/p?a" and the
        // row would test nothing.
        std::string path, host;
    };
    const Case refused[] = {
        {"CR LF in the path", "/p?token=T\r\nX-Evil: 1", "h"},
        {"LF alone", "/p?a\nb", "h"},
        {"NUL", std::string("/p?a\0b", 6), "h"},
        {"tab", "/p?a\tb", "h"},
        {"DEL", "/p?a\x7f", "h"},
        {"CR LF in the host", "/p", "h\r\nX-Evil: 1"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.label);
        // A refusal shows as an empty request, so a caller has to test for that before sending.
        EXPECT_EQ(OxuWsUpgradeRequest(c.path, c.host, kKey, ""), "");
    }
    // Bytes above 0x7f are not control characters: the server decides.
    EXPECT_NE(OxuWsUpgradeRequest("/p?name=\xc3\xa9", "h", kKey, ""), "");
}

// `head` with one more header line before its blank line.
std::string WithLine(const std::string& head, const std::string& line)
{
    return head.substr(0, head.size() - 2) + line + "\r\n\r\n";
}

TEST(WsHandshake, AnswerChecks)
{
    const std::string good = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                         "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                             kAccept + "\r\n\r\n";
    struct Case {
        const char* label;
        std::string head;
        const char* reason; // null: accepted
    };
    const Case cases[] = {
        {"as the RFC shows", good, nullptr},
        {"names and values in other cases, blanks around values, a token list",
         std::string("HTTP/1.1 101 OK\r\nupgrade:  WebSocket \r\nCONNECTION: keep-alive, upgrade\r\n"
                     "sec-websocket-accept:") +
             kAccept + "\t\r\nServer: x\r\n\r\n",
         nullptr},
        {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "HTTP status 200"},
        {"status 403", "HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP status 403"},
        {"status 1010", "HTTP/1.1 1010 x\r\n\r\n", "not HTTP"},
        {"not HTTP at all", "SSH-2.0-OpenSSH\r\n\r\n", "not HTTP"},
        {"no Upgrade",
         std::string("HTTP/1.1 101 x\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ") + kAccept + "\r\n\r\n",
         "Upgrade: websocket"},
        {"another protocol", std::string("HTTP/1.1 101 x\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n"),
         "Upgrade: websocket"},
        {"no Connection: Upgrade",
         std::string("HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: ") +
             kAccept + "\r\n\r\n",
         "Connection: Upgrade"},
        {"a token that only contains Upgrade",
         std::string("HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgraded\r\nSec-WebSocket-Accept: ") +
             kAccept + "\r\n\r\n",
         "Connection: Upgrade"},
        {"no Accept", "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", "no Sec-WebSocket-Accept"},
        {"the Accept of another key",
         "HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
             OxuWsAcceptKey("AAAAAAAAAAAAAAAAAAAAAA==") + "\r\n\r\n",
         "does not match"},
        {"the key itself as Accept",
         std::string("HTTP/1.1 101 x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ") + kKey +
             "\r\n\r\n",
         "does not match"},
        {"an extension nobody asked for",
         good.substr(0, good.size() - 2) + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         "Sec-WebSocket-Extensions"},
        {"a subprotocol nobody asked for", good.substr(0, good.size() - 2) + "Sec-WebSocket-Protocol: chat\r\n\r\n",
         "Sec-WebSocket-Protocol"},
        // A repeated field is read as its values joined with commas.
        {"a second Accept, wrong", WithLine(good, "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA="),
         "does not match"},
        {"the right Accept twice", WithLine(good, std::string("Sec-WebSocket-Accept: ") + kAccept), "does not match"},
        {"an empty extension, then one",
         WithLine(WithLine(good, "Sec-WebSocket-Extensions:"), "Sec-WebSocket-Extensions: permessage-deflate"),
         "Sec-WebSocket-Extensions"},
        {"an empty subprotocol, then one",
         WithLine(WithLine(good, "Sec-WebSocket-Protocol: "), "Sec-WebSocket-Protocol: chat"),
         "Sec-WebSocket-Protocol"},
        {"empty extensions name none",
         WithLine(WithLine(good, "Sec-WebSocket-Extensions:"), "Sec-WebSocket-Extensions:"), nullptr},
        {"Upgrade twice", WithLine(good, "Upgrade: websocket"), "Upgrade: websocket"},
        {"Connection twice, Upgrade in the second", WithLine(good, "Connection: keep-alive"), nullptr},
        // Lines that HTTP/1.1 no longer allows.
        {"a folded line", WithLine(good, "X-Long: a\r\n b"), "folded"},
        {"a folded Upgrade",
         std::string("HTTP/1.1 101 x\r\nUpgrade:\r\n websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ") +
             kAccept + "\r\n\r\n",
         "folded"},
        {"a blank before the colon", WithLine(good, "Upgrade : websocket"), "blank before"},
        {"a tab before the colon", WithLine(good, "X-A\t: 1"), "blank before"},
        {"a line with no colon", WithLine(good, "Upgrade websocket"), "malformed"},
        {"a name that is no token", WithLine(good, "X(A): 1"), "malformed"},
        {"an empty name", WithLine(good, ": 1"), "malformed"},
        // Control characters in a value.
        {"NUL in Upgrade",
         std::string("HTTP/1.1 101 x\r\nUpgrade: websocket\0h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ", 59) +
             kAccept + "\r\n\r\n",
         "control character"},
        {"LF alone in a value", WithLine(good, "X-A: 1\nX-B: 2"), "control character"},
        {"CR alone in a value", WithLine(good, "X-A: 1\rX-B: 2"), "control character"},
        {"DEL in a value", WithLine(good, "X-A: 1\x7f"), "control character"},
        {"escape in the status line", "HTTP/1.1 101 Sw\x1b[2Jitching\r\n" + good.substr(good.find("\r\n") + 2),
         "control character"},
        {"bytes above 0x7f in a value", WithLine(good, "Server: caf\xc3\xa9"), nullptr},
        // Only HTTP/1.1 upgrades.
        {"HTTP/1.0", "HTTP/1.0" + good.substr(8), "HTTP/1.0"},
        {"HTTP/2.0", "HTTP/2.0" + good.substr(8), "HTTP/2.0"},
        {"HTTP/2 without a minor", "HTTP/2" + good.substr(8), "not HTTP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string reason;
        EXPECT_EQ(OxuWsCheckUpgradeAnswer(c.head, kKey, reason), c.reason == nullptr);
        if (c.reason) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        }
    }
}

} // namespace
