#include "engine/scan/BackupEngineSourceScan.h"

#include "core/BackupEngineError.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <system_error>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;
using Profile = TessellariumLinuxMetadataProfile;

void BackupEngineSourceScanCancellationToken::requestCancellation()
{
    std::lock_guard lock(lock_);
    cancellationRequested_ = true;
}

bool BackupEngineSourceScanCancellationToken::cancellationRequested() const
{
    std::lock_guard lock(lock_);
    return cancellationRequested_;
}

void BackupEngineSourceScanCancellationToken::throwIfCancellationRequested() const
{
    if (cancellationRequested())
        throw BackupEngineError::plain(BackupEngineError::Kind::sourceScanStopped);
}

std::string makeNewPayloadKey()
{
    std::string hex = UUID::random().lowercaseUUIDString();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return "payload_" + hex;
}

namespace {

std::string standardizedPath(const fs::path& path)
{
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string readLinkTarget(const fs::path& path)
{
    std::string buffer(256, '\0');
    while (true) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            throw std::system_error(errno, std::generic_category());
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The names in a folder, hidden ones included, in ascending byte order.
std::vector<std::string> listDirectory(const fs::path& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        throw std::system_error(errno, std::generic_category());
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        throw std::system_error(error, std::generic_category());
    std::sort(names.begin(), names.end());
    return names;
}

void appendWorkingEntry(BackupEngineSourceScanAccumulator& accumulator, BackupEngineSnapshotEntry entry,
                        std::optional<fs::path> source)
{
    accumulator.workingEntryIndexByPath[entry.path] = accumulator.workingEntries.size();
    accumulator.workingEntries.push_back({std::move(entry), std::move(source)});
}

void copyPayloadFields(BackupEngineSnapshotEntry& target, const BackupEngineSnapshotEntry& from)
{
    target.payloadKey = from.payloadKey;
    target.payloadParts = from.payloadParts;
    target.contentChecksumSHA256 = from.contentChecksumSHA256;
    target.payloadEncoding = from.payloadEncoding;
    target.storedSize = from.storedSize;
    target.sparseExtents = from.sparseExtents;
}

} // namespace

std::optional<BackupEngineSnapshotEntry> readSourceEntry(const fs::path& liveURL, const fs::path& scanURL)
{
    const std::string livePath = standardizedPath(liveURL);
    const fs::path scanPath = standardizedPath(scanURL);
    const auto status = Profile::readItemStatus(scanPath);
    BackupEngineSnapshotEntry entry;
    switch (status.type) {
    case Profile::ObjectType::regularFile:
        entry.kind = BackupEngineSnapshotEntryKind::file;
        break;
    case Profile::ObjectType::directory:
        entry.kind = BackupEngineSnapshotEntryKind::directory;
        break;
    case Profile::ObjectType::symlink:
        entry.kind = BackupEngineSnapshotEntryKind::symlink;
        break;
    case Profile::ObjectType::other:
        return std::nullopt;
    }
    entry.path = livePath;
    entry.size = status.size;
    entry.modificationTimeNanoseconds = status.modificationTimeNanoseconds;
    if (status.statusChangeTimeNanoseconds > 0)
        entry.statusChangeTimeNanoseconds = status.statusChangeTimeNanoseconds;
    if (status.birthTimeNanoseconds && *status.birthTimeNanoseconds > 0)
        entry.birthTimeNanoseconds = status.birthTimeNanoseconds;
    entry.ownerUserID = status.ownerUserID;
    entry.ownerGroupID = status.ownerGroupID;
    entry.posixPermissions = static_cast<std::uint16_t>(status.mode & 07777);
    entry.bsdFlags = 0;
    entry.extendedAttributes = Profile::readExtendedAttributes(scanPath);
    entry.aclText =
        entry.kind == BackupEngineSnapshotEntryKind::symlink ? std::nullopt : Profile::readACLText(scanPath);
    if (entry.kind == BackupEngineSnapshotEntryKind::symlink)
        entry.symlinkTarget = readLinkTarget(scanPath);
    entry.payloadEncoding = TessellariumPayloadEncoding::raw;
    entry.storedSize = status.size;
    if (entry.kind == BackupEngineSnapshotEntryKind::file && status.linkCount > 1)
        entry.hardLinkIdentity = TessellariumHardLinkIdentity{status.deviceID, status.inode};
    return entry;
}

void scanSourceDirectory(const BackupEngineSourceScanInputs& inputs,
                         BackupEngineSourceScanAccumulator& accumulator)
{
    const auto checkCancellation = [&] {
        if (inputs.cancellationToken)
            inputs.cancellationToken->throwIfCancellationRequested();
    };
    const std::string liveRootPath = standardizedPath(inputs.liveRootURL);
    std::vector<std::pair<fs::path, fs::path>> stack{{inputs.liveRootURL, inputs.scanRootURL}};
    auto& progress = accumulator.progress;
    while (!stack.empty()) {
        auto [liveURL, scanURL] = std::move(stack.back());
        stack.pop_back();
        checkCancellation();
        const std::string livePath = standardizedPath(liveURL);
        progress.visitedItemCount += 1;
        progress.currentPath = livePath;
        const auto now = std::chrono::steady_clock::now();
        if (progress.visitedItemCount == 1 || progress.visitedItemCount % 64 == 0 ||
            now - accumulator.lastProgressReportAt >= std::chrono::milliseconds(200)) {
            if (inputs.progress)
                inputs.progress(progress);
            accumulator.lastProgressReportAt = now;
        }
        const bool isRoot = livePath == liveRootPath;
        if (inputs.exclusionContext) {
            if (auto reason =
                    exclusionReason(livePath, isRoot, inputs.rootDevice, *inputs.exclusionContext)) {
                if (isRoot)
                    throw BackupEngineError::stageFailed("Source root",
                                                         "Rejected " + livePath + ": " + *reason + ".");
                accumulator.warnings.push_back({"Skipped " + livePath + ": " + *reason + "."});
                continue;
            }
        }
        std::optional<BackupEngineSnapshotEntry> read;
        try {
            read = readSourceEntry(liveURL, scanURL);
        } catch (const std::system_error& error) {
            if (error.code() == std::errc::no_such_file_or_directory ||
                error.code() == std::errc::not_a_directory)
                throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup, livePath);
            throw BackupEngineError::stageFailed("Source entry read for " + livePath,
                                                 error.code().message() + ".");
        } catch (const std::exception& error) {
            throw BackupEngineError::stageFailed("Source entry read for " + livePath, error.what());
        }
        if (!read) {
            accumulator.warnings.push_back({"Skipped unsupported filesystem object: " + livePath});
            continue;
        }
        BackupEngineSnapshotEntry entry = std::move(*read);
        switch (entry.kind) {
        case BackupEngineSnapshotEntryKind::file: {
            progress.visitedFileCount += 1;
            const std::uint64_t countedSize =
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, entry.size));
            if (entry.hardLinkIdentity) {
                const auto primary = accumulator.hardLinkPrimaries.find(*entry.hardLinkIdentity);
                if (primary != accumulator.hardLinkPrimaries.end()) {
                    const auto index = accumulator.workingEntryIndexByPath.find(primary->second);
                    if (index != accumulator.workingEntryIndexByPath.end()) {
                        const auto& primaryEntry = accumulator.workingEntries[index->second].snapshotEntry;
                        copyPayloadFields(entry, primaryEntry);
                        entry.symlinkTarget.reset();
                        entry.hardLinkPrimaryPath = primaryEntry.path;
                        accumulator.metrics.reusedPayloadFileCount += 1;
                        accumulator.metrics.reusedPayloadBytesUsed += countedSize;
                        appendWorkingEntry(accumulator, std::move(entry), liveURL);
                        continue;
                    }
                }
            }
            bool reused = false;
            if (inputs.previousEntriesByPath && !inputs.previousEntriesByPath->empty()) {
                const auto previous = inputs.previousEntriesByPath->find(entry.path);
                if (previous != inputs.previousEntriesByPath->end() &&
                    previous->second.kind == BackupEngineSnapshotEntryKind::file &&
                    entry.hasSameFilesystemIdentity(previous->second)) {
                    const auto keys = previous->second.payloadObjectKeys();
                    const auto in = [](const std::set<std::string>* set, const std::string& key) {
                        return set && set->contains(key);
                    };
                    if (!keys.empty() && std::all_of(keys.begin(), keys.end(), [&](const auto& key) {
                            return in(inputs.availablePayloadKeys, key);
                        })) {
                        copyPayloadFields(entry, previous->second);
                        entry.hardLinkPrimaryPath.reset();
                        reused = true;
                        if (inputs.countsEveryReuse ||
                            std::all_of(keys.begin(), keys.end(), [&](const auto& key) {
                                return in(inputs.countedPayloadKeys, key);
                            })) {
                            accumulator.metrics.reusedPayloadFileCount += 1;
                            accumulator.metrics.reusedPayloadBytesUsed += countedSize;
                        }
                    }
                }
            }
            if (!reused) {
                entry.payloadKey = makeNewPayloadKey();
                accumulator.queuedUploads.push_back({UUID::random(),
                                                     entry.path,
                                                     liveURL,
                                                     *entry.payloadKey,
                                                     entry.size,
                                                     entry.modificationTimeNanoseconds,
                                                     entry.statusChangeTimeNanoseconds,
                                                     {},
                                                     0});
            }
            const auto identity = entry.hardLinkIdentity;
            const std::string path = entry.path;
            appendWorkingEntry(accumulator, std::move(entry), liveURL);
            if (identity)
                accumulator.hardLinkPrimaries[*identity] = path;
            break;
        }
        case BackupEngineSnapshotEntryKind::directory: {
            progress.visitedDirectoryCount += 1;
            appendWorkingEntry(accumulator, std::move(entry), std::nullopt);
            checkCancellation();
            std::vector<std::string> names;
            try {
                names = listDirectory(liveURL);
            } catch (const std::system_error& error) {
                if (error.code() == std::errc::no_such_file_or_directory ||
                    error.code() == std::errc::not_a_directory)
                    throw BackupEngineError::withText(BackupEngineError::Kind::fileChangedDuringBackup,
                                                      livePath);
                throw BackupEngineError::stageFailed("Directory enumeration for " + livePath,
                                                     error.code().message() + ".");
            }
            for (const auto& name : names) {
                checkCancellation();
                stack.emplace_back(liveURL / name, scanURL / name);
            }
            break;
        }
        case BackupEngineSnapshotEntryKind::symlink:
            appendWorkingEntry(accumulator, std::move(entry), std::nullopt);
            break;
        }
    }
}

} // namespace tess
