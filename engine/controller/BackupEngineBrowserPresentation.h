/*
 * Plain values that say which situation the restore browser is in. A state is a case plus three
 * payload fields: the three factories fill the fields their case needs, while other cases are
 * built straight from the enum value and leave the payload at its defaults. Equality compares the
 * case and the whole payload, so two states with the same case but different counts are different.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// How the restore browser classes and words what it shows.
namespace tess {

enum class BackupEngineBrowserStatusCondition {
    none,
    selectionNeeded,
    backupListUnavailable,
    backupContentsUnavailable,
    restoreFailed,
    deletionFailed,
    other
};

struct BackupEngineBrowserPresentationState {
    enum class Case {
        sourceLoaded,
        selectedItems,
        restoredItems,
        idle,
        loadingBackups,
        pausedWithoutCachedBackups,
        showingCachedBackupsWhilePaused,
        loadedCachedBackupsWhileReconnecting,
        noBackups,
        chooseSource,
        previousSourceUnavailable,
        loadingSource,
        emptySource,
        selectItems,
        restoring,
        waitingForZiz3Oreve,
        deletionQueued,
        deletingSource,
        sourceAlreadyAbsent,
        deletionComplete,
        diagnosticOnly
    };

    Case kind = Case::idle;
    // sourceLoaded: the loaded snapshot's creation date.
    std::optional<std::chrono::system_clock::time_point> createdAt;
    // selectedItems and restoredItems: the number of items.
    std::int64_t itemCount = 0;
    // restoredItems: the destination.
    std::string destinationPath;

    // Not explicit, so a bare Case converts to a state wherever one is expected. Built this way, a
    // state has no date, a count of 0 and no destination, whatever its case; use the factories for
    // the three cases that carry data.
    BackupEngineBrowserPresentationState(Case value = Case::idle) : kind(value) {}
    static BackupEngineBrowserPresentationState sourceLoaded(std::chrono::system_clock::time_point date)
    {
        BackupEngineBrowserPresentationState state(Case::sourceLoaded);
        state.createdAt = date;
        return state;
    }
    static BackupEngineBrowserPresentationState selectedItems(std::int64_t count)
    {
        BackupEngineBrowserPresentationState state(Case::selectedItems);
        state.itemCount = count;
        return state;
    }
    static BackupEngineBrowserPresentationState restoredItems(std::int64_t count, std::string destination)
    {
        BackupEngineBrowserPresentationState state(Case::restoredItems);
        state.itemCount = count;
        state.destinationPath = std::move(destination);
        return state;
    }
    bool operator==(const BackupEngineBrowserPresentationState&) const = default;
};

} // namespace tess
