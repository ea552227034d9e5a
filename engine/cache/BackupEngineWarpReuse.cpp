/*
 * Finds, for a batch of files, the stored Backup entries whose payloads can be used again.
 * Candidates pass three tests of rising cost: a metadata comparison, a lookup of their payload
 * keys in one bucket listing, and last a SHA-256 of the file on disk. Questions without an answer
 * are grouped by path in `open`, and the manifests are walked from the greatest key down until
 * that map is empty. Answers keep the positions of their questions, with an empty slot where
 * nothing matched.
 */
#include "engine/cache/BackupEngineWarpReuse.h"

#include "engine/restore/RestoreIntegrityChecks.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

namespace tess {

namespace {

// One second in nanoseconds. The bound is inclusive: times 1,000,000,000 apart match,
// 1,000,000,001 do not.
constexpr std::int64_t kSecond = 1'000'000'000;

// A difference that would overflow counts as a mismatch.
bool withinASecond(std::int64_t a, std::int64_t b)
{
    std::int64_t difference = 0;
    // The minimum value is refused as well, because negating it below would itself overflow.
    if (__builtin_sub_overflow(a, b, &difference) || difference == std::numeric_limits<std::int64_t>::min())
        return false;
    return (difference < 0 ? -difference : difference) <= kSecond;
}

} // namespace

bool warpEntryMetadataMatches(const BackupEngineSnapshotEntry& backup, const BackupEngineWarpFileEntry& warp)
{
    if (backup.kind != BackupEngineSnapshotEntryKind::file || backup.size != warp.size ||
        !withinASecond(backup.modificationTimeNanoseconds, warp.modificationTimeNanoseconds))
        return false;
    // A birth time missing on either side neither matches nor rejects.
    if (backup.birthTimeNanoseconds && warp.birthTimeNanoseconds &&
        !withinASecond(*backup.birthTimeNanoseconds, *warp.birthTimeNanoseconds))
        return false;
    // Hard-link identities known to both sides decide alone, and the status-change times are then
    // not looked at. Without them, a missing status-change time on either side is a mismatch.
    if (backup.hardLinkIdentity() && warp.hardLinkIdentity)
        return *backup.hardLinkIdentity() == *warp.hardLinkIdentity;
    return backup.statusChangeTimeNanoseconds && warp.statusChangeTimeNanoseconds &&
           withinASecond(*backup.statusChangeTimeNanoseconds, *warp.statusChangeTimeNanoseconds);
}

QCoro::Task<std::vector<std::optional<BackupEngineSnapshotEntry>>>
reusableBackupEntriesForWarp(BackupEngineWarpReuseSources sources,
                             std::vector<BackupEngineWarpReuseQuestion> questions, std::stop_token token)
{
    std::vector<std::optional<BackupEngineSnapshotEntry>> answers(questions.size());
    // The files still without an answer, by path.
    std::unordered_map<std::string, std::vector<std::size_t>> open;
    for (std::size_t index = 0; index < questions.size(); ++index)
        if (questions[index].entry.kind == BackupEngineSnapshotEntryKind::file)
            open[questions[index].absolutePath].push_back(index);
    if (open.empty())
        co_return answers;
    auto loading = sources.loadLocalManifestIndex();
    auto manifestKeys = co_await std::move(loading);
    std::set<std::string> stored;
    {
        auto listing = sources.listBackupObjectKeys(token);
        for (auto& key : co_await std::move(listing))
            if (key.starts_with("payload_"))
                stored.insert(std::move(key));
    }
    const auto reusable = [&](const BackupEngineSnapshotEntry& found,
                              BackupEngineWarpReuseQuestion& question) {
        if (!warpEntryMetadataMatches(found, question.entry))
            return false;
        std::vector<std::string> backupKeys;
        for (const auto& part : found.sortedPayloadParts())
            if (part.payloadNamespace.value_or(TessellariumPayloadNamespace::backup) == TessellariumPayloadNamespace::backup)
                backupKeys.push_back(part.key);
        // Emptiness is tested first because all_of over no keys is true: an entry without a Backup
        // part would otherwise pass as fully stored.
        if (backupKeys.empty() ||
            !std::all_of(backupKeys.begin(), backupKeys.end(), [&](const auto& part) { return stored.contains(part); }))
            return false;
        // Metadata alone may match a file whose content changed (a rewrite within the same second, times
        // set back): only the same content is reused.
        if (!found.contentChecksumSHA256)
            return false;
        // The digest is kept in the question, so an older manifest tried for the same file does
        // not hash it again.
        if (!question.entry.contentChecksumSHA256)
            question.entry.contentChecksumSHA256 = sha256HexOfFile(question.absolutePath);
        return *question.entry.contentChecksumSHA256 == *found.contentChecksumSHA256;
    };
    // Sorted ascending and walked in reverse, so the greatest key text is asked first.
    std::sort(manifestKeys.begin(), manifestKeys.end());
    for (auto key = manifestKeys.rbegin(); key != manifestKeys.rend() && !open.empty(); ++key) {
        const auto manifest = sources.loadCachedManifest(*key);
        // The first entry of each asked path in this manifest; a mismatch sends the path to the next older
        // one.
        std::unordered_map<std::string_view, const BackupEngineSnapshotEntry*> firstAt;
        // The views and pointers in firstAt borrow from `manifest`, which lives for this one
        // iteration.
        for (const auto& candidate : manifest.entries)
            if (open.contains(candidate.path))
                firstAt.try_emplace(candidate.path, &candidate);
        for (const auto& [path, found] : firstAt) {
            auto& waiting = open.find(std::string(path))->second;
            std::erase_if(waiting, [&](std::size_t index) {
                if (!reusable(*found, questions[index]))
                    return false;
                answers[index] = *found;
                return true;
            });
        }
        // Dropping answered paths lets the outer loop end before it loads older manifests.
        std::erase_if(open, [](const auto& asked) { return asked.second.empty(); });
    }
    co_return answers;
}

} // namespace tess
