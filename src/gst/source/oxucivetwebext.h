#pragma once
// Two connection functions added beside CivetWeb's own, exported with C
// linkage. Built on the library's public interface only.

#include <civetweb.h>

#include <cstddef>

extern "C" {

// On a server-side WebSocket connection: starts the closing handshake (a Close
// frame, status 1000), after which the library's read loop ends on the peer's
// answering Close and closes the connection as usual. Does nothing for null,
// client-side or non-WebSocket connections.
CIVETWEB_API void mg_wsforce_close_connection(struct mg_connection* conn);

// A WebSocket client connect with an upgrade request of our own:
//   GET <path> HTTP/1.1, Upgrade, Connection, Sec-WebSocket-Key (a fresh
//   nonce), Sec-WebSocket-Version: 13, then `extra_headers` (complete lines),
// and no Host, Origin or extension header; a path with a control character is
// not sent. With `use_ssl` the server's chain is verified against
// `options->server_cert` (the system store when null) and its name against
// `options->host_name` (else `options->host`). The answer must be a 101 with
// the Sec-WebSocket-Accept of the key (RFC 6455); the library's own receiving
// thread then runs `data_func` and `close_func`, and the handle is closed with
// mg_close_connection. The whole attempt takes at most 5 s. Null and an error
// text on failure.
CIVETWEB_API struct mg_connection*
mg_connect_websocket_client_impl2(const struct mg_client_options* options, int use_ssl, char* error_buffer,
                                  size_t error_buffer_size, const char* path, const char* extra_headers,
                                  mg_websocket_data_handler data_func, mg_websocket_close_handler close_func,
                                  void* user_data);
}
