#include "ctl/oxubusaddress.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr char kCut[] = "***";

// A piece of an address and its shown form.
using Piece = std::pair<std::string, std::string>;

bool Locates(const std::string& key)
{
    static const char* const kKeys[] = {"path", "dir",  "tmpdir", "abstract", "runtime",  "host",
                                        "port", "bind", "family", "guid",     "noncefile"};
    return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; });
}

std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

std::string ShownPair(const std::string& pair)
{
    size_t eq = pair.find('=');
    if (eq == std::string::npos)
        return pair.empty() ? pair : kCut;
    const std::string key = pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    if (!Locates(key))
        return key + "=" + kCut;
    size_t at = key == "host" ? value.rfind('@') : std::string::npos;
    return key + "=" + (at == std::string::npos ? value : kCut + value.substr(at));
}

// One element ("transport:key=value,..."), shown; its pairs that differ go to `pairs`.
std::string ShownElement(const std::string& element, std::vector<Piece>& pairs)
{
    size_t colon = element.find(':');
    if (colon == std::string::npos)
        return element.empty() ? element : kCut;
    std::string shown = element.substr(0, colon + 1);
    const std::vector<std::string> raw = Split(element.substr(colon + 1), ',');
    for (size_t i = 0; i < raw.size(); i++) {
        std::string pair = ShownPair(raw[i]);
        if (pair != raw[i])
            pairs.emplace_back(raw[i], pair);
        shown += (i ? "," : "") + pair;
    }
    return shown;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

std::string OxuBusAddressShown(const std::string& address)
{
    std::string shown;
    std::vector<Piece> pairs;
    const std::vector<std::string> elements = Split(address, ';');
    for (size_t i = 0; i < elements.size(); i++)
        shown += (i ? ";" : "") + ShownElement(elements[i], pairs);
    return shown;
}

std::string OxuBusAddressScrub(const std::string& text, const std::string& address)
{
    // The whole address first, then its elements, then their pairs: a longer
    // quotation is replaced before a piece of it could be.
    std::vector<Piece> pieces{{address, OxuBusAddressShown(address)}};
    std::vector<Piece> pairs;
    for (const std::string& element : Split(address, ';'))
        pieces.emplace_back(element, ShownElement(element, pairs));
    pieces.insert(pieces.end(), pairs.begin(), pairs.end());
    std::string scrubbed = text;
    for (const Piece& p : pieces)
        if (!p.first.empty() && p.first != p.second)
            ReplaceAll(scrubbed, p.first, p.second);
    return scrubbed;
}
