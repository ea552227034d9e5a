// The check a pending snapshot journal gets before it replaces the old one keeps none of its entries;
// it must still refuse exactly what decoding refuses, with the same error.

#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/model/EngineJSON.h"
#include "tests/engine/JournalTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace tess {
namespace {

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

    struct Case {
        const char* name;
        std::function<void(BackupEnginePendingSnapshotState&)> mutate;
    };
    const std::vector<Case> cases = {
        {"valid", [](auto&) {}},
        {"duplicate path", [](auto& s) { s.entries.push_back(s.entries[1]); }},
        {"outside the roots",
         [](auto& s) { s.entries.push_back(test::journalEntry("/srcx/a", std::nullopt)); }},
        {"a key no entry uses", [](auto& s) { s.pendingPayloadKeys.push_back("payload_3"); }},
        {"an entry's key missing", [](auto& s) { s.pendingPayloadKeys = {"payload_1"}; }},
        {"bad root and duplicate path",
         [](auto& s) {
             s.sourceRoots = {"/src/../src"};
             s.entries.push_back(s.entries[0]);
         }},
        {"no roots", [](auto& s) { s.sourceRoots.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = valid;
        c.mutate(state);
        const auto bytes = encodeBackupEnginePendingSnapshotState(state);
        const auto decoded =
            test::decodingFailure([&] { (void)decodeBackupEnginePendingSnapshotState(bytes); });
        EXPECT_EQ(test::decodingFailure([&] { validateBackupEnginePendingSnapshotState(bytes); }), decoded);
        EXPECT_EQ(decoded.has_value(), std::string(c.name) != "valid" && std::string(c.name) != "no roots");
    }

    // An entry that does not decode is refused by both, with the entry's own error.
    auto json = engine::parseEngineJSON(encodeBackupEnginePendingSnapshotState(valid));
    json["entries"][2]["size"] = "three";
    const auto damaged = engine::canonicalJSONBytes(json);
    const auto decoded =
        test::decodingFailure([&] { (void)decodeBackupEnginePendingSnapshotState(damaged); });
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(test::decodingFailure([&] { validateBackupEnginePendingSnapshotState(damaged); }), decoded);
}

} // namespace
} // namespace tess
