// A request's target (host, port, Host header, path and query) is what the URL parser makes of its URL,
// whether the URL is read by the parser or, in the plain form of the daemon's routes, without it; and a
// URL is valid exactly when the parser says so.

#include "platform/HttpExchange.h"
#include "platform/HttpSession.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tess::http::detail::HttpExchange;

bool validByQUrl(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.host().isEmpty();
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
        const auto expected = HttpExchange::parsedTarget(c.url);
        const auto target = HttpExchange::parseTarget(c.url);
        ASSERT_EQ(target.has_value(), expected.has_value());
        if (target) {
            EXPECT_EQ(target->host, expected->host);
            EXPECT_EQ(target->port, expected->port);
            EXPECT_EQ(target->hostHeader, expected->hostHeader);
            EXPECT_EQ(target->pathAndQuery, expected->pathAndQuery);
        }
        // A URL read without the parser is one the parser takes as it is.
        if (plain) {
            ASSERT_TRUE(expected.has_value());
            EXPECT_EQ(plain->hostHeader, expected->hostHeader);
            EXPECT_EQ(plain->pathAndQuery, expected->pathAndQuery);
        }
        EXPECT_EQ(tess::http::isValidRequestURL(c.url), validByQUrl(c.url));
    }
}

} // namespace
