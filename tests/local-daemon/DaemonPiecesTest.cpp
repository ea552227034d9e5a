/*
 * Checks small building blocks of a storage daemon one at a time, in memory, without starting the
 * daemon: command-line parsing, date, duration and amount texts, wallet seeds and addresses, the
 * key stream, and route matching. Most tests walk a table of inputs and compare with literal
 * results; the HTTP date, wallet address and key stream are also worked out a second way, through
 * the C library or libsodium, so an error has to occur in both to slip by. No state is shared
 * between the tests, so they can run in any order. The route tests sit in a second block inside
 * the daemon's own namespace.
 */
#include "local-daemon/DaemonCrypto.h"
#include "local-daemon/DaemonOptions.h"
#include "local-daemon/DaemonValues.h"
#include "local-daemon/RoutePattern.h"
#include "local-daemon/WalletSeed.h"
#include "platform/base/Bip39.h"
#include "renterd/supervisor/RenterdCommandLine.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <gtest/gtest.h>
#include <set>
#include <sodium.h>
#include <tuple>
#include <vector>

using namespace tess::localdaemon;
using tess::formatInternetDate;

namespace {

// Ties the code that builds the launch line to the code that parses it. A flag renamed or dropped
// on one side alone makes the parse fail or an expected option come out wrong.
TEST(DaemonOptions, TheProgramsFullCommandLineParses)
{
    // The line the program launches the daemon with, from the program's own code.
    tess::RenterdLaunchConfiguration configuration;
    configuration.dataDirectoryPath = "/data/Renterd";
    configuration.logFilePath = "/data/renterd.log";
    configuration.s3Address = "localhost:8080";
    const std::vector<std::string> line = tess::buildDaemonArguments(configuration, true, false);
    // Pins the length of the line, so adding or removing an argument fails here first and calls
    // for another look at the expectations below.
    ASSERT_EQ(line.size(), 25U);
    const ParsedCommandLine parsed = parseCommandLine(line);
    ASSERT_TRUE(parsed.options) << parsed.errorText;
    // A reference into `parsed`, valid only while that object lives; the assertion before it
    // guarantees the optional holds a value.
    const DaemonOptions& o = *parsed.options;
    EXPECT_TRUE(o.instantSync);
    EXPECT_FALSE(o.openUI);
    EXPECT_EQ(o.dataDirectory, "/data/Renterd");
    EXPECT_EQ(o.httpAddress, "127.0.0.1:9980");
    EXPECT_EQ(o.gatewayAddress, ":9981");
    EXPECT_EQ(o.s3Address, "localhost:8080");
    // 268435456 is 256 * 1024 * 1024, so the limit arrives as a plain count of bytes.
    EXPECT_EQ(o.uploadMaxMemory, 268435456ULL);
    EXPECT_EQ(o.downloadMaxMemory, 268435456ULL);
    EXPECT_EQ(o.uploadSectorTimeout, std::chrono::minutes(5));
    EXPECT_EQ(o.migratorUploadSectorTimeout, std::chrono::minutes(5));
    EXPECT_DOUBLE_EQ(o.migratorHealthCutoff, 0.75);
    EXPECT_EQ(o.logLevel, "warn");
    EXPECT_EQ(o.logFilePath, "/data/renterd.log");
    EXPECT_FALSE(o.autopilotEnabled);
    EXPECT_TRUE(o.command.empty());

    // One dash and two dashes are equivalent, and a value may follow "=" or stand as the next
    // argument.
    const ParsedCommandLine noFile = parseCommandLine({"--log.file.enabled=false", "-dir", "x"});
    ASSERT_TRUE(noFile.options);
    EXPECT_FALSE(noFile.options->logFileEnabled);
    EXPECT_EQ(noFile.options->dataDirectory, "x");
}

TEST(DaemonOptions, RefusalsFollowGoFlagRules)
{
    // A refused line yields no options, but an exit status and an error text. Malformed flags and
    // bad flag values give status 2; an unknown command or surplus command arguments give status
    // 1.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string firstLine;
    };
    // Messages name the flag with one dash however it was typed, and the name stops at "=", so
    // "--unknown" is reported as "-unknown" and "-x=1" as "-x". In the "-1" case the argument is
    // taken as the flag's value despite its dash, and is then refused as a number.
    const std::vector<Case> cases = {
        {{"--unknown"}, 2, "flag provided but not defined: -unknown"},
        {{"-x=1"}, 2, "flag provided but not defined: -x"},
        {{"--dir"}, 2, "flag needs an argument: -dir"},
        {{"--instant=nope"}, 2, "invalid boolean value \"nope\" for -instant: parse error"},
        {{"--worker.uploadMaxMemory", "-1"},
         2,
         "invalid value \"-1\" for flag -worker.uploadMaxMemory: parse error"},
        {{"--worker.uploadSectorTimeout", "5"},
         2,
         "invalid value \"5\" for flag -worker.uploadSectorTimeout: parse error"},
        {{"--autopilot.migratorHealthCutoff", "most"},
         2,
         "invalid value \"most\" for flag -autopilot.migratorHealthCutoff: parse error"},
        {{"---dir", "x"}, 2, "bad flag syntax: ---dir"},
        {{"launch"}, 1, "unknown command \"launch\""},
        {{"seed", "extra"}, 1, "too many arguments for command \"seed\""},
    };
    for (const Case& c : cases) {
        const ParsedCommandLine parsed = parseCommandLine(c.arguments);
        EXPECT_FALSE(parsed.options) << c.arguments.front();
        EXPECT_EQ(parsed.exitStatus, c.status) << c.arguments.front();
        // Only the first line is compared, so further text may follow it. If there is no newline,
        // find returns npos and substr yields the whole text.
        EXPECT_EQ(parsed.errorText.substr(0, parsed.errorText.find('\n')), c.firstLine);
    }
    // Asking for help also ends without running, but with status 0; the list of flags travels in
    // errorText.
    const ParsedCommandLine help = parseCommandLine({"-h"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.errorText.find("-worker.uploadMaxMemory"), std::string::npos);
    const ParsedCommandLine seed = parseCommandLine({"--dir", "x", "seed"});
    ASSERT_TRUE(seed.options);
    EXPECT_EQ(seed.options->command, "seed");
    // "--" ends the flags: what follows is the command.
    EXPECT_EQ(parseCommandLine({"--", "version"}).options->command, "version");
}

TEST(DaemonValues, HttpDatesReadAsTheCLocalesStrftimeWritesThem)
{
    // The header's form as gmtime and strftime write it in the C locale, for instants around the ends
    // of days, months, leap days and centuries, before 1970 and far ahead (within the clock's range); a fraction of a second is
    // dropped, not rounded.
    using namespace std::chrono;
    // Some of the instants: 951782400 is 29 February 2000, a leap day in a century year, while
    // 4107542400 is 1 March 2100, the day after 28 February because 2100 has none. -2208988800 is
    // the first second of 1900, and the value one below it falls in 1899.
    for (const std::int64_t unixSeconds :
         {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1740824130}, std::int64_t{951782399},
          std::int64_t{951782400}, std::int64_t{4107542400}, std::int64_t{4102444799},
          std::int64_t{1709164800}, std::int64_t{-2208988800}, std::int64_t{-2208988801},
          std::int64_t{7258118400}, std::int64_t{1767225599}}) {
        const std::time_t t = static_cast<std::time_t>(unixSeconds);
        std::tm fields{};
        ASSERT_NE(gmtime_r(&t, &fields), nullptr);
        // The text is 29 characters plus the terminator, so 64 bytes leave ample room.
        char expected[64];
        // %a and %b follow the process's current locale. A program starts in the "C" locale; a
        // setlocale call elsewhere in this test program could change the expected names.
        std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &fields);
        // The added 999 ms matter most before 1970: -1 s plus 999 ms is -0.001 s, which must still
        // read as 23:59:59 on 31 December 1969. Truncating toward zero would give midnight of 1
        // January 1970, so the conversion has to round down.
        EXPECT_EQ(httpDate(Clock::from_time_t(t) + milliseconds(999)), expected) << unixSeconds;
    }
    // A fixed text as well, so that the check does not rest on strftime alone.
    EXPECT_EQ(httpDate(Clock::from_time_t(1740824130)), "Sat, 01 Mar 2025 10:15:30 GMT");
}

TEST(DaemonValues, GoDurationsHastingsAndTimes)
{
    struct Duration {
        const char* text;
        std::optional<std::chrono::nanoseconds> value;
    };
    using namespace std::chrono;
    // Units add up, so "1h30m" is 90 minutes, and fractions and a leading minus are accepted. A
    // number without a unit is refused, except "0"; so are a unit without a number and an unknown
    // unit.
    for (const Duration& d :
         {Duration{"5m", minutes(5)}, Duration{"1h30m", minutes(90)}, Duration{"250ms", milliseconds(250)},
          Duration{"1.5s", milliseconds(1500)}, Duration{"0", nanoseconds(0)}, Duration{"-2s", seconds(-2)},
          Duration{"5", std::nullopt}, Duration{"m", std::nullopt}, Duration{"5x", std::nullopt},
          Duration{"", std::nullopt}}) {
        EXPECT_EQ(parseGoDuration(d.text), d.value) << d.text;
    }
    const std::string big = "340282366920938463463374607431768211455"; // 2^128 - 1 has 39 digits: refused
    EXPECT_FALSE(parseHastings(big));
    // This amount is far beyond 64 bits, so the round trip fails if either direction passes
    // through a 64-bit integer or a double.
    EXPECT_EQ(hastingsText(*parseHastings("1000000000000000000000000000")), "1000000000000000000000000000");
    EXPECT_FALSE(parseHastings("12a"));
    EXPECT_FALSE(parseHastings("-1"));
    const TimePoint t = Clock::from_time_t(1740824130); // 2025-03-01T10:15:30Z
    EXPECT_EQ(formatInternetDate(t + milliseconds(999)), "2025-03-01T10:15:30Z");
    EXPECT_EQ(sqlTime(t), "2025-03-01 10:15:30+00:00");
    EXPECT_EQ(parseSqlTime("2025-03-01 10:15:30+00:00"), t);
    // The offset is subtracted, 12:15:30 at +02:00 being 10:15:30 UTC, and the fraction is
    // dropped: the result equals t exactly, not t plus 0.123456789 s.
    EXPECT_EQ(parseSqlTime("2025-03-01 12:15:30.123456789+02:00"), t);
    // A second stamp right after the first, and the first again: each gets its own text.
    EXPECT_EQ(sqlTime(t + seconds(1)), "2025-03-01 10:15:31+00:00");
    // No 29 February lies between, so month, day and time of day all repeat and only the year
    // differs. A text reused on the strength of those matching fields would show here.
    EXPECT_EQ(sqlTime(t + hours(24 * 365)), "2026-03-01 10:15:30+00:00");
    EXPECT_EQ(sqlTime(t), "2025-03-01 10:15:30+00:00");
    // Stamps in the daemon's own form and others read alike: the instants as timegm counts them
    // (fields past their range carry on), with the offset applied.
    struct Stamp {
        const char* text;
        std::optional<std::int64_t> unixSeconds;
    };
    // Overflow carries into the next field: second 60 on 29 February 2024 becomes midnight of 1
    // March, 31 February 2025 becomes 3 March, day 00 of March becomes 28 February, and month 13
    // becomes January 2026. A stamp without an offset counts as UTC, and -01:30 adds 5400 seconds.
    // Slashes in the date or a missing time are refused.
    for (const Stamp& s :
         {Stamp{"1970-01-01 00:00:00+00:00", 0}, Stamp{"1969-12-31 23:59:59+00:00", -1},
          Stamp{"2024-02-29 23:59:60+00:00", 1709251200}, Stamp{"2025-02-31 00:00:00+00:00", 1740960000},
          Stamp{"2025-03-00 10:15:30+00:00", 1740737730}, Stamp{"2025-03-01T10:15:30Z", 1740824130},
          Stamp{"2025-03-01 10:15:30.5", 1740824130}, Stamp{"2025-03-01 10:15:30-01:30", 1740829530},
          Stamp{"2000-01-01 99:99:99+00:00", 946684800 + 99 * 3600 + 99 * 60 + 99},
          Stamp{"2025-13-01 00:00:00+00:00", 1767225600}, Stamp{"2025-03-01 1:15:30+00:00", 1740791730},
          Stamp{"2025/03/01 10:15:30", std::nullopt}, Stamp{"2025-03-01", std::nullopt}}) {
        const auto parsed = parseSqlTime(s.text);
        // Both sides must agree on whether there is a value; that makes it valid to dereference
        // s.unixSeconds below once `parsed` is known to be set.
        ASSERT_EQ(parsed.has_value(), s.unixSeconds.has_value()) << s.text;
        if (parsed) {
            EXPECT_EQ(Clock::to_time_t(*parsed), *s.unixSeconds) << s.text;
        }
    }
}

TEST(WalletSeed, AddressIsTheStandardUnlockHashOfKeyZero)
{
    const std::string phrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";
    const WalletSeed seed = walletSeedFromPhrase(phrase);
    // 76 hex digits are 38 bytes: a 32-byte hash followed by a 6-byte checksum.
    ASSERT_EQ(seed.address.size(), 76U);
    EXPECT_EQ(seed.recoveryPhrase, phrase);

    // The same derivation written out step by step with libsodium directly.
    const auto entropy = tess::bip39::entropyFromMnemonic(phrase);
    unsigned char walletSeed[32], keyInput[40], keySeed[32], publicKey[32], secretKey[64];
    crypto_generichash(walletSeed, 32, entropy.data(), entropy.size(), nullptr, 0);
    std::memcpy(keyInput, walletSeed, 32);
    // The last 8 bytes of the hashed input are the key's index; zero selects the first key.
    std::memset(keyInput + 32, 0, 8);
    crypto_generichash(keySeed, 32, keyInput, 40, nullptr, 0);
    crypto_sign_seed_keypair(publicKey, secretKey, keySeed);
    // Leaves are hashed behind a 0x00 byte and inner nodes behind 0x01, so a leaf's data can't
    // pass for a pair of child hashes. Both prefixes are part of the address and can't change
    // without changing every address.
    auto leaf = [](const unsigned char* data, std::size_t size, unsigned char* out) {
        std::vector<unsigned char> buffer{0x00};
        buffer.insert(buffer.end(), data, data + size);
        crypto_generichash(out, 32, buffer.data(), buffer.size(), nullptr, 0);
    };
    auto node = [](const unsigned char* left, const unsigned char* right, unsigned char* out) {
        unsigned char buffer[65];
        buffer[0] = 0x01;
        std::memcpy(buffer + 1, left, 32);
        std::memcpy(buffer + 33, right, 32);
        crypto_generichash(out, 32, buffer, sizeof buffer, nullptr, 0);
    };
    // Both numbers are 8-byte little-endian: a timelock of 0 and 1 required signature.
    unsigned char timelock[8] = {0}, required[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    // The 56 bytes are a 16-byte algorithm name padded with zeros, the key length 32 as an 8-byte
    // little-endian number, and the 32-byte public key at offset 24. The initializer zeroes the
    // rest, which the padding and the upper length bytes rely on.
    unsigned char unlockKey[56] = {'e', 'd', '2', '5', '5', '1', '9'};
    unlockKey[16] = 32;
    std::memcpy(unlockKey + 24, publicKey, 32);
    unsigned char l0[32], l1[32], l2[32], n0[32], root[32], check[32];
    leaf(timelock, 8, l0);
    leaf(unlockKey, 56, l1);
    leaf(required, 8, l2);
    // With three leaves the first two are paired and the third joins one level up unchanged,
    // giving node(node(l0, l1), l2). The order of the leaves is part of the result.
    node(l0, l1, n0);
    node(n0, l2, root);
    crypto_generichash(check, 32, root, 32, nullptr, 0);
    // Only the first 6 of the checksum's 32 bytes go into the address.
    std::string expected = tess::crypto::lowerHex(std::span<const std::uint8_t>(root, 32)) +
                           tess::crypto::lowerHex(std::span<const std::uint8_t>(check, 6));
    EXPECT_EQ(seed.address, expected);

    EXPECT_NE(walletSeedFromPhrase(
                  "letter advice cage absurd amount doctor acoustic avoid letter advice cage above")
                  .address,
              seed.address);
    // Only 12-word phrases are wallet seeds.
    std::string twentyFour;
    // Twenty-three times "abandon" and then "art" is a valid 24-word BIP-39 phrase, so the refusal
    // comes from its length and not from a bad checksum.
    for (int i = 0; i < 23; ++i)
        twentyFour += "abandon ";
    EXPECT_THROW(walletSeedFromPhrase(twentyFour + "art"), tess::Bip39Error);
    // A new seed must be fully recoverable from its phrase alone, address included.
    const WalletSeed fresh = generateWalletSeed();
    EXPECT_EQ(walletSeedFromPhrase(fresh.recoveryPhrase), fresh);
}

// The key stream is XChaCha20 as libsodium computes it, wherever it starts (also across the block
// counter's low word) and whatever the length.
TEST(DaemonCrypto, KeyStreamIsXChaCha20)
{
    const Key256 key = randomKey();
    // The byte offset at which the block counter first needs more than 32 bits: 2^32 blocks of 64
    // bytes, or 2^38 bytes.
    const std::uint64_t wrap = (std::uint64_t{1} << 32) * 64;
    // The offsets aim at block edges: 64 * 5 + 63 is the last byte of block 5, and wrap - 100
    // starts at byte 28 of block 2^32 - 2, so its 300 bytes run 200 past the wrap. The 3 MiB case
    // covers a long run from an unaligned start.
    for (const auto& [nonce, offset, size] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>>{
             {0, 0, 1},
             {3, 0, 4096},
             {3, 17, 100},
             {9, 64 * 5 + 63, 1},
             {0xfedcba9876543210ULL, 1000, 3 << 20},
             {1, wrap - 100, 300},
             {1, wrap * 3 + 5, 70},
         }) {
        std::vector<std::uint8_t> input(size);
        for (std::size_t i = 0; i < size; ++i)
            input[i] = static_cast<std::uint8_t>(i * 131 + 7);
        std::vector<std::uint8_t> ours(size);
        xorKeyStream(key, nonce, offset, input.data(), ours.data(), size);
        // libsodium's reference: whole blocks from the offset's block on, then the stretch the offset covers.
        std::array<unsigned char, crypto_stream_xchacha20_NONCEBYTES> nonceBytes{};
        // The 64-bit nonce fills the first 8 of the 24 nonce bytes, lowest byte first; the other
        // 16 stay zero. Another byte order would make data encrypted earlier unreadable.
        for (int i = 0; i < 8; ++i)
            nonceBytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(nonce >> (8 * i));
        const std::size_t skip = static_cast<std::size_t>(offset % 64);
        // XORing zeros leaves the bare key stream. The skipped bytes are generated too, because
        // libsodium can start only at a whole block: offset 17 with size 100 needs 117 bytes, of
        // which the first 17 are ignored.
        std::vector<std::uint8_t> stream(skip + size, 0);
        crypto_stream_xchacha20_xor_ic(stream.data(), stream.data(), stream.size(), nonceBytes.data(), offset / 64,
                                       key.data());
        std::vector<std::uint8_t> expected(size);
        for (std::size_t i = 0; i < size; ++i)
            expected[i] = static_cast<std::uint8_t>(input[i] ^ stream[skip + i]);
        EXPECT_EQ(ours, expected) << "nonce " << nonce << " offset " << offset << " size " << size;
    }
}

// Keys are never handed out twice, nor wiped before use.
TEST(DaemonCrypto, KeysAreNeverHandedOutTwice)
{
    std::set<Key256> keys;
    for (int i = 0; i < 200; ++i) {
        const Key256 key = randomKey();
        EXPECT_NE(key, Key256{});
        keys.insert(key);
    }
    // The set drops duplicates, so a single repeated key would leave 199.
    EXPECT_EQ(keys.size(), 200u);
}

TEST(DaemonCrypto, KeyStreamCanStartAnywhere)
{
    const Key256 key = randomKey();
    std::vector<std::uint8_t> whole(1000, 0x5a);
    xorKeyStream(key, 7, 0, whole.data(), whole.size());
    for (std::uint64_t offset : {0ULL, 1ULL, 63ULL, 64ULL, 65ULL, 500ULL}) {
        // All input bytes are equal, so encrypting from an offset must reproduce the tail of
        // `whole`: at offset 65, the 935 bytes from whole[65] on. The values 63, 64 and 65
        // surround the first block edge. This overload works in place, overwriting its buffer.
        std::vector<std::uint8_t> part(1000 - offset, 0x5a);
        xorKeyStream(key, 7, offset, part.data(), part.size());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)))
            << offset;
    }
    // Same key and data under another nonce must give other bytes; otherwise two pieces of data
    // would share one key stream.
    std::vector<std::uint8_t> other(1000, 0x5a);
    xorKeyStream(key, 8, 0, other.data(), other.size());
    EXPECT_NE(other, whole);
    EXPECT_EQ(tess::crypto::lowerHex(tess::crypto::md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(tess::crypto::lowerHex(tess::crypto::md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // BLAKE2b-256 of the empty input.
    EXPECT_EQ(tess::crypto::lowerHex(blake2b256(std::string_view())),
              "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
}

} // namespace

namespace tess::localdaemon {
namespace {

TEST(RoutePattern, SegmentsTakeOneNonEmptyPieceAndARestTakesEverythingLeft)
{
    using Captures = std::optional<std::vector<std::string>>;
    // Three outcomes are kept apart: nullopt is no match, an empty list is a match of a pattern
    // without captures, and a list holding one empty string is a rest that matched nothing.
    struct Case {
        const char* pattern;
        const char* path;
        Captures expected;
    };
    // A ":" segment needs at least one character and stops at the next slash, while a "*" rest may
    // be empty and may contain slashes. Captured text is handed over as it stands: "%2F" is not
    // decoded. The slash before the rest is still required, so "/api/worker/object" does not
    // match.
    const Case cases[] = {
        {"/api/bus/state", "/api/bus/state", std::vector<std::string>{}},
        {"/api/bus/state", "/api/bus/state/", std::nullopt},
        {"/api/bus/state", "/api/bus/stat", std::nullopt},
        {"/api/bus/contract/:id/revision", "/api/bus/contract/fcid-1/revision", std::vector<std::string>{"fcid-1"}},
        {"/api/bus/contract/:id/revision", "/api/bus/contract//revision", std::nullopt},
        {"/api/bus/contract/:id/revision", "/api/bus/contract/a/b/revision", std::nullopt},
        {"/api/bus/contract/:id/revision", "/api/bus/contract/a/revisions", std::nullopt},
        {"/api/bus/host/:id", "/api/bus/host/ed25519:ab", std::vector<std::string>{"ed25519:ab"}},
        {"/api/bus/host/:id", "/api/bus/host/", std::nullopt},
        {"/api/worker/object/*key", "/api/worker/object/", std::vector<std::string>{""}},
        {"/api/worker/object/*key", "/api/worker/object/a/b c/%2F", std::vector<std::string>{"a/b c/%2F"}},
        {"/api/worker/object/*key", "/api/worker/objects/a", std::nullopt},
        {"/api/worker/object/*key", "/api/worker/object", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RoutePattern(c.pattern).match(c.path), c.expected) << c.pattern << " " << c.path;
        // The router's quick look never passes over a route that matches.
        if (c.expected)
            EXPECT_TRUE(RoutePattern(c.pattern).mayMatch(c.path)) << c.pattern << " " << c.path;
    }
    // Only a path that begins with the pattern's leading text may match it.
    EXPECT_FALSE(RoutePattern("/api/bus/state").mayMatch("/api/bus/stat"));
    EXPECT_FALSE(RoutePattern("/api/bus/host/:id").mayMatch("/api/bus/hosts/a"));
    EXPECT_FALSE(RoutePattern("/api/worker/object/*key").mayMatch("/api/bus/object/a"));
    // A true answer is no promise: the text before ":id" agrees, yet match would refuse this path
    // because "other" is not "revision". Callers still have to call match.
    EXPECT_TRUE(RoutePattern("/api/bus/contract/:id/revision").mayMatch("/api/bus/contract/a/other"));

    // Bad patterns fail when constructed, not when a request arrives: the first two don't begin
    // with a slash, the third has text after its rest, and the last puts a capture in the middle
    // of a segment.
    for (const char* refused : {":id", "*key", "/api/*key/more", "/api/x:id"})
        EXPECT_THROW(RoutePattern{refused}, std::logic_error) << refused;
}

} // namespace
} // namespace tess::localdaemon
