/*
 * Passes Finder requests between processes as JSON files in a handoff folder. The writer cleans
 * the paths, locks the folder down to its owner, puts a complete file in place and then posts a
 * notification; the reader checks folder, file and size before it parses anything. Both sides
 * share the action names from rawValue and the date format, and the permissions the writer sets
 * are those the reader demands. Every refusal by the reader's own checks carries a kind,
 * notTrusted or unreadable.
 */
#include "warp-shared/TessellariumWarpSharedHandoff.h"

#include "core/UUID.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/InternetDate.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

// These strings are stored in request files, so renaming one makes requests already written with
// it unreadable.
std::string_view rawValue(TessellariumWarpSharedHandoffAction action)
{
    switch (action) {
    case TessellariumWarpSharedHandoffAction::warpFolder:
        return "warpFolder";
    case TessellariumWarpSharedHandoffAction::restoreMarkerFolder:
        return "restoreMarkerFolder";
    case TessellariumWarpSharedHandoffAction::materializeMarkerItem:
        return "materializeMarkerItem";
    }
    // Reached only for a value outside the enumeration, for example one made by a cast.
    return "warpFolder";
}

// Searches by calling rawValue, so each spelling exists once. The match is exact and
// case-sensitive. A new action must be added to this list as well, or its requests are refused as
// unknown.
std::optional<TessellariumWarpSharedHandoffAction> warpSharedHandoffActionFromRawValue(std::string_view text)
{
    for (auto action : {TessellariumWarpSharedHandoffAction::warpFolder,
                        TessellariumWarpSharedHandoffAction::restoreMarkerFolder,
                        TessellariumWarpSharedHandoffAction::materializeMarkerItem})
        if (rawValue(action) == text)
            return action;
    return std::nullopt;
}

std::filesystem::path finderHandoffFolder(const std::filesystem::path& warpRoot)
{
    return sharedWarpItemURL(sharedWarpNames::finderHandoffFolder, warpRoot);
}

bool writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction action,
                               const std::vector<std::string>& paths, const std::filesystem::path& warpRoot)
{
    return writeFinderHandoffRequest(action, paths, warpRoot, DistributedNotificationCenter::shared());
}

bool writeFinderHandoffRequest(TessellariumWarpSharedHandoffAction action,
                               const std::vector<std::string>& paths, const std::filesystem::path& warpRoot,
                               DistributedNotificationCenter& notifications)
{
    const auto kept = standardizedUniquePaths(paths);
    if (kept.empty())
        return false;
    const auto folder = finderHandoffFolder(warpRoot);
    // Existing folders are accepted, and the permissions are then replaced on every call, so a
    // folder that had become writable by a group is narrowed again before the file goes in.
    std::filesystem::create_directories(folder);
    // The reader trusts only a folder nobody else can write to.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The default json object keeps its keys sorted, which gives the file its fixed order. The
    // fraction of a second is dropped: 12:00:05.9 is written as 12:00:05.
    const nlohmann::json request{
        {"action", std::string(rawValue(action))},
        {"createdAt", formatInternetDate(std::chrono::floor<std::chrono::seconds>(now()))},
        {"folderPaths", kept}};
    // A random name per request lets several writers use the folder without replacing each other's
    // files. Mode 0600 satisfies the reader's check for write access by others.
    writeFileAtomically(folder / (UUID::random().uuidString() + ".json"), request.dump(2), mode_t(0600));
    // Posting comes last, so whoever is woken finds the complete file; an exception above skips
    // it.
    notifications.post(kFinderHandoffNotificationName);
    return true;
}

namespace {

// Only write access for group and others counts: 0644 passes, 0664 does not.
bool handoffIsWritableByOthers(const struct stat& status)
{
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

[[noreturn]] void refuseUntrusted(const std::filesystem::path& file, const std::string& why)
{
    throw TessellariumFinderHandoffFileRefusal(TessellariumFinderHandoffFileRefusal::Kind::notTrusted,
                                               "The handoff request " + file.filename().string() + " " + why);
}

[[noreturn]] void refuseUnreadable(const std::filesystem::path& file, const std::string& why)
{
    throw TessellariumFinderHandoffFileRefusal(TessellariumFinderHandoffFileRefusal::Kind::unreadable,
                                               "The handoff request " + file.filename().string() + " " + why);
}

// Owns the descriptor so that every refusal thrown while reading still closes it. Copying is
// disabled because two owners would close the same number twice.
class HandoffRequestDescriptor {
public:
    explicit HandoffRequestDescriptor(int fd) : fd_(fd) {}
    ~HandoffRequestDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    HandoffRequestDescriptor(const HandoffRequestDescriptor&) = delete;
    HandoffRequestDescriptor& operator=(const HandoffRequestDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

TessellariumFinderHandoffRequest readFinderHandoffRequestFile(const std::filesystem::path& file)
{
    const uid_t user = ::geteuid();
    struct stat folderStatus {};
    // lstat does not follow the last component, so a link in place of the folder is not a
    // directory and is refused as unreadable.
    if (::lstat(file.parent_path().c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode))
        refuseUnreadable(file, "is not in a readable folder.");
    if (folderStatus.st_uid != user || handoffIsWritableByOthers(folderStatus))
        refuseUntrusted(file, "lies in a folder that another user owns or may write to.");

    // Opened without following a link, and checked on the open file, so what is checked is what is read.
    const HandoffRequestDescriptor opened(
        ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (opened.get() < 0) {
        // With O_NOFOLLOW, a link as the last component makes open fail with ELOOP. errno is read
        // before anything else can change it.
        if (errno == ELOOP)
            refuseUntrusted(file, "is a link.");
        refuseUnreadable(file, "could not be opened.");
    }
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0)
        refuseUnreadable(file, "could not be read.");
    if (status.st_uid != user)
        refuseUntrusted(file, "belongs to another user.");
    if (handoffIsWritableByOthers(status))
        refuseUntrusted(file, "may be written by other users.");
    // A folder or device under a request's name is set aside like any file that is not a request.
    if (!S_ISREG(status.st_mode))
        refuseUnreadable(file, "is not a regular file.");
    // Checked before the buffer is allocated, so the file's size cannot demand more than 256 KiB;
    // exactly 262144 bytes still pass.
    if (static_cast<std::size_t>(status.st_size) > kFinderHandoffMaximumFileBytes)
        refuseUnreadable(file, "is too large.");

    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    // One read may return fewer bytes than asked for, so the loop goes on from filled. An
    // interrupted read is repeated; zero bytes before the end means the file shrank after fstat
    // and is refused. Bytes added after fstat are not read. An empty file skips the loop and fails
    // in the parser.
    while (filled < bytes.size()) {
        const auto got = ::read(opened.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            refuseUnreadable(file, "could not be read.");
        filled += static_cast<std::size_t>(got);
    }

    TessellariumFinderHandoffRequest request;
    try {
        const auto json = nlohmann::json::parse(bytes);
        // Older writers left the action out: such a request asks for a warp.
        const auto action = json.contains("action")
                                ? warpSharedHandoffActionFromRawValue(json.at("action").get<std::string>())
                                : std::optional(TessellariumWarpSharedHandoffAction::warpFolder);
        const auto createdAt = parseInternetDate(json.at("createdAt").get<std::string>());
        // This refusal is not a json exception, so it passes the catch below with its own message.
        if (!action || !createdAt)
            refuseUnreadable(file, "names an unknown action or date.");
        request.action = *action;
        request.createdAt = *createdAt;
        // A missing key, a value of the wrong type or a path that is not a string throws a json
        // exception here and becomes the unreadable refusal below.
        request.folderPaths = json.at("folderPaths").get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
        refuseUnreadable(file, "is not a handoff request.");
    }
    return request;
}

} // namespace tess
