#pragma once
// The client side of the WebSocket opening handshake (RFC 6455 section 4):
// the upgrade request we send and the checks on the server's answer.

#include <string>

// 16 random bytes in Base64, fresh for every connection; empty on failure.
std::string OxuWsFreshKey();

// Sec-WebSocket-Accept for a client key (RFC 6455 section 4.2.2).
std::string OxuWsAcceptKey(const std::string& key);

// Value of header `name` (case-insensitive) in an HTTP head, without the
// surrounding blanks, or empty; the values of a repeated header joined with ", ".
std::string OxuHttpHeaderValue(const std::string& head, const char* name);

// True when `text` holds a byte below 0x20 or 0x7f.
bool OxuHasControlChar(const std::string& text);

// The Host field for `host` and `port`: the port is left out only when it is
// the scheme's default, 80 for ws and 443 for wss (RFC 6455 4.1, RFC 9110 7.2).
std::string OxuWsHostField(const std::string& host, int port, bool tls);

// The upgrade request for `path`: a Host line when `host` is not empty, then
// `extra_headers` (complete lines). Empty when the path or host holds a
// control character: such a request could carry lines of its own.
std::string OxuWsUpgradeRequest(const std::string& path, const std::string& host, const std::string& key,
                                const std::string& extra_headers);

// Checks the answer head to a request sent with `key`: HTTP/1.1 status 101,
// sound header lines (no folding, no blank before a colon, no control
// character), "Upgrade: websocket", "Connection: Upgrade", the matching
// Sec-WebSocket-Accept, and no extension or subprotocol (none was asked for).
// A repeated header is read as its values joined. False with `reason` set.
bool OxuWsCheckUpgradeAnswer(const std::string& head, const std::string& key, std::string& reason);
