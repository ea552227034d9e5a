/*
 * Checks the manifest compression, the naming of remote manifest objects and the choice of a
 * device namespace. The encode and decode helpers call one function and differ in the operation
 * they pass, so a round trip covers both directions of it. The identity tests feed a table of
 * saved candidates and configured values to the resolver and compare the whole answer, kind and
 * text together. The last test writes to a defaults file in a temporary folder and reads the value
 * back through the settings provider.
 */
#include "warp/model/TessellariumWarpManifestCodec.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumSettingsProviding.h"
#include "platform/UserDefaults.h"
#include "warp/model/TessellariumWarpDeviceIdentity.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tess {
namespace {

using compression::CompressionAlgorithm;
using compression::CompressionOperation;

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> bytes)
{
    return processWarpManifestData(bytes, CompressionOperation::encode, CompressionAlgorithm::lzfse);
}

std::vector<std::uint8_t> decode(std::span<const std::uint8_t> bytes)
{
    return processWarpManifestData(bytes, CompressionOperation::decode, CompressionAlgorithm::lzfse);
}

// Builds repetitive text that compresses well. The output of mt19937 is fixed by the C++ standard,
// so a given size and seed give the same bytes on every run. The loop appends whole words and may
// overshoot, hence the resize at the end; for size 0 the loop never runs and the result is empty.
std::vector<std::uint8_t> jsonLikeBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes;
    const std::string words[] = {"{\"absolutePath\" : ", "\"\\/Users\\/a\\/Docs\\/", "\",\n  ", "1700000000",
                                 "}"};
    while (bytes.size() < size) {
        // The 5 must match the number of words in the array above; a larger modulus would index
        // past its end.
        const auto& word = words[random() % 5];
        bytes.insert(bytes.end(), word.begin(), word.end());
        bytes.push_back(static_cast<std::uint8_t>('a' + random() % 26));
    }
    bytes.resize(size);
    return bytes;
}

TEST(WarpManifestCodec, RoundTripsDocumentsOfEverySizeAroundTheWindow)
{
    // 65535 and 65536 sit just below and exactly on the window, and 131072 is two full windows.
    // 400000 is six windows (393216) plus 6784 bytes, so it ends in a partly filled one.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                   std::size_t{131072}, std::size_t{400000}}) {
        SCOPED_TRACE(size);
        const auto bytes = jsonLikeBytes(size, static_cast<unsigned>(size));
        const auto encoded = encode(bytes);
        EXPECT_EQ(decode(encoded), bytes);
    }
    // A document that does not compress decodes whole even when its stored form passes the window.
    std::mt19937 random(7);
    std::vector<std::uint8_t> noise(200000);
    for (auto& byte : noise)
        byte = static_cast<std::uint8_t>(random());
    const auto encoded = encode(noise);
    // Guards the premise of the next check: if the noise had shrunk below one window, decoding it
    // would no longer cross a window boundary.
    EXPECT_GT(encoded.size(), 65536u);
    EXPECT_EQ(decode(encoded), noise);

    // Noise is stored as it is plus its blocks' framing, so a stored form of exactly two windows can be made.
    auto twoWindows = encode(noise);
    // Moves the noise length by the distance between the stored size and 131072. If 200000 bytes
    // were stored as 200100, the new length would be 200000 + 131072 - 200100 = 130972. The
    // framing changes with the length, so one correction may miss by a little and the loop tries
    // again, up to four times. The addition comes first to keep the unsigned arithmetic from going
    // below zero.
    for (int attempt = 0; attempt < 4 && twoWindows.size() != 2 * 65536; ++attempt) {
        noise.resize(noise.size() + 2 * 65536 - twoWindows.size());
        twoWindows = encode(noise);
    }
    // Fatal on purpose: with any other stored size the decode below would pass without testing the
    // exact two-window case.
    ASSERT_EQ(twoWindows.size(), 2u * 65536);
    EXPECT_EQ(decode(twoWindows), noise);
}

TEST(WarpManifestCodec, RefusesDamagedStreamsWithTheProcessingSentence)
{
    const auto encoded = encode(jsonLikeBytes(100000, 3));
    // The inputs are plain JSON that was never compressed, the first half of a stream, a stream
    // without its last four bytes, which are the LZFSE end marker, and no bytes at all. The empty
    // case also shows that an empty document must encode to something, since its round trip above
    // succeeds.
    std::vector<std::vector<std::uint8_t>> damaged = {
        {'{', '"', 'a', '"', '}'},
        std::vector<std::uint8_t>(encoded.begin(), encoded.begin() + static_cast<long>(encoded.size() / 2)),
        std::vector<std::uint8_t>(encoded.begin(), encoded.end() - 4),
        {},
    };
    // Inverting the first byte spoils the magic number that opens the first LZFSE block, while the
    // length and all other bytes stay as they were.
    auto flipped = encoded;
    flipped[0] ^= 0xFF;
    damaged.push_back(flipped);
    for (const auto& bytes : damaged) {
        SCOPED_TRACE(bytes.size());
        try {
            decode(bytes);
            // Records a failure without leaving the test, so the remaining damaged inputs are
            // still tried.
            ADD_FAILURE() << "decoded";
        } catch (const BackupEngineError& error) {
            EXPECT_EQ(error.kind(), BackupEngineError::Kind::manifestCompressionFailed);
            EXPECT_EQ(error.sentence(), "Snapshot manifest compression failed. Tessellarium could not "
                                        "process the Zira manifest data.");
        }
    }
}

TEST(WarpManifestCodec, NamesTheRemoteManifestByDeviceTimeAndWarp)
{
    // This is 2026-01-01 12:00:05.900 UTC. The expected key ends its time in 05, so the fraction
    // is cut off and not rounded up to 06.
    const auto time =
        std::chrono::sys_seconds(std::chrono::seconds(1'767'268'805)) + std::chrono::milliseconds(900);
    const char* savedZone = std::getenv("TZ");
    // The value is copied before setenv runs, because changing the variable may invalidate the
    // pointer from getenv. Afterwards the pointer serves only to tell whether TZ was set at all.
    const std::string restore = savedZone ? savedZone : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);
    ::tzset();
    // Kiritimati is 14 hours ahead of UTC, so a key built from local time would read
    // 20260102020005 and differ even in the day.
    const auto key = warpManifestObjectKey("device_abc", time, "0123456789abcdef0123456789abcdef");
    if (savedZone)
        ::setenv("TZ", restore.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(key,
              "devices/device_abc/manifests/warp_20260101120005_0123456789abcdef0123456789abcdef.json.lzfse");
    // Month, day, hour, minute and second are all single digits here, which shows that each is
    // padded to two places.
    EXPECT_EQ(warpManifestObjectKey("d",
                                    std::chrono::sys_days(std::chrono::year(2030) / 2 / 3) +
                                        std::chrono::hours(4) + std::chrono::minutes(5) +
                                        std::chrono::seconds(6),
                                    "w"),
              "devices/d/manifests/warp_20300203040506_w.json.lzfse");
}

using Kind = TessellariumWarpDeviceIdentityResolution::Kind;
using Candidates = std::vector<TessellariumWarpDeviceIdentityCandidate>;

// Makes a candidate whose device and key agree. The case that needs them to disagree spells out
// both values itself.
TessellariumWarpDeviceIdentityCandidate savedIn(const std::string& deviceID)
{
    return {deviceID, "devices/" + deviceID + "/manifests/warp_20260101120000_w.json.lzfse"};
}

TEST(WarpDeviceIdentity, AnswersUseAdoptCreateOrRefuse)
{
    // The text in the expected answer depends on its kind: the device for use and adopt, nothing
    // for create, and the sentence to report for refuse.
    struct Case {
        const char* name;
        std::optional<std::string> configured;
        Candidates candidates;
        bool complete;
        TessellariumWarpDeviceIdentityResolution expected;
    };
    // A saved namespace wins over a different configured one: device_a saved and device_b
    // configured gives adopt with device_a. An incomplete mirror refuses even when both agree. An
    // empty configured value counts as none, but one with a trailing space is refused, not
    // trimmed.
    const std::vector<Case> cases = {
        {"saved equals configured",
         "device_a",
         {savedIn("device_a"), savedIn("device_a")},
         true,
         {Kind::use, "device_a"}},
        {"saved, none configured", std::nullopt, {savedIn("device_a")}, true, {Kind::adopt, "device_a"}},
        {"saved differs from configured", "device_b", {savedIn("device_a")}, true, {Kind::adopt, "device_a"}},
        {"nothing at all", std::nullopt, {}, true, {Kind::create, ""}},
        {"empty configured", "", {}, true, {Kind::create, ""}},
        {"safe configured", "device_b", {}, true, {Kind::use, "device_b"}},
        {"unreadable mirror",
         "device_a",
         {savedIn("device_a")},
         false,
         {Kind::refuse, "The saved Zira manifest mirror is not completely readable."}},
        {"key under another device",
         std::nullopt,
         {{"device_a", "devices/device_b/manifests/warp_20260101120000_w.json.lzfse"}},
         true,
         {Kind::refuse, "A saved Zira manifest has an unsafe device namespace."}},
        {"unsafe saved namespace",
         std::nullopt,
         {savedIn("..")},
         true,
         {Kind::refuse, "A saved Zira manifest has an unsafe device namespace."}},
        {"two namespaces",
         std::nullopt,
         {savedIn("device_a"), savedIn("device_b")},
         true,
         {Kind::refuse, "Saved Zira manifests span more than one device namespace."}},
        {"trailing space",
         "device_a ",
         {},
         true,
         {Kind::refuse, "The configured Zira device namespace is unsafe."}},
        {"slash", "device/a", {}, true, {Kind::refuse, "The configured Zira device namespace is unsafe."}},
        {"backslash",
         "device\\a",
         {},
         true,
         {Kind::refuse, "The configured Zira device namespace is unsafe."}},
        {"dot", ".", {}, true, {Kind::refuse, "The configured Zira device namespace is unsafe."}},
        {"line break",
         "\ndevice",
         {},
         true,
         {Kind::refuse, "The configured Zira device namespace is unsafe."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolveWarpDeviceIdentity(c.configured, c.candidates, c.complete), c.expected);
    }
    // The explicit length 3 keeps the NUL inside the string; without it the literal would end at
    // the NUL and only "a" would be tested.
    EXPECT_FALSE(isSafeWarpDeviceNamespace(std::string("a\0b", 3)));
    EXPECT_TRUE(isSafeWarpDeviceNamespace("device_0123"));
}

TEST(WarpDeviceIdentity, ReadsTheConfiguredNamespaceFromTheUserDefaults)
{
    test::TemporaryDirectory folder;
    auto defaults = std::make_shared<UserDefaults>("test", folder.path() / "test.plist");
    // The provider shares the defaults object, so the values set below are seen without building a
    // new provider.
    TessellariumUserDefaultsSettingsProvider settings(defaults);
    EXPECT_FALSE(configuredWarpDeviceID(settings));
    ASSERT_TRUE(defaults->set(plist::Value(""), kWarpDeviceIDSettingsKey));
    // A stored empty string reads as no device, just like a missing key.
    EXPECT_FALSE(configuredWarpDeviceID(settings));
    ASSERT_TRUE(defaults->set(plist::Value("device_a"), kWarpDeviceIDSettingsKey));
    EXPECT_EQ(configuredWarpDeviceID(settings), "device_a");

    const auto made = makeWarpDeviceNamespace();
    // 7 characters of "device_" plus 32 lowercase hex digits make 39; the search below starts at
    // index 7 to skip the prefix.
    ASSERT_EQ(made.size(), 39u);
    EXPECT_TRUE(made.starts_with("device_"));
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_NE(made, makeWarpDeviceNamespace());
}

} // namespace
} // namespace tess
