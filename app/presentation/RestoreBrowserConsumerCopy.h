#pragma once

#include "app/presentation/RestoreBrowserAuxiliarySource.h"
#include "core/TessellariumLanguage.h"
#include "engine/controller/BackupEngineBrowserPresentation.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The restore browser's own texts: one keyed table (its English is the source of truth, the language
// folders translate it by key) and the helpers that turn counts, sizes, dates and states into sentences.
namespace tess {

enum class RestoreBrowserConsumerErrorCondition {
    backupListUnavailable,
    backupContentsUnavailable,
    backupRestoreFailed,
    // A backup restore that ran out of room at its destination.
    backupRestoreDestinationFull,
    // A backup restore refused because another operation (a scheduled backup) held the gate.
    backupRestoreRefusedWhileBusy,
    // A backup restore that could not reach the storage daemon: it was not running, or ended under it.
    backupRestoreDaemonUnreachable,
    // A backup restore the person declined to let use a metered connection, when the program asked.
    backupRestoreMeteredConnectionDeclined,
    // A backup restore the internet setting held back (paused, or no usable connection).
    backupRestoreWaitingForInternet,
    backupDeletionFailed,
    warpContentsUnavailable,
    commonDocumentsContentsUnavailable,
    warpRestoreFailed,
    commonDocumentsRestoreFailed,
    deletionFailed,
    restoreActionFailed
};

struct RestoreBrowserConsumerCopy {
    struct Entry {
        std::string key;
        std::string english;
        bool operator==(const Entry&) const = default;
    };

    // Every text of the browser, keys unique, in table order.
    static const std::vector<Entry>& entries();
    static const std::unordered_map<std::string, Entry>& entriesByKey();

    // The text of a key in the language; the table's English wins over the caller's when they differ.
    static std::string localized(const std::string& key, const std::string& english, TessellariumLanguage language);
    // A counted text: the ".one" key for exactly 1 (its English carries the digit), else ".other" with
    // the count first among the arguments.
    static std::string counted(const std::string& keyStem, std::int64_t count, const std::vector<std::string>& rest,
                               TessellariumLanguage language);
    static std::string format(const std::string& key, const std::vector<std::string>& arguments,
                              TessellariumLanguage language);

    static std::string formattedCount(std::int64_t count, TessellariumLanguage language);
    static std::string formattedByteCount(std::uint64_t bytes, TessellariumLanguage language);
    // Medium date, short time, in the presentation locale and the local time zone.
    static std::string restorePointDate(std::chrono::system_clock::time_point date, TessellariumLanguage language);
    static std::string fileCountMetadata(std::int64_t fileCount, std::uint64_t bytes, TessellariumLanguage language);
    static std::string retentionLabel(BackupEngineRetentionReason reason, TessellariumLanguage language);
    static std::string errorMessage(RestoreBrowserConsumerErrorCondition condition, TessellariumLanguage language);
    // None for the states that have nothing to say (idle, diagnostic only).
    static std::optional<std::string> backupStatusMessage(const BackupEngineBrowserPresentationState& state,
                                                          TessellariumLanguage language);
    // None for the state that has nothing to say; a warped folder is named by its display name, a
    // Common Documents snapshot by its date.
    static std::optional<std::string>
    auxiliaryStatusMessage(const RestoreBrowserAuxiliaryPresentationState& state,
                           TessellariumLanguage language);
    static std::string selectionSummary(std::size_t selectedCount, TessellariumLanguage language);
};

} // namespace tess
