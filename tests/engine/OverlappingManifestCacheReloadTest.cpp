// Two reloads of the manifest cache index that overlap: whichever read ends first, the index that
// stands afterwards is the one the later reload read, and a reload that started earlier never replaces
// it, nor marks the cache as unreadable once the later one has installed its index.

#include "engine/cache/BackupEngineManifestCache.h"
#include "tests/engine/RestoreControllerFixture.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

BackupEngineSnapshotManifest emptySnapshot(int hour)
{
    BackupEngineSnapshotManifest m;
    m.capturedAt = m.createdAt = Clock::from_time_t(1'700'000'000) + std::chrono::hours(hour);
    m.sourceRoots = {"/src"};
    BackupEngineSnapshotEntry root;
    root.path = "/src";
    root.kind = BackupEngineSnapshotEntryKind::directory;
    m.entries = {root};
    return m;
}

struct OverlappingReloads : test::RestoreControllerFixture {
    const std::string kept = "manifest_20231114221320_A.json.lzfse";
    const std::string slow = "manifest_20231114221320_B.json.lzfse";
    const std::string added = "manifest_20231114221320_C.json.lzfse";

    std::vector<std::string> indexedKeys() const
    {
        std::vector<std::string> keys;
        for (const auto& summary : BackupEngineControllerTestAccess::manifestIndex(*controller).summaries())
            keys.push_back(summary.manifestKey);
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

// The first reload's read of one manifest file is held open (a pipe under the manifest's name) while
// the cache changes and a second reload runs; then the first read gets its bytes and ends.
TEST_F(OverlappingReloads, TheReloadThatStartedLastStands)
{
    struct Case {
        const char* name;
        bool olderEndsFirst;
        bool olderReadsGarbage;
    };
    const std::vector<Case> cases = {
        {"the older read ends after the newer reload", false, false},
        {"the older read ends before the newer reload starts", true, false},
        {"the older read fails after the newer reload", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path cache = BackupEngineControllerTestAccess::manifestCacheDirectoryURL(*controller);
        fs::remove_all(cache);
        BackupEngineControllerTestAccess::writeCachedManifest(
            *controller, encodeManifestForStorage(emptySnapshot(1)), kept);
        BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller).clearAll();
        const fs::path pipe = cache / slow;
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

        auto older = controller->reloadSnapshotSummaries();
        // Opening the pipe for writing returns once the older reload's read has opened it.
        const int writer = ::open(pipe.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        fs::remove(pipe);
        BackupEngineControllerTestAccess::writeCachedManifest(
            *controller, encodeManifestForStorage(emptySnapshot(3)), added);
        const auto release = [&] {
            const auto bytes = c.olderReadsGarbage ? std::vector<std::uint8_t>{'n', 'o'}
                                                   : encodeManifestForStorage(emptySnapshot(2));
            ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            ::close(writer);
        };
        if (c.olderEndsFirst) {
            release();
            test::runSync(std::move(older));
            EXPECT_EQ(indexedKeys(), (std::vector<std::string>{kept, slow}));
            test::runSync(controller->reloadSnapshotSummaries());
        } else {
            auto newer = controller->reloadSnapshotSummaries();
            test::runSync(std::move(newer));
            release();
            // Dropped, whether its read succeeded or failed.
            EXPECT_FALSE(test::failureOf([&] { test::runSync(std::move(older)); }));
        }
        EXPECT_EQ(indexedKeys(), (std::vector<std::string>{kept, added}));
        EXPECT_FALSE(BackupEngineControllerTestAccess::persistedStateSafetyFaults(*controller)
                         .contains(BackupEnginePersistedStateSafetyFaultKind::manifestCache));
    }
}

} // namespace
} // namespace tess
