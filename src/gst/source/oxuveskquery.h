#pragma once
// The query of the streaming server's WebSocket API, built from the element's
// properties, and the queue label printed without its secrets.

#include <string>

struct OxuVeskQueryParams {
    const char* token = nullptr;
    const char* profile = nullptr; // "main" when unset
    const char* session = nullptr; // left out when unset; an empty text counts as set
    const char* pburl = nullptr;   // replaces the whole query when set
    bool h265 = true;
};

// Values are percent-encoded (RFC 3986 unreserved characters stay as they are);
// "pburl" is the caller's complete query and goes out whole.
std::string OxuVeskBuildQuery(const OxuVeskQueryParams& params);

// The query with the values of every "token" and "session" parameter removed.
std::string OxuVeskQueueName(const std::string& query);

std::string OxuPercentEncode(const std::string& value);
