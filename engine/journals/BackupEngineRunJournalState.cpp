/*
 * Turns a Backup run's state into canonical JSON and back, and refuses a text whose values
 * contradict each other. Encoding checks nothing: it writes the values as they stand, so a state
 * that breaks a rule is found out only when its text is decoded. Decoding goes from the version to
 * the phase, then the other fields, and last the rules that span several values. One table of
 * phase names serves both directions, which keeps the written and the accepted names the same.
 */
#include "engine/journals/BackupEngineRunJournalState.h"

#include "core/TessellariumPathHelpers.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"
#include "platform/base/AsciiText.h"

#include <unordered_set>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

// These texts are what a journal holds: change one and journals written with the old text no
// longer decode. A new phase needs a row here, or it is written as an empty text.
constexpr std::pair<BackupEngineRunJournalPhase, std::string_view> kPhases[] = {
    {BackupEngineRunJournalPhase::idle, "idle"},
    {BackupEngineRunJournalPhase::scanning, "scanning"},
    {BackupEngineRunJournalPhase::droppedBelowThreshold, "droppedBelowThreshold"},
    {BackupEngineRunJournalPhase::feedingRenterd, "feedingRenterd"},
    {BackupEngineRunJournalPhase::waitingForRenterdNetwork, "waitingForRenterdNetwork"},
    {BackupEngineRunJournalPhase::finalizingSnapshot, "finalizingSnapshot"},
    {BackupEngineRunJournalPhase::finalized, "finalized"},
    {BackupEngineRunJournalPhase::failed, "failed"},
};

} // namespace

// The view points at a string literal, so it stays valid for the whole run of the program.
std::string_view rawValue(BackupEngineRunJournalPhase value)
{
    for (const auto& [phase, raw] : kPhases)
        if (phase == value)
            return raw;
    // Reached by a value without a row in the table. No row has an empty text, so decoding refuses
    // a journal written with it.
    return "";
}

std::optional<BackupEngineRunJournalPhase> backupEngineRunJournalPhase(std::string_view raw)
{
    for (const auto& [phase, text] : kPhases)
        if (text == raw)
            return phase;
    return std::nullopt;
}

std::vector<std::uint8_t> encodeBackupEngineRunJournalState(const BackupEngineRunJournalState& s)
{
    Json json = {{"version", s.version},
                 {"phase", std::string(rawValue(s.phase))},
                 {"runStartedAt", engine::formatEngineDate(s.runStartedAt)},
                 {"updatedAt", engine::formatEngineDate(s.updatedAt)},
                 {"reason", s.reason},
                 {"changedFileCount", s.changedFileCount},
                 {"changedBytesUsed", s.changedBytesUsed},
                 {"queuedFileCount", s.queuedFileCount},
                 {"queuedBytesUsed", s.queuedBytesUsed},
                 {"fedBytesUsed", s.fedBytesUsed},
                 {"sourceRoots", s.sourceRoots},
                 {"multipartBuildCount", s.multipartBuildCount},
                 {"localStagedBytesUsed", s.localStagedBytesUsed},
                 {"manifestCount", s.manifestCount}};
    // An absent optional leaves its key out altogether, and decoding reads these four keys through
    // the optional readers to match.
    if (s.firstDroppedSmallChangeObservedAt)
        json["firstDroppedSmallChangeObservedAt"] =
            engine::formatEngineDate(*s.firstDroppedSmallChangeObservedAt);
    if (s.manifestKey)
        json["manifestKey"] = *s.manifestKey;
    if (s.failureKind)
        json["failureKind"] = *s.failureKind;
    if (s.pendingPayloadKeyCount)
        json["pendingPayloadKeyCount"] = *s.pendingPayloadKeyCount;
    return engine::canonicalJSONBytes(json);
}

BackupEngineRunJournalState decodeBackupEngineRunJournalState(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    BackupEngineRunJournalState s;
    s.version = r.int64("version");
    // Tested before the other fields are read, so that a journal of another version is reported as
    // such and not as one with a missing or wrong field.
    if (s.version != BackupEngineRunJournalState::kVersion)
        r.fail("version", "Unsupported Backup run-journal version.");
    const auto phase = backupEngineRunJournalPhase(r.string("phase"));
    // `fail` must not return here, for the next statement dereferences `phase`.
    if (!phase)
        r.fail("phase", "The value at phase is not a Backup run phase.");
    s.phase = *phase;
    s.runStartedAt = r.date("runStartedAt");
    s.firstDroppedSmallChangeObservedAt = r.optionalDate("firstDroppedSmallChangeObservedAt");
    s.updatedAt = r.date("updatedAt");
    s.reason = r.string("reason");
    s.manifestKey = r.optionalString("manifestKey");
    s.failureKind = r.optionalString("failureKind");
    s.changedFileCount = r.int64("changedFileCount");
    s.changedBytesUsed = r.uint64("changedBytesUsed");
    s.queuedFileCount = r.int64("queuedFileCount");
    s.queuedBytesUsed = r.uint64("queuedBytesUsed");
    s.fedBytesUsed = r.uint64("fedBytesUsed");
    s.sourceRoots = r.strings("sourceRoots");
    s.pendingPayloadKeyCount = r.optionalInt64("pendingPayloadKeyCount");
    s.multipartBuildCount = r.int64("multipartBuildCount");
    s.localStagedBytesUsed = r.uint64("localStagedBytesUsed");
    s.manifestCount = r.int64("manifestCount");

    // Duplicates shrink the set: roots "/a", "/b", "/a" give 2 against 3 and are refused. An empty
    // list gives 0 against 0 and passes.
    bool unsafe = std::unordered_set<std::string>(s.sourceRoots.begin(), s.sourceRoots.end()).size() !=
                  s.sourceRoots.size();
    for (const auto& root : s.sourceRoots)
        unsafe = unsafe || !isCanonicalAbsolutePath(root);
    unsafe = unsafe || (s.manifestKey && !isValidManifestKey(*s.manifestKey));
    // An absent kind passes, but a present one must be the single kind known here; a new kind has
    // to be added to this test before a journal holding it can be read.
    unsafe = unsafe || (s.failureKind && *s.failureKind != kRecoveryBundleReadbackMismatchFailureKind);
    // Equal times pass, as for a run recorded at the moment it started.
    unsafe = unsafe || s.runStartedAt > s.updatedAt || isAsciiBlank(s.reason);
    unsafe = unsafe || s.changedFileCount < 0 || s.queuedFileCount < 0 || s.multipartBuildCount < 0 ||
             s.manifestCount < 0 || (s.pendingPayloadKeyCount && *s.pendingPayloadKeyCount < 0);
    // Whichever rule was broken, the error is this one, filed under "phase".
    if (unsafe)
        r.fail("phase", "The Backup run journal contains unsafe or inconsistent state.");
    return s;
}

} // namespace tess

namespace tess {

BackupEngineRunJournalState::BackupEngineRunJournalState() = default;
BackupEngineRunJournalState::BackupEngineRunJournalState(const BackupEngineRunJournalState&) = default;
BackupEngineRunJournalState::BackupEngineRunJournalState(BackupEngineRunJournalState&&) noexcept = default;
BackupEngineRunJournalState&
BackupEngineRunJournalState::operator=(const BackupEngineRunJournalState&) = default;
BackupEngineRunJournalState&
BackupEngineRunJournalState::operator=(BackupEngineRunJournalState&&) noexcept = default;
BackupEngineRunJournalState::~BackupEngineRunJournalState() = default;
// Compares every field, so a new one takes part by itself, whereas encoding and decoding each need
// a line for it.
bool BackupEngineRunJournalState::operator==(const BackupEngineRunJournalState&) const = default;

} // namespace tess
