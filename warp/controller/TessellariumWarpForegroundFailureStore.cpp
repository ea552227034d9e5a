/*
 * Keeps the latest unresolved failure of each kind in a map and mirrors that map into one settings
 * value as JSON. Loading replaces the map from the saved bytes, filters out stale warnings and
 * does not publish. Recording, resolving and clearing change the map first, then persist it, then
 * publish the newest description left. Persisting rewrites the whole value from the map, so the
 * map has to be complete before it is called.
 */
#include "warp/controller/TessellariumWarpForegroundFailureStore.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumSettingsProviding.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/TimeSource.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "warp/model/TessellariumWarpPathRules.h"
#include "warp/model/TessellariumWarpTryLaterErrors.h"

#include <algorithm>
#include <set>

namespace tess {

namespace {

using Kind = TessellariumWarpForegroundFailureKind;
using Record = TessellariumWarpForegroundFailureRecord;

// Network words an older program kept as failures although the request only waited for the link.
const std::set<std::string>& transientNetworkTexts()
{
    // Compared with the whole description after trimming and lowercasing, so entries must be in
    // lower case. "The request timed out." with a trailing line break matches; the same words
    // inside a longer sentence do not.
    static const std::set<std::string> texts = {"the network connection was lost.",
                                                "the internet connection appears to be offline.",
                                                "a server with the specified hostname could not be found.",
                                                "could not connect to the server.", "the request timed out."};
    return texts;
}

// Finder request stops an older program kept as failed uploads.
const std::set<std::string>& transientFinderTexts()
{
    // Matched in the same way as the network texts, as whole lowercased sentences, but applied to
    // upload failures only.
    static const std::set<std::string> texts = {
        "tessellarium is terminating and renterd network work has been stopped.",
        "ziz3 oreve could not become ready for backup. ziz3 oreve is checking upload setup. usually under 2 "
        "minutes."};
    return texts;
}

} // namespace

std::string warpErrorDescription(const std::exception_ptr& error)
{
    return std::string(trimmedWhitespaceAndNewlines(localizedDescription(error)));
}

TessellariumWarpForegroundFailureStore::TessellariumWarpForegroundFailureStore(Needs needs)
    : needs_(std::move(needs))
{
}

void TessellariumWarpForegroundFailureStore::log(const std::string& kind, const std::string& message) const
{
    if (needs_.log)
        needs_.log(kind, message);
}

void TessellariumWarpForegroundFailureStore::publish() const
{
    // Passes an empty optional when no failure is left, which lets the receiver take an old
    // warning down.
    if (needs_.publishLatest)
        needs_.publishLatest(latestDescription());
}

void TessellariumWarpForegroundFailureStore::load()
{
    // Emptied before the settings are looked at, so a load without settings or without a saved
    // value ends with no failures and not with those from before.
    byKind_.clear();
    if (!needs_.settings)
        return;
    const auto saved = needs_.settings->data(kSettingsKey);
    if (!saved)
        return;
    std::vector<Record> records;
    bool readable = true;
    try {
        records = decodeWarpForegroundFailureRecordsJSON(*saved);
    } catch (...) {
        readable = false;
    }
    // One record of another version or with a blank description makes the whole value unreadable.
    // With three records of which one is blank, the two good ones are not taken over either.
    for (const auto& record : records)
        if (record.version != Record::kCurrentVersion ||
            trimmedWhitespaceAndNewlines(record.description).empty())
            readable = false;
    if (!readable) {
        // The bytes stay for whoever repairs Zira state; only a later persist replaces them.
        byKind_[Kind::localState] =
            Record{Record::kCurrentVersion, Kind::localState, kUnreadableStoreSentence, now()};
        log("error", kUnreadableStoreSentence);
        return;
    }
    // One flag per reason, so several dropped records of the same sort give one log line. The
    // tests run in order and a record is counted under the first that matches.
    bool droppedRequestRefusal = false;
    bool droppedNetwork = false;
    bool droppedFinder = false;
    std::vector<Record> kept;
    for (const auto& record : records) {
        const auto text = lowercasedText(trimmedWhitespaceAndNewlines(record.description));
        if (record.kind == Kind::upload && isSavedWarpRequestRefusal(record.description)) {
            droppedRequestRefusal = true;
            continue;
        }
        // The kinds are listed because a network text is dropped only for these three; a failure
        // of another kind with the same words is kept.
        if ((record.kind == Kind::upload || record.kind == Kind::restore ||
             record.kind == Kind::materialization) &&
            transientNetworkTexts().contains(text)) {
            droppedNetwork = true;
            continue;
        }
        if (record.kind == Kind::upload && transientFinderTexts().contains(text)) {
            droppedFinder = true;
            continue;
        }
        kept.push_back(record);
    }
    // Must come before the persist calls below: they write the map, and with an empty map they
    // would remove the key and lose the kept failures. When nothing was dropped, the saved bytes
    // are not rewritten.
    mergeWarpForegroundFailuresByKind(kept, byKind_);
    if (droppedRequestRefusal) {
        persist();
        log("action",
            "Cleared a saved Finder Zira request warning that an older app incorrectly classified as a "
            "failed upload. Local and remote data were unchanged.");
    }
    if (droppedNetwork) {
        persist();
        log("action", "Cleared a saved transient Zira network warning after the app reconnected. Protected "
                      "local and remote data were unchanged.");
    }
    if (droppedFinder) {
        persist();
        log("action", "Cleared a transient Finder Zira warning that an older app incorrectly kept. Protected "
                      "local and remote data were unchanged.");
    }
}

void TessellariumWarpForegroundFailureStore::record(const std::exception_ptr& error, Kind kind)
{
    record(warpErrorDescription(error), kind);
}

// A new failure replaces the earlier one of its kind together with its time, so it also becomes
// the newest for publishing. Blank text returns before anything is changed, persisted or
// published.
void TessellariumWarpForegroundFailureStore::record(const std::string& description, Kind kind)
{
    const auto text = std::string(trimmedWhitespaceAndNewlines(description));
    if (text.empty())
        return;
    byKind_[kind] = Record{Record::kCurrentVersion, kind, text, now()};
    persist();
    publish();
}

// Publishing can bring an older failure back into view: if upload was recorded at 20 and restore
// at 10, resolving upload publishes the restore description.
void TessellariumWarpForegroundFailureStore::resolve(Kind kind)
{
    byKind_.erase(kind);
    persist();
    publish();
}

void TessellariumWarpForegroundFailureStore::clear()
{
    byKind_.clear();
    persist();
    publish();
}

void TessellariumWarpForegroundFailureStore::persist()
{
    if (!needs_.settings)
        return;
    std::vector<Record> records;
    for (const auto& [kind, record] : byKind_)
        records.push_back(record);
    // Written oldest first. The map hands the records over in order of kind, and the stable sort
    // keeps that order for equal times, so the same failures give the same sequence.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.recordedAt < b.recordedAt; });
    // No failures means no key at all, which load reads as nothing saved.
    if (records.empty()) {
        needs_.settings->removeValue(kSettingsKey);
        return;
    }
    plist::Data bytes;
    try {
        bytes = encodeWarpForegroundFailureRecordsJSON(records);
    } catch (...) {
        // What cannot be encoded leaves the stored value as it was.
        return;
    }
    needs_.settings->setValue(plist::Value(std::move(bytes)), kSettingsKey);
}

std::optional<std::string> TessellariumWarpForegroundFailureStore::latestDescription() const
{
    // The strict comparison keeps the first record found on a tie. With times 10, 20 and 20 in
    // order of kind, the second one is returned. The pointer refers into the map and is used only
    // until the return.
    const Record* latest = nullptr;
    for (const auto& [kind, record] : byKind_)
        if (!latest || latest->recordedAt < record.recordedAt)
            latest = &record;
    return latest ? std::optional<std::string>(latest->description) : std::nullopt;
}

// Returns a copy, so the result stays valid when the map changes afterwards.
std::optional<Record> TessellariumWarpForegroundFailureStore::failure(Kind kind) const
{
    const auto found = byKind_.find(kind);
    return found == byKind_.end() ? std::nullopt : std::optional<Record>(found->second);
}

void TessellariumWarpForegroundFailureStore::reportUnreadableSavedManifests(
    const std::vector<std::string>& unreadableFiles)
{
    if (unreadableFiles.empty()) {
        byKind_.erase(Kind::manifestMirror);
        persist();
        publish();
        return;
    }
    const auto error = BackupEngineError::stageFailed(
        "Saved Zira state",
        std::to_string(unreadableFiles.size()) +
            " saved Zira manifest file(s) cannot be read safely. Tessellarium preserved them "
            "and blocked storage mutation.");
    const std::string description = error.what();
    // The description holds the count, so an equal text means the same number of unreadable files.
    // The stored record then keeps its first time and no second error is logged. Going from 2
    // files to 3 changes the text and records anew.
    if (const auto stored = failure(Kind::manifestMirror); stored && stored->description == description) {
        publish();
        return;
    }
    record(description, Kind::manifestMirror);
    log("error", description);
}

} // namespace tess
