#include "engine/model/EngineJSON.h"
#include "engine/model/EngineJSONListReader.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

// The streamed-list reader stands in for the JSON library's own parser in the bundle's and the
// journals' reads: these tests hold it to that parser, as the list reads used it, on texts at the
// edges of the grammar, whole and cut into pieces of every size.
namespace tess {
namespace {

using engine::Json;

std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The same values of the same types: the library tells a parsed unsigned number from a signed one,
// and a float from both, while == compares them by value.
bool sameTree(const Json& a, const Json& b)
{
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (i.key() != j.key() || !sameTree(*i, *j))
                return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameTree(a[i], b[i]))
                return false;
        return true;
    }
    return a == b && a.dump() == b.dump();
}

// What a list read sees: the elements (path and text), the restarts, the first failure of each list
// and the document, or that the text is no JSON.
struct ListRead {
    std::vector<std::string> events;
    std::map<std::string, std::string> failures;
    Json document;
    bool valid = true;
};

// The element reader of the cases: an element that is the text "fail" fails.
void seeElement(ListRead& read, std::string_view list, const Json& value, const std::string& path)
{
    read.events.push_back(std::string(list) + ":" + path + "=" + value.dump());
    if (value == "fail")
        throw std::runtime_error("failed at " + path);
}

std::string failureText(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The library's parser driven by the callback the list reads were first written with: the oracle.
ListRead libraryRead(const std::string& text, const std::vector<std::string>& listKeys)
{
    using Event = Json::parse_event_t;
    ListRead read;
    std::map<std::string, std::exception_ptr> failures;
    bool topLevelIsObject = false;
    const std::string* lastTopLevelList = nullptr;
    const std::string* insideList = nullptr;
    std::size_t index = 0;
    const auto callback = [&](int depth, Event event, Json& parsed) -> bool {
        if (depth == 0 && event == Event::object_start)
            topLevelIsObject = true;
        if (!topLevelIsObject)
            return true;
        if (depth == 1 && event == Event::key) {
            lastTopLevelList = nullptr;
            for (const auto& key : listKeys)
                if (parsed.get_ref<const std::string&>() == key)
                    lastTopLevelList = &key;
            return true;
        }
        if (depth == 1 && event == Event::array_start && lastTopLevelList) {
            insideList = lastTopLevelList;
            index = 0;
            failures.erase(*insideList);
            read.events.push_back("restart " + *insideList);
            return true;
        }
        if (depth == 1 && event == Event::array_end)
            insideList = nullptr;
        if (!insideList || depth != 2 ||
            (event != Event::value && event != Event::object_end && event != Event::array_end))
            return true;
        if (!failures.contains(*insideList)) {
            try {
                seeElement(read, *insideList, parsed, engine::joinCodingPath(*insideList, index));
            } catch (...) {
                failures.emplace(*insideList, std::current_exception());
            }
        }
        ++index;
        return false;
    };
    read.document = Json::parse(text.begin(), text.end(), callback, false);
    read.valid = !read.document.is_discarded();
    for (const auto& [key, failure] : failures)
        read.failures[key] = failureText(failure);
    return read;
}

// The text in pieces of `pieceSize` bytes (0: whole), then an empty piece.
std::function<std::span<const std::uint8_t>()> piecesOf(const std::string& text, std::size_t pieceSize)
{
    return [&text, pieceSize, offset = std::size_t(0)]() mutable -> std::span<const std::uint8_t> {
        const std::size_t n = std::min(text.size() - offset, pieceSize == 0 ? text.size() : pieceSize);
        const auto piece = bytesOf(text).subspan(offset, n);
        offset += n;
        return piece;
    };
}

// The reader under test, given the text in pieces of `pieceSize` bytes (0: whole).
ListRead readerRead(const std::string& text, const std::vector<std::string>& listKeys, std::size_t pieceSize)
{
    ListRead read;
    const auto nextPiece = piecesOf(text, pieceSize);
    try {
        const auto parsed = engine::parseEngineJSONPulledStreamingLists(
            nextPiece, listKeys,
            [&](std::string_view list, const Json& value, const std::string& path) {
                seeElement(read, list, value, path);
            },
            [&](std::string_view list) { read.events.push_back("restart " + std::string(list)); });
        read.document = parsed.document;
        for (const auto& [key, failure] : parsed.firstElementFailures)
            read.failures[key] = failureText(failure);
    } catch (const engine::EngineDecodingError& error) {
        EXPECT_STREQ(error.what(), "The data is not valid JSON.");
        read.valid = false;
    }
    return read;
}

void expectReadAsTheLibraryReads(const std::string& text, const std::vector<std::string>& listKeys = {})
{
    const ListRead expected = libraryRead(text, listKeys);
    EXPECT_EQ(engine::isJSONText(bytesOf(text)), Json::accept(text)) << text.substr(0, 60);
    for (const std::size_t pieceSize : {std::size_t(0), std::size_t(1), std::size_t(2), std::size_t(7)}) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceSize) + ": " + text.substr(0, 60));
        const ListRead read = readerRead(text, listKeys, pieceSize);
        ASSERT_EQ(read.valid, expected.valid);
        if (!expected.valid)
            continue;
        EXPECT_TRUE(sameTree(read.document, expected.document)) << read.document.dump();
        EXPECT_EQ(read.events, expected.events);
        EXPECT_EQ(read.failures, expected.failures);
    }
}

TEST(JSONListReader, AcceptsAndBuildsExactlyWhatTheLibraryDoes)
{
    const std::vector<std::string> texts = {
        // Structure and white space.
        "{}",
        "[]",
        " \t\r\n{ \"a\" : [ 1 , 2 ] }\n",
        "{\"a\":1,}",
        "[1,]",
        "[1 2]",
        "{\"a\" 1}",
        "{\"a\":1 \"b\":2}",
        "{\"a\":1,\"a\":[2]}",
        "{1:2}",
        "[",
        "{\"a\":",
        "",
        "   ",
        "{} x",
        "{}{}",
        "\xef\xbb\xbf{\"a\":1}",
        "\xef\xbb{}",
        "[\xef\xbb\xbf]",
        "{\"a\":{\"b\":[{},[[]],{\"c\":null}]}}",
        // Members in every order: in order, reversed, out of order with a key given again, the same key
        // twice in a row, keys that begin with one another, a UTF-8 key after an ASCII one, and nested.
        "{\"a\":1,\"b\":2,\"c\":3}",
        "{\"c\":1,\"b\":2,\"a\":3}",
        "{\"a\":1,\"c\":2,\"b\":3,\"c\":[4],\"d\":5}",
        "{\"b\":1,\"b\":2}",
        "{\"ab\":1,\"a\":2,\"abc\":3,\"\":4}",
        "{\"z\":1,\"\xc3\xa9\":2,\"y\":3}",
        "{\"x\":{\"b\":1,\"a\":2},\"y\":{\"a\":1,\"a\":{\"c\":3,\"c\":4}}}",
        // Literals.
        "[true,false,null]",
        "[tru]",
        "[nul]",
        "[nullx]",
        "[True]",
        // Numbers at the edges of each kind.
        "[0,-0,1,-1,0.5,-0.0,1e5,1E+5,2e-3,-1.5e-3,123456789012345678]",
        "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
        "[1e400]",
        "[-1e400]",
        "[1e-400]",
        "[01]",
        "[1.]",
        "[.5]",
        "[-]",
        "[+1]",
        "[1e]",
        "[1e+]",
        "[0x1]",
        "[3.141592653589793238462643383279]",
        // Strings: escapes, code units, UTF-8 and control bytes.
        R"(["\"\\\/\b\f\n\r\t"])",
        R"(["\u0041\u00e9\u20AC\uffff\u0000"])",
        R"(["\ud83d\ude00 \uD834\uDD1E"])",
        R"(["\ud83d"])",
        R"(["\ude00"])",
        R"(["\ud83d\u0041"])",
        R"(["\ud83dx"])",
        R"(["\u12G4"])",
        R"(["\x"])",
        R"(["\u00"])",
        "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf\"]",
        "[\"\xc0\x80\"]",
        "[\"\xc1\xbf\"]",
        "[\"\xe0\x80\x80\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xf5\x80\x80\x80\"]",
        "[\"\xc3\"]",
        "[\"\xe2\x82\"]",
        "[\"\x80\"]",
        "[\"\xff\"]",
        "[\"a\x01\"]",
        "[\"tab\there\"]",
        "[\"\x7f\"]",
        "[\"open",
        "{\"k\xc3\xa9y\\n\":\"v\"}",
        std::string("[\"nul\0byte\"]", 12),
        // A NUL byte where a token would start ends the text for the library, whatever follows: a file
        // whose end was filled with zeros reads as the text before them.
        std::string("{\"a\":1}\0\0\0", 10),
        std::string("8\0garbage", 9),
        std::string("[1,\0]", 6),
        std::string("\0{}", 3),
    };
    for (const auto& text : texts)
        expectReadAsTheLibraryReads(text);
    // Long strings, with the escapes and letters that leave the plain stretch at every offset.
    std::string base64;
    while (base64.size() < 70'000)
        base64 += "ab/+Zz09";
    expectReadAsTheLibraryReads("{\"m\":\"" + base64 + "\",\"n\":\"" + base64 + "\\/\\u00e9\xc3\xa9\"}");
    // Deep nesting, read with frames of its own rather than the machine's stack.
    expectReadAsTheLibraryReads(std::string(2'000, '[') + std::string(2'000, ']'));
    expectReadAsTheLibraryReads(std::string(2'000, '[') + std::string(1'999, ']'));
}

// The check of a text alone reads the grammar without building the values: held to the library's
// accept on a daemon's object record and on every damage of it a byte can do (a byte changed for a
// token's, taken away or put in), and on the record cut at every length.
TEST(JSONListReader, TellsJSONTextAsTheLibraryDoesOnDamagedRecords)
{
    const std::string record =
        R"({"object":{"key":"/backup/p\u00e9/x\"y","size":18446744073709551615,"health":1.0,"eTag":"",)"
        R"("slabs":[{"slab":{"minShards":10,"encryptionKey":"key:0a1b","shards":[{"root":"h:ab",)"
        "\"contracts\":{\"ed25519:1\":[7,-3]}},{\"root\":\"h:\xc3\xa9\xe2\x82\xac\",\"latest\":null}]},"
        R"("offset":0,"length":4096e-2,"partial":false,"flag":true}],"meta":{}},"list":[[],[{}],-0.5E+3]})";
    ASSERT_TRUE(Json::accept(record));
    const auto agrees = [](const std::string& text) {
        EXPECT_EQ(engine::isJSONText(bytesOf(text)), Json::accept(text)) << text;
    };
    for (std::size_t length = 0; length <= record.size(); ++length)
        agrees(record.substr(0, length));
    const std::string tokens = std::string("{}[]:,\"\\ 0-+.eEtfnu\x01\x7f\xc3\xa9\xff") + '\0';
    std::mt19937 random(20261222);
    for (int damage = 0; damage < 3000; ++damage) {
        std::string text = record;
        const std::size_t at = random() % text.size();
        const char token = tokens[random() % tokens.size()];
        switch (damage % 3) {
        case 0:
            text[at] = token;
            break;
        case 1:
            text.erase(at, 1);
            break;
        default:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), token);
            break;
        }
        agrees(text);
    }
}

TEST(JSONListReader, StreamsTopLevelListsAsTheLibraryCallbackDid)
{
    const std::vector<std::string> keys = {"a", "b"};
    const std::vector<std::string> texts = {
        R"({"a":[1,[2,[3]],{"a":[4]},"x"],"b":[],"c":[5],"d":{"a":[6]}})",
        // A list given again starts again, and its earlier failure goes with it.
        R"({"a":["fail",1],"b":["fail"],"a":[2,"fail",3]})",
        // A failure stops the list's elements but not the others'; a later value of another kind stays.
        R"({"a":[1,"fail",2],"b":[3],"a":"text"})",
        R"({"a":{"b":[1]},"b":7})",
        // Not an object at the top: nothing is streamed.
        R"([{"a":[1]}])",
        R"("a")",
        // Text that breaks after some elements were handed out.
        R"({"a":[1,2,)",
        R"({"a":[1,{"b":2}]]})",
    };
    for (const auto& text : texts)
        expectReadAsTheLibraryReads(text, keys);
}

// An element's own reader is offered each object element's text first. Declining every one leaves
// the read exactly the library's, whatever the pieces; taking them hands over each object's exact text,
// and the reads after it go on where it ended.
TEST(JSONListReader, OffersObjectElementsAsTheirTextAndReadsDeclinedOnesAgain)
{
    const std::vector<std::string> keys = {"a"};
    const std::vector<std::string> texts = {
        R"({"a":[{"x":"}]\"{["},{"y":[1,{"z":2}]},3,"s",{"w":"\\"},[4]],"b":{"c":1}})",
        R"({"a":[{"x":1} , {"x":2}],"a":[{"x":3}]})",
        R"({"a":[{"x":"fail"},{"x":2}]})",
        // Text that breaks inside an object element, or after one.
        R"({"a":[{"x":"unterminated)",
        R"({"a":[{"x":1},)",
        R"({"a":[{"x":1}}]})",
    };
    const auto read = [&](const std::string& text, std::size_t pieceSize, bool take,
                          std::vector<std::string>* taken) {
        ListRead result;
        const auto nextPiece = piecesOf(text, pieceSize);
        try {
            const auto parsed = engine::readJSONWithStreamedLists(
                nextPiece, keys,
                [&](std::string_view list, const Json& value, const std::string& path) {
                    seeElement(result, list, value, path);
                },
                [&](std::string_view list) { result.events.push_back("restart " + std::string(list)); },
                std::numeric_limits<std::size_t>::max(),
                [&](std::string_view, std::string_view elementText, const std::string& path) {
                    if (take)
                        taken->push_back(path + " " + std::string(elementText));
                    return take;
                });
            result.document = parsed.document;
            for (const auto& [key, failure] : parsed.firstElementFailures)
                result.failures[key] = failureText(failure);
        } catch (const engine::EngineDecodingError& error) {
            EXPECT_STREQ(error.what(), "The data is not valid JSON.");
            result.valid = false;
        }
        return result;
    };
    for (const auto& text : texts) {
        const ListRead expected = libraryRead(text, keys);
        for (const std::size_t pieceSize : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            SCOPED_TRACE("pieces of " + std::to_string(pieceSize) + ": " + text);
            const ListRead declined = read(text, pieceSize, false, nullptr);
            ASSERT_EQ(declined.valid, expected.valid);
            if (expected.valid) {
                EXPECT_TRUE(sameTree(declined.document, expected.document));
                EXPECT_EQ(declined.events, expected.events);
                EXPECT_EQ(declined.failures, expected.failures);
            }
        }
    }
    std::vector<std::string> taken;
    const ListRead took = read(texts[0], 1, true, &taken);
    EXPECT_TRUE(took.valid);
    EXPECT_EQ(taken, (std::vector<std::string>{R"(a[0] {"x":"}]\"{["})", R"(a[1] {"y":[1,{"z":2}]})",
                                               R"(a[4] {"w":"\\"})"}));
    EXPECT_TRUE(sameTree(took.document, Json::parse(R"({"a":[],"b":{"c":1}})")));

    // An object longer than a string may be is read by the general reader, which refuses its string.
    const std::string longString = R"({"a":[{"x":")" + std::string(40, 'l') + R"("}]})";
    bool offered = false;
    EXPECT_THROW(engine::readJSONWithStreamedLists(
                     piecesOf(longString, 0), keys, [](std::string_view, const Json&, const std::string&) {},
                     {}, 30,
                     [&](std::string_view, std::string_view, const std::string&) { return offered = true; }),
                 engine::EngineDecodingError);
    EXPECT_FALSE(offered);
}

} // namespace
} // namespace tess
