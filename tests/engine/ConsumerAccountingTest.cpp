// The consumer accounting built alone over a manifest index: what it protects and when its byte count
// is made again.

#include "engine/cache/BackupEngineConsumerAccounting.h"
#include "engine/cache/BackupEngineManifestIndex.h"

#include <gtest/gtest.h>

namespace tess {
namespace consumer_accounting_test {

using N = TessellariumPayloadNamespace;

// The single part starts at offset 0 and is as long as the file, so the entry and its payload
// agree on the byte count. With no namespace given the part carries nullopt, and the first test
// expects such a payload to be protected under N::backup.
BackupEngineSnapshotEntry storedFile(const std::string& path, std::int64_t size, const std::string& key,
                                     std::optional<N> payloadNamespace = std::nullopt)
{
    BackupEngineSnapshotEntry entry;
    entry.path = path;
    entry.kind = BackupEngineSnapshotEntryKind::file;
    entry.size = size;
    entry.payloadParts = {BackupEngineSnapshotPayloadPart{key, 0, size, payloadNamespace}};
    return entry;
}

BackupEngineSnapshotManifest manifestOnDay(int day, std::vector<BackupEngineSnapshotEntry> entries)
{
    BackupEngineSnapshotManifest manifest;
    // Days count from the clock's epoch, so the order of manifests is fixed by their numbers and
    // not by when the test runs: day 2 is newer than day 1 by 24 hours.
    manifest.createdAt = std::chrono::system_clock::time_point(std::chrono::hours(24 * day));
    manifest.entries = std::move(entries);
    return manifest;
}

BackupEngineSnapshotSummary offered(const std::string& manifestKey)
{
    // Only the key is filled in. Whatever the accounting knows of the snapshot's files it must
    // find in the index under that same key.
    BackupEngineSnapshotSummary summary;
    summary.manifestKey = manifestKey;
    return summary;
}

struct ConsumerAccounting : ::testing::Test {
    // Manifests get in through install, so the folder named by the callback need not exist.
    BackupEngineManifestIndex index{[] { return std::filesystem::path("/nonexistent/ManifestCache"); }};
    std::vector<BackupEngineSnapshotSummary> summaries;
    bool savedStateSafe = true;
    BackupEngineConsumerWarpAccounting warp{.isProtectedSetComplete = true};
    std::uint64_t warpSelectionRevision = 0;
    // Declared last because its callbacks read the members above: members are built in order and
    // destroyed in reverse, so those outlive it. The callbacks return the present values, which
    // lets a test change a field and simply ask again.
    BackupEngineConsumerAccounting accounting{{
        .manifestIndex = index,
        .publishedSnapshotSummaries = [this]() -> const std::vector<BackupEngineSnapshotSummary>& {
            return summaries;
        },
        .isSavedStateSafe = [this] { return savedStateSafe; },
        .warpAccounting = [this] { return warp; },
        .warpProtectedSelectionRevision = [this] { return warpSelectionRevision; },
    }};

    // An older snapshot whose file /gone (10 bytes) the newer one no longer has.
    void installDeletedFile()
    {
        BackupEngineLocalManifestIndex installed;
        installed.manifestsByKey.emplace("manifest_new", manifestOnDay(2, {}));
        installed.manifestsByKey.emplace("manifest_old",
                                         manifestOnDay(1, {storedFile("/gone", 10, "payload_gone")}));
        // Installs without digests. Each call installs the same content, so a changed answer after
        // a second call comes from the install itself.
        index.install(std::move(installed));
    }
};

TEST_F(ConsumerAccounting, ProtectsOfferedManifestsTheirFilesAndZiraAndSaysWhetherThatIsWhole)
{
    BackupEngineLocalManifestIndex installed;
    installed.manifestsByKey.emplace(
        "manifest_a",
        manifestOnDay(1, {storedFile("/a", 4, "payload_a"), storedFile("/w", 4, "payload_w", N::warp)}));
    index.install(std::move(installed));
    // No manifest names this payload, so it can reach the result only through the warp accounting.
    warp.protectedReferences = {{N::warp, "payload_zira"}};

    struct Case {
        const char* name;
        std::vector<std::string> offeredKeys;
        bool savedStateSafe;
        bool warpComplete;
        TessellariumPayloadReferenceSet expected;
        bool complete;
    };
    // The offered manifest's own key is protected along with its files' payloads, each under the
    // namespace of its part.
    const TessellariumPayloadReferenceSet all = {{N::backup, "manifest_a"},
                                                 {N::backup, "payload_a"},
                                                 {N::warp, "payload_w"},
                                                 {N::warp, "payload_zira"}};
    const std::vector<Case> cases = {
        {"every manifest known", {"manifest_a"}, true, true, all, true},
        {"a manifest the index lacks is protected itself and leaves the set incomplete",
         {"manifest_a", "manifest_missing"},
         true,
         true,
         [&] {
             // Works on a copy, so the rows below still compare with the plain four references.
             auto references = all;
             references.insert({N::backup, "manifest_missing"});
             return references;
         }(),
         false},
        {"unsafe saved state", {"manifest_a"}, false, true, all, false},
        {"Zira's own selection incomplete", {"manifest_a"}, true, false, all, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through the whole loop, so each row sets all three inputs anew and
        // none inherits an incomplete state.
        summaries.clear();
        for (const auto& key : c.offeredKeys)
            summaries.push_back(offered(key));
        savedStateSafe = c.savedStateSafe;
        warp.isProtectedSetComplete = c.warpComplete;
        const auto result = accounting.protectedPayloadReferences();
        // An unsafe saved state or an incomplete warp selection lowers only the flag; the
        // references found are still returned in full.
        EXPECT_EQ(result.references, c.expected);
        EXPECT_EQ(result.isComplete, c.complete);
    }
}

TEST_F(ConsumerAccounting, RetainedDeletedBytesAreKeptUntilTheIndexOrZiraChanges)
{
    installDeletedFile();
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 10u);

    // Zira now uses the object, but says nothing changed: the count made for this revision stands.
    warp.activeReferences = {{N::backup, "payload_gone"}};
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 10u);

    // The new revision forces a fresh count, which now sees payload_gone among the active
    // references, so 10 becomes 0.
    warp.revision += 1;
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 0u);

    // Cleared without raising the revision, so the 0 stays until the install below.
    warp.activeReferences.clear();
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 0u);
    installDeletedFile();
    EXPECT_EQ(accounting.retainedDeletedLogicalBytes(), 10u) << "a new install is a new index revision";
}

// What the protected set is made of changes whenever the set may: a reload of the same cached bytes
// keeps it, other bytes, a file whose bytes are not named, another offered snapshot, an unsafe saved
// state or Zira's selection change it.
TEST_F(ConsumerAccounting, TheProtectedSetsRevisionChangesWithEachOfItsSourcesAndOnlyWithThem)
{
    const auto digestOf = [](std::string_view text) {
        return crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    // Both manifests are the same on every call and only the digests differ, so a changed revision
    // after an install is due to the digests alone.
    const auto install = [&](std::map<std::string, crypto::Sha256Digest> digests) {
        BackupEngineLocalManifestIndex installed;
        installed.manifestsByKey.emplace("manifest_a", manifestOnDay(1, {storedFile("/a", 4, "payload_a")}));
        installed.manifestsByKey.emplace("manifest_b", manifestOnDay(2, {storedFile("/b", 4, "payload_b")}));
        index.install(std::move(installed), std::move(digests));
    };
    const std::map<std::string, crypto::Sha256Digest> bytes{{"manifest_a", digestOf("a")},
                                                            {"manifest_b", digestOf("b")}};
    install(bytes);
    summaries = {offered("manifest_a")};
    auto last = accounting.protectedPayloadReferencesRevision();

    struct Step {
        const char* name;
        std::function<void()> change;
        bool changes;
    };
    // The steps build on one another: each runs on the state the previous one left, so their order
    // is part of the test.
    const std::vector<Step> steps = {
        {"nothing", [] {}, false},
        {"the same cached bytes installed again", [&] { install(bytes); }, false},
        {"other bytes for one manifest",
         [&] {
             auto other = bytes;
             // Only manifest_a is offered at this point, yet new bytes for manifest_b must still
             // change the revision.
             other["manifest_b"] = digestOf("b2");
             install(other);
         },
         true},
        {"a manifest whose bytes are not named",
         [&] {
             // Leaves manifest_b without a digest. The next install names both but has nothing to
             // compare manifest_b with, so it counts as a change; only the one after it compares
             // two fully named sets.
             install({{"manifest_a", digestOf("a")}});
         },
         true},
        {"after which the same named bytes are no proof either", [&] { install(bytes); }, true},
        {"but now they are", [&] { install(bytes); }, false},
        {"another offered snapshot", [&] { summaries.push_back(offered("manifest_b")); }, true},
        {"an unsafe saved state", [&] { savedStateSafe = false; }, true},
        {"Zira's selection", [&] { warpSelectionRevision += 1; }, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto revision = accounting.protectedPayloadReferencesRevision();
        // Checks both directions at once: a missed change and a needless one fail alike.
        EXPECT_EQ(revision != last, step.changes);
        last = revision;
    }
}

} // namespace consumer_accounting_test
} // namespace tess
