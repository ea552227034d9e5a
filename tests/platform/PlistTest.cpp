/*
 * Checks that property list values survive encoding and decoding, and that malformed input and
 * values that cannot be stored are refused. Most tests build a Value, pass it through encodeBinary
 * and decode, and compare the result with the original, so they rest on Value equality, which the
 * first test pins down. A binary plist and an XML one given as literals check decode apart from
 * this encoder, and a Python script checks the encoder apart from this decoder. The last test
 * covers the lenient typed readers, which return defaults where the decoder would throw.
 */
#include "platform/Plist.h"

#include "platform/base/Crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

namespace plist_test {

using namespace tess::plist;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

// The offset may be negative, for dates before the reference date. The sum converts to Date
// implicitly, which compiles only while Date can hold microseconds without loss.
Date referenceDatePlus(microseconds offset)
{
    return Date(seconds(kReferenceDateUnixSeconds)) + offset;
}

Data hex(std::string_view text)
{
    return tess::crypto::bytesFromHex(text).value();
}

// Views the text's own bytes without copying, so the text must outlive the call. A string literal
// passed here arrives without its terminating NUL.
Value decodeText(std::string_view text)
{
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace

TEST(PlistValue, EqualityIsByTypeAndContent)
{
    EXPECT_EQ(Value(1), Value(std::int64_t{1}));
    // Numbers of equal size but different type must differ; otherwise the round trips below would
    // not notice an integer that came back as a real or a boolean.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value("1"), Value(1));
    EXPECT_EQ(Value(Array{Value("a"), Value(2)}), Value(Array{Value("a"), Value(2)}));
    EXPECT_NE(Value(Array{Value("a"), Value(2)}), Value(Array{Value(2), Value("a")}));
    EXPECT_EQ(Value(Dictionary{{"k", Value(Data{1, 2})}}), Value(Dictionary{{"k", Value(Data{1, 2})}}));
    EXPECT_NE(Value(Dictionary{{"k", Value(Data{1, 2})}}), Value(Dictionary{{"k", Value(Data{1, 3})}}));
}

TEST(PlistBinary, EveryKindOfValueRoundTrips)
{
    // The integers sit at the edges of the format's storage widths: 255 is the last to fit one
    // byte, 256 needs two, and 4294967296 (2 to the 32nd) needs eight. 0.1 and 1e300 would both
    // change if a real were narrowed to 32 bits.
    const Value cases[] = {
        Value(""),
        Value("plain"),
        Value("Grüße ✓ 日本語 🎉"),
        Value(0),
        Value(-1),
        Value(255),
        Value(256),
        Value(std::int64_t{4'294'967'296}),
        Value(std::numeric_limits<std::int64_t>::max()),
        Value(std::numeric_limits<std::int64_t>::min()),
        Value(0.0),
        Value(-2.5),
        Value(0.1),
        Value(1e300),
        Value(true),
        Value(false),
        Value(Data{}),
        Value(Data{0x00, 0xff, 0x10}),
        Value(Array{}),
        Value(Dictionary{}),
        Value(Array{Value("a"), Value(Array{Value(1)}), Value(Dictionary{{"x", Value(false)}})}),
        Value(Dictionary{{"", Value(1)},
                         {"ключ", Value("значение")},
                         {"nested", Value(Dictionary{{"d", Value(Data{7})}})}}),
    };
    for (const auto& value : cases) {
        const Data bytes = encodeBinary(value);
        // Must be fatal: the next check forms begin() + 8, which is undefined for a shorter
        // buffer.
        ASSERT_GE(bytes.size(), 8u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
        EXPECT_EQ(decode(bytes), value) << encodeXml(value);
    }
}

TEST(PlistBinary, DatesRoundTripToTheMicrosecond)
{
    // Values around whole seconds and on both sides of the reference date, where a truncating
    // reader loses a microsecond or the sign.
    const microseconds offsets[] = {
        0us,
        1us,
        -1us,
        999'999us,
        -999'999us,
        500'000us,
        -500'000us,
        1'999'999us,
        -1'000'001us,
        725'846'400'123'456us,
        -31'622'400'750'000us,
        2'147'483'647'999'999us,
        -2'147'483'647'999'999us,
    };
    for (const auto offset : offsets) {
        // The format keeps a date as a double counting seconds. Just below 2^31 seconds
        // neighbouring doubles are about 0.24 microseconds apart, so rounding to the nearest
        // microsecond still recovers each offset exactly.
        const Value value(Dictionary{{"at", Value(referenceDatePlus(offset))}});
        EXPECT_EQ(decode(encodeBinary(value)), value) << offset.count();
    }
}

TEST(PlistBinary, DatesBeyondThe32BitSecondRangeAreRefused)
{
    // One microsecond past the largest offset of the round-trip test: 2147483648 s against
    // 2147483647.999999 s. The shift is done in 64 bits because in a 32-bit int it would land on
    // the sign bit and give a date far in the past.
    const Value tooLate(referenceDatePlus(seconds(std::int64_t{1} << 31)));
    EXPECT_FALSE(isValidForBinaryFormat(tooLate));
    // Caught by hand, since EXPECT_THROW would check the exception's type but not its kind.
    try {
        encodeBinary(tooLate);
        FAIL() << "an out-of-range date was written";
    } catch (const PlistError& error) {
        EXPECT_EQ(error.kind(), PlistError::Kind::invalidValue);
    }
}

TEST(PlistBinary, TextThatCannotBeStoredFaithfullyIsInvalid)
{
    struct Case {
        const char* name;
        Value value;
        bool valid;
    };
    // The embedded NUL needs the explicit length 3, or the string would end after "a". The bytes
    // e2 9c are the first two of the three that make up the check mark; c0 af spells "/" (0x2f) in
    // two bytes instead of one; ed a0 80 works out to U+D800, half of a surrogate pair. The last
    // two cases show that keys and nested elements are checked as well as the top-level text.
    const Case cases[] = {
        {"valid text", Value("ok ✓"), true},
        {"embedded NUL", Value(std::string("a\0b", 3)), false},
        {"lone continuation byte", Value(std::string("\x80")), false},
        {"truncated sequence", Value(std::string("\xe2\x9c")), false},
        {"overlong slash", Value(std::string("\xc0\xaf")), false},
        {"surrogate", Value(std::string("\xed\xa0\x80")), false},
        {"invalid key", Value(Dictionary{{std::string("\xff"), Value(1)}}), false},
        {"invalid nested text", Value(Array{Value(Array{Value(std::string("\xff"))})}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidForBinaryFormat(c.value), c.valid) << c.name;
        // The check made in advance and the encoder must agree: whatever the first rejects, the
        // second has to throw on.
        if (!c.valid) {
            EXPECT_THROW(encodeBinary(c.value), PlistError) << c.name;
        }
    }
}

TEST(PlistBinary, NestingDeeperThanTheLimitIsRefused)
{
    Value deep(Array{});
    // Starts from one empty array and wraps it once per turn, so the result holds
    // kMaximumNestingDepth + 1 arrays. The limit therefore counts the levels below the outermost
    // array, and one further wrap exceeds it.
    for (int i = 0; i < kMaximumNestingDepth; ++i)
        deep = Value(Array{deep});
    EXPECT_TRUE(isValidForBinaryFormat(deep));
    EXPECT_EQ(decode(encodeBinary(deep)), deep);
    Value tooDeep(Array{deep});
    EXPECT_FALSE(isValidForBinaryFormat(tooDeep));
}

TEST(PlistDecode, ReadsABinaryPlistWrittenByAnotherImplementation)
{
    // Written by Python's plistlib (sorted keys, naive datetimes taken as UTC).
    const Data bytes = hex("62706c6973743030dc0102030405060708090a0b0c0d0e0f10111516191a1b1c1d536269675464617"
                           "4615464617465556561726c79546c6973"
                           "74586e65676174697665566e6573746564526e6f547265616c55736d616c6c5474657874537965731"
                           "37fffffffffffffff440001feff3341c5"
                           "a1da528fcd6833c17e28500c000000a312131451611001a013ffffffffffffffd6d11718516bd0082"
                           "33fe00000000000001380000000000000"
                           "00670047007200fc00df006500202713090821252a2f353a434a4d52585d616a6f78818587898a939"
                           "698999aa3acbb000000000000010100"
                           "0000000000001e000000000000000000000000000000bc");
    // "early" lies before the format's 2001 reference date, so its stored seconds are negative
    // with a fraction: -31622400.75, which is 366 days and 0.75 s back. Truncating or mishandling
    // the sign would shift it.
    const Value expected(Dictionary{
        {"big", Value(std::numeric_limits<std::int64_t>::max())},
        {"data", Value(Data{0x00, 0x01, 0xfe, 0xff})},
        {"date", Value(Date(sys_days(2024y / January / 2) + 3h + 4min + 5s + 123'456us))},
        {"early", Value(Date(sys_days(1999y / December / 31) + 23h + 59min + 59s + 250'000us))},
        {"list", Value(Array{Value("a"), Value(1), Value(Array{})})},
        {"negative", Value(-42)},
        {"nested", Value(Dictionary{{"k", Value(Dictionary{})}})},
        {"no", Value(false)},
        {"real", Value(0.5)},
        {"small", Value(std::numeric_limits<std::int64_t>::min())},
        {"text", Value("Grüße ✓")},
        {"yes", Value(true)},
    });
    EXPECT_EQ(decode(bytes), expected);
}

TEST(PlistDecode, ReadsXmlToo)
{
    // The same decode call serves both formats, telling them apart by the bytes. The entity has to
    // come back as a plain "&", and the base64 text AAH/ as the three bytes 00 01 ff.
    const Value value = decodeText(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>n</key><integer>-7</integer><key>s</key><string>x &amp; y</string>
<key>b</key><true/><key>d</key><data>AAH/</data></dict></plist>)");
    EXPECT_EQ(value, Value(Dictionary{{"n", Value(-7)},
                                      {"s", Value("x & y")},
                                      {"b", Value(true)},
                                      {"d", Value(Data{0x00, 0x01, 0xff})}}));
}

TEST(PlistDecode, RefusesWhatIsNotAPropertyList)
{
    const Data valid = encodeBinary(Value(Dictionary{{"key", Value("value")}}));
    // Empty input is corrupt too, not an empty value. The third case keeps only the 8-byte header;
    // the fourth loses 10 bytes of the 32-byte trailer at the end, through which a reader finds
    // the objects.
    const Data cases[] = {
        Data{},
        Data{'h', 'e', 'l', 'l', 'o'},
        Data(valid.begin(), valid.begin() + 8),
        Data(valid.begin(), valid.end() - 10),
    };
    for (const auto& bytes : cases) {
        try {
            decode(bytes);
            // Not fatal, so the remaining inputs are still tried.
            ADD_FAILURE() << "decoded " << bytes.size() << " bytes";
        } catch (const PlistError& error) {
            EXPECT_EQ(error.kind(), PlistError::Kind::readCorrupt);
        }
    }
}

TEST(PlistBinary, OutputIsReadByAnotherImplementation)
{
    // A missing interpreter also gives a non-zero status from the shell, so the test is skipped
    // rather than failed.
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with plistlib is not available";
    const Value value(Dictionary{
        {"text", Value("Grüße ✓")},
        {"negative", Value(-42)},
        {"real", Value(0.25)},
        {"flag", Value(true)},
        {"at", Value(Date(sys_days(2024y / January / 2) + 3h + 4min + 5s + 123'456us))},
        {"bytes", Value(Data{0, 1, 254, 255})},
        {"list", Value(Array{Value("a"), Value(Array{})})},
    });
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const auto path =
        std::filesystem::temp_directory_path() / ("tess-plist-" + std::to_string(::getpid()) + ".plist");
    {
        // The enclosing block matters: the stream's destructor flushes and closes the file before
        // Python opens it.
        const Data bytes = encodeBinary(value);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The doubled backslashes leave \x00 and the like as escapes for Python to interpret inside
    // its bytes literal. The comparison's outcome travels back only as the exit status.
    const std::string script =
        "import plistlib,sys,datetime\n"
        "d=plistlib.load(open(sys.argv[1],'rb'))\n"
        "ok=(d=={'text':'Grüße ✓','negative':-42,'real':0.25,'flag':True,"
        "'at':datetime.datetime(2024,1,2,3,4,5,123456),'bytes':b'\\x00\\x01\\xfe\\xff','list':['a',[]]})\n"
        "sys.exit(0 if ok else 1)\n";
    const auto scriptPath = path.string() + ".py";
    // The temporary stream is destroyed at the end of this statement, so the script is complete on
    // disk before the next line runs it.
    std::ofstream(scriptPath) << script;
    const int status = std::system(("python3 " + scriptPath + " " + path.string()).c_str());
    std::filesystem::remove(path);
    std::filesystem::remove(scriptPath);
    EXPECT_EQ(status, 0);
}

TEST(PlistTypedReading, EachReadingTakesItsOwnTypesAndDefaultsOtherwise)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
    const std::int64_t minInt = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::optional<Value> value;
        bool boolean;
        std::int64_t integer;
        double real;
    };
    // Any non-zero number reads as true. Reals lose their fraction towards zero (-2.75 gives -2,
    // not -3) and are clamped to the integer range, so 1e300 gives the maximum. Text is not
    // parsed: "12" reads as 0, like a missing value.
    const Case cases[] = {
        {"nothing", std::nullopt, false, 0, 0},
        {"true", Value(true), true, 1, 1},
        {"false", Value(false), false, 0, 0},
        {"integer", Value(-42), true, -42, -42},
        {"zero", Value(0), false, 0, 0},
        {"real", Value(2.75), true, 2, 2.75},
        {"negative real", Value(-2.75), true, -2, -2.75},
        {"huge real", Value(1e300), true, maxInt, 1e300},
        {"huge negative real", Value(-1e300), true, minInt, -1e300},
        {"text", Value("12"), false, 0, 0},
        {"array", Value(Array{Value(1)}), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(booleanValue(c.value), c.boolean);
        EXPECT_EQ(integerValue(c.value), c.integer);
        EXPECT_EQ(doubleValue(c.value), c.real);
    }
    // NaN stays out of the table because it never equals itself, so the doubleValue comparison
    // there would fail. It has no integer to clamp to and reads as 0, yet it counts as true.
    EXPECT_EQ(integerValue(Value(nan)), 0);
    EXPECT_TRUE(booleanValue(Value(nan)));

    EXPECT_EQ(stringValue(Value("text")), "text");
    EXPECT_EQ(stringValue(Value(1)), std::nullopt);
    EXPECT_EQ(stringValue(std::nullopt), std::nullopt);
    // The extra parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(dataValue(Value(Data{1, 2})), (Data{1, 2}));
    EXPECT_EQ(dataValue(Value("text")), std::nullopt);
    EXPECT_EQ(stringArrayValue(Value(Array{Value("a"), Value("b")})), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stringArrayValue(Value(Array{})), std::vector<std::string>{});
    // A single element of another type voids the whole reading instead of being dropped, while an
    // empty array is a valid, empty list.
    EXPECT_EQ(stringArrayValue(Value(Array{Value("a"), Value(1)})), std::nullopt);
    EXPECT_EQ(stringArrayValue(Value("a")), std::nullopt);
}

} // namespace plist_test
