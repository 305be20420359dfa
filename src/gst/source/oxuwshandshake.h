#pragma once
// The client side of the WebSocket opening handshake (RFC 6455 section 4):
// the upgrade request we send and the checks on the server's answer.

#include <string>

// 16 random bytes in Base64, fresh for every connection; empty on failure.
std::string OxuWsFreshKey();

// Sec-WebSocket-Accept for a client key (RFC 6455 section 4.2.2).
std::string OxuWsAcceptKey(const std::string& key);

// Value of header `name` (case-insensitive) in an HTTP head, without the
// surrounding blanks, or empty.
std::string OxuHttpHeaderValue(const std::string& head, const char* name);

// True when `text` holds a byte below 0x20 or 0x7f.
bool OxuHasControlChar(const std::string& text);

// The upgrade request for `path`: a Host line when `host` is not empty, then
// `extra_headers` (complete lines). Empty when the path or host holds a
// control character: such a request could carry lines of its own.
std::string OxuWsUpgradeRequest(const std::string& path, const std::string& host, const std::string& key,
                                const std::string& extra_headers);

// Checks the answer head to a request sent with `key`: status 101, "Upgrade:
// websocket", "Connection: Upgrade", the matching Sec-WebSocket-Accept, and no
// extension or subprotocol (none was asked for). False with `reason` set.
bool OxuWsCheckUpgradeAnswer(const std::string& head, const std::string& key, std::string& reason);
