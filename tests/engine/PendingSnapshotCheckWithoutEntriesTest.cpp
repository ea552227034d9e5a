// The check a pending snapshot journal gets before it replaces the old one keeps none of its entries,
// and the check of the values a journal is written from reads no text; both must still refuse exactly
// what decoding refuses, with the same error.

#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/model/EngineJSON.h"
#include "tests/engine/JournalTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace tess {
namespace {

constexpr const char* kOwnFormKeyA = "payload_0123456789abcdef0123456789abcdef";
constexpr const char* kOwnFormKeyB = "payload_fedcba9876543210fedcba9876543210";

TEST(PendingSnapshotCheckWithoutEntries, RefusesWhatDecodingRefusesWithTheSameError)
{
    BackupEnginePendingSnapshotState valid;
    valid.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    valid.firstPendingChangeAt = valid.lastScanFinishedAt = valid.capturedAt;
    valid.sourceRoots = {"/src"};
    valid.entries = {test::journalEntry("/src", std::nullopt), test::journalEntry("/src/a", "payload_1"),
                     test::journalEntry("/src/b", "payload_1"), test::journalEntry("/src/c", "payload_2")};
    valid.pendingPayloadKeys = {"payload_1", "payload_2"};
    valid.capturedRedundancySettings = {10, 30};

    // The check keeps no path of a journal whose paths come in order, as the writer puts them, and
    // checks any other order the full way; both must answer as decoding does.
    struct Case {
        const char* name;
        std::function<void(BackupEnginePendingSnapshotState&)> mutate;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}, false},
        {"duplicate path", [](auto& s) { s.entries.push_back(s.entries[1]); }, true},
        {"outside the roots",
         [](auto& s) { s.entries.push_back(test::journalEntry("/srcx/a", std::nullopt)); }, true},
        {"outside the roots, first in order",
         [](auto& s) { s.entries.insert(s.entries.begin(), test::journalEntry("/a", std::nullopt)); }, true},
        {"out of order, every path inside", [](auto& s) { std::reverse(s.entries.begin(), s.entries.end()); },
         false},
        {"out of order and outside the roots",
         [](auto& s) {
             std::reverse(s.entries.begin(), s.entries.end());
             s.entries.push_back(test::journalEntry("/srcx/a", std::nullopt));
         },
         true},
        {"two roots in order",
         [](auto& s) {
             s.sourceRoots.push_back("/tmp");
             s.entries.push_back(test::journalEntry("/tmp", std::nullopt));
             s.entries.push_back(test::journalEntry("/tmp/x", std::nullopt));
         },
         false},
        {"a key no entry uses", [](auto& s) { s.pendingPayloadKeys.push_back("payload_3"); }, true},
        {"an entry's key missing", [](auto& s) { s.pendingPayloadKeys = {"payload_1"}; }, true},
        // The check reads a list in order where it lies and puts any other in order first.
        {"keys out of order",
         [](auto& s) {
             s.pendingPayloadKeys = {"payload_2", "payload_1"};
         },
         false},
        {"a key twice, in order",
         [](auto& s) {
             s.pendingPayloadKeys = {"payload_1", "payload_1", "payload_2"};
         },
         true},
        {"a key twice, out of order",
         [](auto& s) {
             s.pendingPayloadKeys = {"payload_2", "payload_1", "payload_2"};
         },
         true},
        {"a key in place of another, in order",
         [](auto& s) {
             s.pendingPayloadKeys = {"payload_1", "payload_3"};
         },
         true},
        // Keys of the program's own form are held packed; the list in order is matched as they are.
        {"keys of the program's form, each used",
         [](auto& s) {
             s.entries[1].payloadKey = s.entries[2].payloadKey = kOwnFormKeyA;
             s.entries[3].payloadKey = kOwnFormKeyB;
             s.pendingPayloadKeys = {kOwnFormKeyA, kOwnFormKeyB};
         },
         false},
        {"a key of the program's form no entry uses",
         [](auto& s) {
             s.entries[1].payloadKey = s.entries[2].payloadKey = kOwnFormKeyA;
             s.pendingPayloadKeys = {kOwnFormKeyA, "payload_2", kOwnFormKeyB};
         },
         true},
        {"an entry's key of the program's form missing",
         [](auto& s) {
             s.entries[1].payloadKey = kOwnFormKeyA;
             s.entries[3].payloadKey = kOwnFormKeyB;
             s.pendingPayloadKeys = {kOwnFormKeyA, "payload_1"};
         },
         true},
        {"bad root and duplicate path",
         [](auto& s) {
             s.sourceRoots = {"/src/../src"};
             s.entries.push_back(s.entries[0]);
         },
         true},
        {"no roots", [](auto& s) { s.sourceRoots.clear(); }, false},
        {"a checksum that is no SHA-256", [](auto& s) { s.entries[2].contentChecksumSHA256 = "xyz"; }, true},
        {"a hard-link primary path that is not canonical",
         [](auto& s) { s.entries[2].setHardLinkPrimaryPath("/src/../b"); }, true},
        {"an entry path that is not canonical", [](auto& s) { s.entries[3].path = "/src/./c"; }, true},
        {"a negative size", [](auto& s) { s.entries[1].size = -1; }, true},
        {"another version", [](auto& s) { s.version = 99; }, true},
        {"a protection shape without shards",
         [](auto& s) {
             s.capturedRedundancySettings = {0, 30};
         },
         true},
        {"a slab fill outside its range", [](auto& s) { s.minimumSlabFillFraction = 1.5; }, true},
        {"a provisional manifest key of another form",
         [](auto& s) { s.provisionalManifestKey = "manifests/other.json"; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = valid;
        c.mutate(state);
        const auto bytes = encodeBackupEnginePendingSnapshotState(state);
        const auto decoded =
            test::decodingFailure([&] { (void)decodeBackupEnginePendingSnapshotState(bytes); });
        EXPECT_EQ(test::decodingFailure([&] { validateBackupEnginePendingSnapshotState(bytes); }), decoded);
        EXPECT_EQ(decoded.has_value(), c.refused);
        // The values the text is written from, checked without the text, as a save checks them.
        EXPECT_EQ(
            test::decodingFailure([&] {
                checkBackupEnginePendingSnapshotStateValues(
                    state, state.entries.size(),
                    [&state](std::size_t i) -> const BackupEngineSnapshotEntry& { return state.entries[i]; });
            }),
            decoded);
    }

    // A damaged entry or key list is refused by both, with the error decoding gives first: the check
    // reads the keys as they stream by, decoding reads them from the document.
    struct Damage {
        const char* name;
        std::function<void(engine::Json&)> apply;
    };
    const std::vector<Damage> damages = {
        {"an entry that does not decode", [](auto& json) { json["entries"][2]["size"] = "three"; }},
        {"a key that is not text", [](auto& json) { json["pendingPayloadKeys"][1] = 2; }},
        {"a key that is an object", [](auto& json) { json["pendingPayloadKeys"][0] = engine::Json::object(); }},
        {"keys that are not a list", [](auto& json) { json["pendingPayloadKeys"] = "payload_1"; }},
        {"no keys", [](auto& json) { json.erase("pendingPayloadKeys"); }},
        {"a bad entry and a bad key",
         [](auto& json) {
             json["entries"][2]["size"] = "three";
             json["pendingPayloadKeys"][1] = 2;
         }},
        {"a bad key and a bad version",
         [](auto& json) {
             json["pendingPayloadKeys"][1] = 2;
             json["version"] = 99;
         }},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        auto json = engine::parseEngineJSON(encodeBackupEnginePendingSnapshotState(valid));
        damage.apply(json);
        const auto damaged = engine::canonicalJSONBytes(json);
        const auto decoded =
            test::decodingFailure([&] { (void)decodeBackupEnginePendingSnapshotState(damaged); });
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(test::decodingFailure([&] { validateBackupEnginePendingSnapshotState(damaged); }), decoded);
    }

    // A key list given twice counts as its last value, in the check as in decoding.
    const auto text = [](const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); };
    auto repeated = text(encodeBackupEnginePendingSnapshotState(valid));
    const auto at = repeated.find("\"pendingPayloadKeys\":");
    ASSERT_NE(at, std::string::npos);
    for (const char* first : {"[\"payload_1\"],", "[\"payload_9\",3],"}) {
        SCOPED_TRACE(first);
        auto twice = repeated;
        twice.insert(at, std::string("\"pendingPayloadKeys\":") + first);
        const std::vector<std::uint8_t> bytes(twice.begin(), twice.end());
        const auto decoded = test::decodingFailure([&] { (void)decodeBackupEnginePendingSnapshotState(bytes); });
        EXPECT_FALSE(decoded.has_value());
        EXPECT_EQ(test::decodingFailure([&] { validateBackupEnginePendingSnapshotState(bytes); }), decoded);
    }
}

} // namespace
} // namespace tess
