#pragma once
// The OxuEvent documents a BusClient has collected, and bounded waits on them.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/common/busclient.h"

namespace oxutest {

struct OxuEventDoc {
    std::string type; // strType
    std::string msg;  // strMsg
};

inline std::vector<OxuEventDoc> OxuEvents(const BusClient& client, const std::string& type = "")
{
    std::vector<OxuEventDoc> out;
    for (const BusSignal& s : client.Signals())
        if (s.member == "OxuEvent" && s.strings.size() == 2 && (type.empty() || s.strings[0] == type))
            out.push_back({s.strings[0], s.strings[1]});
    return out;
}

inline size_t CountDocs(const std::vector<OxuEventDoc>& docs, const std::string& type, const std::string& msg)
{
    size_t n = 0;
    for (const auto& d : docs)
        n += d.type == type && d.msg == msg;
    return n;
}

// Iterates the client until `done` holds over its OxuEvent documents or the time is up.
inline bool WaitForEvents(BusClient& client, const std::function<bool(const std::vector<OxuEventDoc>&)>& done,
                          std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(OxuEvents(client))) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        client.Iterate(std::min<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), std::chrono::milliseconds(100)));
    }
    return true;
}

} // namespace oxutest
