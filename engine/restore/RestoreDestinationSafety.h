#pragma once

#include "platform/base/OwnedDescriptor.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// Restores into a folder a person chose never write outside it, never through a symbolic link or
// other non-folder item on the way, and a multi-item restore never replaces what is already there.
namespace tess {

// Makes sure `folder` exists as a real folder inside `restoreRoot`, testing every component from "/"
// down and creating missing ones one level at a time. Refusals: stageFailed "Restore destination
// safety"; an lstat failure other than ENOENT is thrown as its POSIX error. A folder it creates is
// owner-only (the restore gives it its final mode at the end) and is added to `created` when given.
void createRestoreDirectorySafely(const std::filesystem::path& folder,
                                  const std::filesystem::path& restoreRoot,
                                  std::vector<std::filesystem::path>* created = nullptr);

// The same for the folder that `folder` (a path's text) names, keeping the folder it proved open (an
// O_PATH descriptor), so that the caller looks at and names items in that very folder without walking
// its path again; `folderText` receives the folder's standardized text, the one the checks judged. The
// descriptor is none where the folder, proven a moment ago, no longer opens as a real folder: the caller
// then goes by paths. A text, not a path object: the caller cuts it from its item's text, for every
// file a restore commits.
OwnedDescriptor openRestoreDirectorySafely(std::string_view folder, const std::filesystem::path& restoreRoot,
                                           std::string& folderText);

// The folders a restore's files were made in, each proven once by openRestoreDirectorySafely and then
// held open for the next files in it: a restore of many small files otherwise walked every file's whole
// folder path again to prove the folder the file before it had just proven. The proof a file's commit
// makes where the file finally lies is the same either way (one lookup through real folders of its whole
// path, which must find the very file that was written), so a folder swapped or moved after it was
// proven is found there, as one swapped in the moment between a proof and a link always was, and the
// file's name goes again. Shared by the threads of one restore; the folders close when the last file
// that holds one lets it go.
class ProvenRestoreFolders {
public:
    // The proven folder, open, and its standardized text; the descriptor is none where the folder does
    // not open as a real folder (the caller then goes by paths).
    struct Folder {
        OwnedDescriptor descriptor;
        std::string text;
        // The file system the folder lies on (read once, when it was proven), where it opened.
        std::optional<dev_t> device;
    };
    using Held = std::shared_ptr<const Folder>;

    explicit ProvenRestoreFolders(std::filesystem::path restoreRoot) : restoreRoot_(std::move(restoreRoot)) {}

    // The folder `folder` (a path's text) names: the one held for that text, or one proven now and held
    // for the next files. Refusals as openRestoreDirectorySafely's.
    Held open(std::string_view folder);
    // Lets the folder held for `folder` go, so that the next file proves it again: after a file whose
    // commit failed, where the folder may no longer be where it was proven.
    void forget(std::string_view folder);

private:
    // The files of one folder come together: the last few folders are all the threads ask for.
    static constexpr std::size_t kHeld = 8;
    struct Entry {
        std::string asked;
        Held held;
    };
    const std::filesystem::path restoreRoot_;
    std::mutex mutex_;
    // Most recently asked last.
    std::vector<Entry> entries_;
};

// The item at `path` as lstat sees it (a link's own status), reached through real folders only: one
// lookup that proves the folder chain above the item and reads the item. False (and nothing said)
// where anything on the way is missing, is a link or is not a folder: the caller's own checks then
// find and say what.
bool lstatThroughRealFolders(const std::string& path, struct stat& status);

// The mode a plain mkdir of this process would give a folder: 0777 without the process's umask.
unsigned int defaultFolderMode();

// A restore's targets as texts, the one at a place made when it is asked for: a restore of many files
// need not hold every target's text at once to check them.
struct RestoreTargetTexts {
    std::size_t count = 0;
    std::function<std::string(std::size_t)> at;
};

// Proves that every target (a path's text) lies inside `destination` and none exists yet (a dangling
// link counts).
// The first refused path in ascending order decides the error; nothing is created or changed.
void ensureCleanMultiItemRestoreDestination(const std::vector<std::string>& targets,
                                            const std::filesystem::path& destination);
void ensureCleanMultiItemRestoreDestination(const RestoreTargetTexts& targets, const std::filesystem::path& destination);

// The distinct folders that hold the targets (texts of absolute paths), in the order of their path
// objects, each also appended to `firstSeen` in the order the targets first name it.
std::vector<std::filesystem::path> distinctParentFolders(const std::vector<std::string>& targets,
                                                         std::vector<std::filesystem::path>& firstSeen);
std::vector<std::filesystem::path> distinctParentFolders(const RestoreTargetTexts& targets,
                                                         std::vector<std::filesystem::path>& firstSeen);

} // namespace tess
