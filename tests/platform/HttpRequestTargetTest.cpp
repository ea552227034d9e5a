// A request's target (host, port, Host header, path and query) is what the URL parser makes of its URL,
// whether the URL is read by the parser or, in the plain form of the daemon's routes, without it; and a
// URL is valid exactly when the parser says so.

#include "platform/HttpExchange.h"
#include "platform/HttpSession.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tess::http::detail::HttpExchange;

bool validByQUrl(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.host().isEmpty();
}

// The target read from `url` is the one the parser reads, field by field, and the URL is valid exactly
// when the parser says so.
void expectReadAsTheParserReadsIt(const std::string& url)
{
    SCOPED_TRACE(url);
    const auto expected = HttpExchange::parsedTarget(url);
    const auto target = HttpExchange::parseTarget(url);
    ASSERT_EQ(target.has_value(), expected.has_value());
    if (target) {
        EXPECT_EQ(target->host, expected->host);
        EXPECT_EQ(target->port, expected->port);
        EXPECT_EQ(target->hostHeader, expected->hostHeader);
        EXPECT_EQ(target->pathAndQuery, expected->pathAndQuery);
    }
    EXPECT_EQ(tess::http::isValidRequestURL(url), validByQUrl(url));
}

struct Case {
    std::string url;
    // Read without the parser.
    bool plain;
};

TEST(HttpRequestTarget, EveryURLReadsAsTheParserReadsIt)
{
    const Case cases[] = {
        // The daemon's routes, as the program writes them.
        {"http://127.0.0.1:9980/api/bus/object/payload_ab12?bucket=tessellarium-backup&onlymetadata=true",
         true},
        {"http://127.0.0.1:9980/api/worker/object/"
         "a%2Fb%20c%3F%23?bucket=b&mimetype=application%2Foctet-stream",
         true},
        {"http://10.0.0.255:65535/api/bus/objects/?prefix=x&limit=-1&sortdir=asc", true},
        {"http://1.2.3.4/", true},
        {"http://1.2.3.4:80/path", true},
        {"http://0.0.0.0:1/a/b/c", true},
        {"http://127.0.0.1:9980/a-._~!$&'()*+,;=:@/?q=/?:@", true},
        {"http://127.0.0.1:9980/%41%7e%7E", true},
        // Escapes and other characters at every place among runs of plain ones.
        {"http://127.0.0.1:9980/abc%41", true},
        {"http://127.0.0.1:9980/abcd%41x", true},
        {"http://127.0.0.1:9980/abcdefgh%41ijklmnop%42", true},
        {"http://127.0.0.1:9980/abcdefg", true},
        // Everything else goes to the parser, which decides.
        {"http://127.0.0.1:9980/a b", false},
        {"http://127.0.0.1:9980/a%2", false},
        {"http://127.0.0.1:9980/a%zz", false},
        {"http://127.0.0.1:9980/abcdefgh b", false},
        {"http://127.0.0.1:9980/abcdefg%4", false},
        {"http://127.0.0.1:9980/abcdefgh%4", false},
        {"http://127.0.0.1:9980/abcdef%4z", false},
        {"http://127.0.0.1:9980/abcdefghijk}", false},
        {"http://127.0.0.1:9980/a#fragment", false},
        {"http://127.0.0.1:9980/a{b}", false},
        {"http://127.0.0.1:9980/a|b", false},
        {"http://127.0.0.1:9980/a\"b", false},
        {"http://127.0.0.1:9980/a[b]", false},
        {"http://127.0.0.1:9980/caf\xC3\xA9", false},
        {"http://127.0.0.1:9980/a\x7F", false},
        {"http://127.0.0.1:9980/a\xFF", false},
        {std::string("http://127.0.0.1:9980/a\0b", sizeof("http://127.0.0.1:9980/a\0b") - 1), false},
        {"http://127.0.0.1:9980", false},
        {"http://127.0.0.1:9980?x=1", false},
        {"http://127.0.0.1:/x", false},
        {"http://127.0.0.1:0/x", false},
        {"http://127.0.0.1:08080/x", false},
        {"http://127.0.0.1:65536/x", false},
        {"http://127.0.0.1:99999/x", false},
        {"http://127.0.0.1:12a/x", false},
        {"http://127.1/x", false},
        {"http://127.0.0.01/x", false},
        {"http://256.0.0.1/x", false},
        {"http://1.2.3.4.5/x", false},
        {"http://1.2.3./x", false},
        {"http://localhost:9980/x", false},
        {"http://LOCALHOST:9980/x", false},
        {"http://[::1]:9980/x", false},
        {"http://user@127.0.0.1:9980/x", false},
        {"HTTP://127.0.0.1:9980/x", false},
        {"https://127.0.0.1:9980/x", false},
        {"ftp://127.0.0.1/x", false},
        {"http:///x", false},
        {"http://", false},
        {"127.0.0.1:9980/x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto plain = HttpExchange::plainTarget(c.url);
        EXPECT_EQ(plain.has_value(), c.plain);
        EXPECT_EQ(HttpExchange::isPlainTarget(c.url), c.plain);
        expectReadAsTheParserReadsIt(c.url);
        // A URL read without the parser is one the parser takes as it is.
        if (plain) {
            const auto expected = HttpExchange::parsedTarget(c.url);
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(plain->hostHeader, expected->hostHeader);
            EXPECT_EQ(plain->pathAndQuery, expected->pathAndQuery);
        }
    }
}

// Connections are counted and kept under "host:port", the port always written.
TEST(HttpRequestTarget, ConnectionsAreKeptUnderTheHostAndItsPort)
{
    EXPECT_EQ(HttpExchange::hostKeyOf("127.0.0.1", 9980), "127.0.0.1:9980");
    EXPECT_EQ(HttpExchange::hostKeyOf("127.0.0.1", 80), "127.0.0.1:80");
    EXPECT_EQ(HttpExchange::hostKeyOf("10.0.0.255", 65535), "10.0.0.255:65535");
    EXPECT_EQ(HttpExchange::hostKeyOf("example.org", 1), "example.org:1");
    EXPECT_EQ(HttpExchange::hostKeyOf("", 0), ":0");
}

// A URL read before is answered from what its reading found, and only for exactly that text: requests
// made in turn (more than are kept), each read again as it starts, and URLs that differ from one read
// before in a single byte or in length, read as the parser reads them, every time.
TEST(HttpRequestTarget, AURLReadAgainReadsAsItDidAndANearCopyIsReadAfresh)
{
    const std::string base = "http://127.0.0.1:9980/api/worker/object/payload_";
    std::vector<std::string> urls;
    for (int i = 0; i < 6; ++i)
        urls.push_back(base + std::to_string(i) + "?bucket=b");
    const std::vector<std::string> near = {
        base + "0?bucket=b ",   // longer, by a byte that is not plain
        base + "0?bucket=",     // shorter
        base + "0?bucket=\x7F", // the same length as the first, its last byte not plain
        "http://127.0.0.1:9981/api/worker/object/payload_0?bucket=b", // another port
        "http://127.0.0.1:99800/api/worker/object/payload_0?bucket=", // a port out of range
        "http://127.0.0.1/api/worker/object/payload_0?bucket=b",      // no port
        "http://127.0.0.2:9980/api/worker/object/payload_0?bucket=b", // another host
        "http://127.00.0.1:998/api/worker/object/payload_0?bucket=b", // a host the parser rewrites
    };
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < urls.size(); ++i) {
            // Made (checked), then its neighbour made, then both started (read again).
            EXPECT_TRUE(HttpExchange::isPlainTarget(urls[i]));
            EXPECT_TRUE(HttpExchange::isPlainTarget(urls[(i + 1) % urls.size()]));
            expectReadAsTheParserReadsIt(urls[i]);
            expectReadAsTheParserReadsIt(urls[(i + 1) % urls.size()]);
            for (const auto& other : near)
                expectReadAsTheParserReadsIt(other);
        }
    }
    // The plain ones among the near copies are read as plain, the others are not.
    EXPECT_FALSE(HttpExchange::isPlainTarget(near[0]));
    EXPECT_TRUE(HttpExchange::isPlainTarget(near[1]));
    EXPECT_FALSE(HttpExchange::isPlainTarget(near[2]));
    EXPECT_TRUE(HttpExchange::isPlainTarget(near[3]));
    EXPECT_FALSE(HttpExchange::isPlainTarget(near[4]));
    EXPECT_TRUE(HttpExchange::isPlainTarget(near[5]));
    const auto noPort = HttpExchange::plainTarget(near[5]);
    ASSERT_TRUE(noPort.has_value());
    EXPECT_EQ(noPort->port, 80);
    EXPECT_EQ(noPort->hostHeader, "127.0.0.1");
    EXPECT_TRUE(HttpExchange::isPlainTarget(near[6]));
    EXPECT_FALSE(HttpExchange::isPlainTarget(near[7]));
    const auto otherHost = HttpExchange::plainTarget(near[6]);
    ASSERT_TRUE(otherHost.has_value());
    EXPECT_EQ(otherHost->host, "127.0.0.2");
    EXPECT_EQ(otherHost->hostHeader, "127.0.0.2:9980");
    const auto otherPort = HttpExchange::plainTarget(near[3]);
    ASSERT_TRUE(otherPort.has_value());
    EXPECT_EQ(otherPort->port, 9981);
    EXPECT_EQ(otherPort->hostHeader, "127.0.0.1:9981");
}

} // namespace
