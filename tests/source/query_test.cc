// The WebSocket API query built from oxuvesksrc's properties, and the queue label.
#include <gtest/gtest.h>

#include "gst/source/oxuveskquery.h"

namespace {

// One row: the properties as given, the query they must produce and the label derived from it.
// Null and empty differ for the session: null leaves the parameter out, while "" still yields
// "session=". A null profile becomes "main".
struct QueryCase {
    const char* label;
    const char* token;
    const char* profile;
    const char* session;
    // When set, this is the whole query. In the last row the token T, the profile sub and the
    // session S all vanish behind it, and nothing in it is encoded again.
    const char* pburl;
    bool h265;
    const char* query;
    const char* name; // printed queue label
};

TEST(VeskQuery, Table)
{
    // Encoding keeps a value from breaking out of its parameter: the token "a&b=c" becomes
    // "a%26b%3Dc", so its & cannot start a new one.
    const QueryCase cases[] = {
        {"defaults", "T", nullptr, nullptr, nullptr, true, "token=T&hevc=true&profile=main",
         "token=&hevc=true&profile=main"},
        {"profile set", "T", "sub", nullptr, nullptr, true, "token=T&hevc=true&profile=sub",
         "token=&hevc=true&profile=sub"},
        {"hevc false", "T", nullptr, nullptr, nullptr, false, "token=T&hevc=false&profile=main",
         "token=&hevc=false&profile=main"},
        {"empty session", "T", nullptr, "", nullptr, true,
         "token=T&hevc=true&profile=main&session=", "token=&hevc=true&profile=main&session="},
        {"session is a secret too", "T", nullptr, "S3cr3t", nullptr, true,
         "token=T&hevc=true&profile=main&session=S3cr3t", "token=&hevc=true&profile=main&session="},
        {"ordinary token untouched", "Ab-09._~z", nullptr, nullptr, nullptr, true,
         "token=Ab-09._~z&hevc=true&profile=main", "token=&hevc=true&profile=main"},
        {"reserved characters encoded", "a&b=c", "x y", "s/%?", nullptr, true,
         "token=a%26b%3Dc&hevc=true&profile=x%20y&session=s%2F%25%3F", "token=&hevc=true&profile=x%20y&session="},
        {"bytes above 0x7f", "\xc3\xa9", nullptr, nullptr, nullptr, true, "token=%C3%A9&hevc=true&profile=main",
         "token=&hevc=true&profile=main"},
        {"pburl whole", "T", "sub", "S", "token=X&start=1&end=2&session=Q", true, "token=X&start=1&end=2&session=Q",
         "token=&start=1&end=2&session="},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.label);
        OxuVeskQueryParams p;
        p.token = c.token;
        p.profile = c.profile;
        p.session = c.session;
        p.pburl = c.pburl;
        p.h265 = c.h265;
        const std::string q = OxuVeskBuildQuery(p);
        EXPECT_EQ(q, c.query);
        // The label is made from the finished query and not from the properties, so secrets that
        // arrive inside pburl are blanked as well.
        EXPECT_EQ(OxuVeskQueueName(q), c.name);
    }
}

TEST(VeskQuery, NameRemovesEveryTokenAndSession)
{
    // Every occurrence is blanked, not just the first, and the parameters between them keep their
    // place and value.
    EXPECT_EQ(OxuVeskQueueName("token=a&token=b&x=1&session=c"), "token=&token=&x=1&session=");
    EXPECT_EQ(OxuVeskQueueName("x=1&token="), "x=1&token=");
    EXPECT_EQ(OxuVeskQueueName("plain"), "plain");
}

} // namespace
