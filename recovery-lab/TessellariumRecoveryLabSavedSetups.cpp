// Saved setups: the archive of a local setup and its reset, the list of saved setups and their deletion,
// the restore of one behind a rollback archive with its commit and automatic rollback, and the two
// customer resets that keep the wallet seed.

#include "recovery-lab/TessellariumRecoveryLabController.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "core/UUID.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "engine/model/TessellariumRecoveryLabArchiveValidation.h"
#include "engine/recovery/TessellariumRecoveryAnchorJournalFile.h"
#include "engine/restore/BackupEngineSharedUtilities.h"
#include "engine/startup/BackupEngineFileHelpers.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "engine/startup/TessellariumRecoveryGenerations.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Base64.h"
#include "recovery-lab/TessellariumFreshInstallationRecords.h"
#include "recovery-lab/TessellariumRecoveryLabDatabaseSnapshot.h"
#include "recovery-lab/TessellariumRecoveryLabPrivateStateCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedCopy.h"
#include "recovery-lab/TessellariumRecoveryLabSeedFingerprint.h"
#include "recovery-lab/TessellariumRecoveryLabSetupChangeSupport.h"
#include "recovery-lab/TessellariumRecoveryLabWarpState.h"
#include "recovery-lab/TessellariumSavedSetupArchivedPreferences.h"
#include "renterd/RenterdServiceError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <optional>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;

std::string formatRecoveryLabArchiveTimestamp(std::chrono::system_clock::time_point at)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H%M%S", &parts);
    return text;
}

namespace {

constexpr const char* kRestoreStage = "Restore saved setup";
constexpr const char* kArchiveStage = "Recovery Lab archive";
constexpr const char* kLabStage = "Recovery Lab";
constexpr const char* kNeitherRetained =
    "Neither the current setup nor the selected saved setup has a database cursor retained by the active "
    "compact consensus. No archived database was installed.";

// The Zira locks go in the reverse order of their acquisition.
void releaseInReverse(std::vector<std::shared_ptr<void>>& locks)
{
    while (!locks.empty())
        locks.pop_back();
}

bool isSavedSetupRestoreCancellation(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const RenterdServiceError& error) {
        return error.is(RenterdServiceError::Kind::savedSetupRestoreCancelled);
    } catch (...) {
        return false;
    }
}

// The daemon's public chain data: large, the same for every account, and kept in place.
constexpr const char* kKeptConsensusNames[] = {"consensus.db", "consensus.db-wal", "consensus.db-shm"};

bool isKeptConsensusName(const std::string& name)
{
    return std::any_of(std::begin(kKeptConsensusNames), std::end(kKeptConsensusNames),
                       [&](const char* kept) { return name == kept; });
}

std::string setupIDOf(const std::optional<std::string>& fingerprint)
{
    std::string id = fingerprint.value_or("00000000");
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    id = id.substr(0, 8);
    id.resize(8, '0');
    return id.substr(0, 4) + "-" + id.substr(4);
}

// The restorable settings as the archive keeps them: each value under its own kind, read the way the
// settings are read for that kind, so that a restore puts back what the program reads now. A number or
// a switch always reads as one (a decimal as a whole number, a switch from a number, and so on). Text,
// bytes and a folder list read only from a value of their own type, and one stored in another type
// stops the capture: the reset would clear a setting the archive does not hold.
TessellariumRecoveryLabArchivedDefaults
encodeArchivedSettings(const std::map<std::string, plist::Value>& values)
{
    using Kind = TessellariumRecoveryLabArchivedDefaultKind;
    TessellariumRecoveryLabArchivedDefaults archived;
    archived.version = 1;
    const auto& kinds = archivedPreferenceKinds();
    for (const auto& [key, value] : values) {
        const auto kind = kinds.find(key);
        if (kind == kinds.end())
            continue;
        const std::optional<plist::Value> stored(value);
        std::optional<std::string> encoded;
        switch (kind->second) {
        case Kind::string:
            encoded = plist::stringValue(stored);
            break;
        case Kind::integer:
            encoded = std::to_string(plist::integerValue(stored));
            break;
        case Kind::double_: {
            const double real = plist::doubleValue(stored);
            // An infinite or undefined number has no decimal text a restore reads back.
            if (std::isfinite(real)) {
                // "%.17g" as the "C" locale writes it: the archive is read back on whatever machine and
                // locale the setup is restored to, and printf's decimal point is the user's (it may be ",").
                char buffer[40];
                const auto written =
                    std::to_chars(buffer, buffer + sizeof buffer, real, std::chars_format::general, 17);
                encoded = std::string(buffer, written.ptr);
            }
            break;
        }
        case Kind::boolean:
            encoded = plist::booleanValue(stored) ? "true" : "false";
            break;
        case Kind::data:
            if (const auto data = plist::dataValue(stored))
                encoded =
                    encodeBase64(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
            break;
        case Kind::stringArray:
            if (const auto folders = plist::stringArrayValue(stored))
                encoded = encodeArchivedFolderList(*folders);
            break;
        }
        if (!encoded)
            throw BackupEngineError::stageFailed(kArchiveStage,
                                                 "The active preference " + key +
                                                     " could not be represented safely, so no preferences "
                                                     "were cleared.");
        archived.values.emplace(key, TessellariumRecoveryLabArchivedDefaultValue{kind->second, *encoded});
    }
    return archived;
}

// The archive's saved settings, checked whole before any is taken: the file is there (every archive
// this program makes writes one before it copies anything), read without following a link, of its
// version and kinds, and holding the keys the archive's manifest lists.
TessellariumRecoveryLabArchivedDefaults readArchivedPreferences(const fs::path& archive,
                                                                const std::vector<std::string>& manifestKeys)
{
    const auto file = archive / TessellariumRecoveryLabController::kArchivedSettingsFileName;
    if (!recoverylab::existsUnfollowed(file))
        throw BackupEngineError::stageFailed(kRestoreStage,
                                             "The current saved setup is missing its preference payload.");
    const auto read = readAuthoritativeRecoveryLabFile(file, kAuthoritativeFileBound);
    auto archived = decodeRecoveryRecord<TessellariumRecoveryLabArchivedDefaults>(
        std::string_view(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size()));
    validateArchivedPreferences(archived.version, archived.values);
    verifyArchivedPreferenceKeysMatchManifest(
        archived.values, std::set<std::string>(manifestKeys.begin(), manifestKeys.end()));
    return archived;
}

// Each saved value as the settings file holds it. The payload was validated as a whole before; each
// value is still checked against the one kind its key has, so nothing reaches the settings file in a
// form its readers do not expect.
std::map<std::string, plist::Value>
decodeArchivedSettings(const TessellariumRecoveryLabArchivedDefaults& archived)
{
    using Kind = TessellariumRecoveryLabArchivedDefaultKind;
    const auto refuse = [](const char* message) {
        return BackupEngineError::stageFailed(kRestoreStage, message);
    };
    const auto& kinds = archivedPreferenceKinds();
    std::map<std::string, plist::Value> values;
    for (const auto& [key, item] : archived.values) {
        // Only the restore allowlist reaches the settings file; anything else in the archive is refused.
        const auto kind = kinds.find(key);
        if (!restorableSettingsKeys().contains(key) || kind == kinds.end())
            throw refuse("The saved setup contains an unknown preference.");
        if (kind->second != item.kind)
            throw refuse("A saved preference has an unexpected value type.");
        switch (item.kind) {
        case Kind::string:
            values.emplace(key, plist::Value(item.encodedValue));
            break;
        case Kind::integer: {
            const auto whole = readArchivedInteger(item.encodedValue);
            if (!whole)
                throw refuse("A saved numeric preference is invalid.");
            values.emplace(key, plist::Value(*whole));
            break;
        }
        case Kind::double_: {
            const auto real = readArchivedDecimal(item.encodedValue);
            if (!real)
                throw refuse("A saved bandwidth preference is invalid.");
            values.emplace(key, plist::Value(*real));
            break;
        }
        case Kind::boolean:
            if (item.encodedValue != "true" && item.encodedValue != "false")
                throw refuse("A saved on/off preference is invalid.");
            values.emplace(key, plist::Value(item.encodedValue == "true"));
            break;
        case Kind::data: {
            const auto bytes = decodeBase64(item.encodedValue);
            if (!bytes)
                throw refuse("A saved binary preference is invalid.");
            values.emplace(key, plist::Value(plist::Data(bytes->begin(), bytes->end())));
            break;
        }
        case Kind::stringArray: {
            const auto folders = decodeArchivedFolderList(item.encodedValue);
            if (!folders)
                throw refuse("A saved folder list is invalid.");
            plist::Array array;
            for (const auto& element : *folders)
                array.emplace_back(element);
            values.emplace(key, plist::Value(std::move(array)));
            break;
        }
        }
    }
    return values;
}

std::string modeDetail(TessellariumRecoveryLabResetMode mode)
{
    switch (mode) {
    case TessellariumRecoveryLabResetMode::startFresh:
        return "Archiving local setup before starting fresh.";
    case TessellariumRecoveryLabResetMode::resetKeepingSeed:
        return "Resetting local Tessellarium state while preserving the seed.";
    case TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed:
        return "Archiving incomplete recovery state before starting clean with the entered seed.";
    case TessellariumRecoveryLabResetMode::stopAfterArchive:
        return "Archiving local setup safely.";
    }
    return {};
}

} // namespace

std::vector<std::uint8_t> TessellariumRecoveryLabController::sealingKey() const
{
    if (!archiveServices_.sealingKey)
        throw BackupEngineError::stageFailed(kArchiveStage, "Sealing archived seeds is not available.");
    return archiveServices_.sealingKey();
}

std::optional<std::string> TessellariumRecoveryLabController::archivedSeedOf(
    const TessellariumRecoveryLabArchiveManifest& manifest) const
{
    if (!manifest.archivedSeedCopyPath)
        return std::nullopt;
    const fs::path file(*manifest.archivedSeedCopyPath);
    if (file.parent_path() != fs::path(manifest.archivePath) || !recoverylab::existsUnfollowed(file))
        throw BackupEngineError::stageFailed(kRestoreStage,
                                             "The saved setup seed copy is missing or outside its archive.");
    auto seed = readSealedSavedSetupSeedCopy(file, sealingKey());
    if (!seed || seed->empty())
        throw BackupEngineError::stageFailed(kRestoreStage, "The saved setup seed copy is empty.");
    return seed;
}

std::optional<std::string>
TessellariumRecoveryLabController::fingerprintOf(const TessellariumRecoveryLabArchiveManifest& manifest) const
{
    if (!manifest.archivedSeedCopyPath)
        return std::nullopt;
    return seedFingerprintOfSealedSeedCopy(*manifest.archivedSeedCopyPath, [this] { return sealingKey(); });
}

std::set<std::string> TessellariumRecoveryLabController::protectedArchivePaths() const
{
    // The strict readers: a journal that is a link, a folder or invalid throws, so that nothing it might
    // protect is deleted on a guess.
    std::set<std::string> paths;
    if (!programFolder())
        return paths;
    if (const auto journal = stateFiles_.readSetupRollbackJournal()) {
        paths.insert(journal->rollbackArchivePath);
        if (journal->selectedArchivePath)
            paths.insert(*journal->selectedArchivePath);
    }
    if (const auto transition = stateFiles_.readConsensusTransitionJournal())
        paths.insert(transition->archivePath);
    return paths;
}

std::optional<std::string> TessellariumRecoveryLabController::latestArchivePath()
{
    const auto manifests = listArchiveManifests();
    const TessellariumRecoveryLabArchiveManifest* newest = nullptr;
    for (const auto& manifest : manifests)
        if (!newest || manifest.createdAt > newest->createdAt)
            newest = &manifest;
    if (!newest)
        return std::nullopt;
    return newest->archivePath;
}

void TessellariumRecoveryLabController::copyActiveStateInto(
    const fs::path& folder, TessellariumRecoveryLabArchiveManifest& manifest,
    const std::function<void(const fs::path& source)>& copied)
{
    const auto program = programFolder();
    const auto daemon =
        archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory() : std::nullopt;
    if (!program || !daemon)
        throw BackupEngineError::stageFailed(kArchiveStage, "The program's folders are not available.");
    const auto settings = encodeArchivedSettings(archiveServices_.captureRestorableSettings
                                                     ? archiveServices_.captureRestorableSettings()
                                                     : std::map<std::string, plist::Value>{});
    for (const auto& [key, value] : settings.values)
        manifest.archivedUserDefaultsKeys.push_back(key);
    auto balance = archiveServices_.effectiveCreditsHastings ? archiveServices_.effectiveCreditsHastings()
                                                             : std::string();
    manifest.archivedEffectiveTPHastings = balance.empty() ? "0" : std::move(balance);
    // The settings are cleared once the archive holds them: the file must read back as exactly what was
    // written before anything relies on it.
    const auto settingsFile = folder / kArchivedSettingsFileName;
    const auto settingsBytes = encodePrettyRecoveryRecord(settings);
    writeFileAtomically(settingsFile, settingsBytes, 0600);
    noteDurableStep("settings-archived");
    const auto settingsRead = readAuthoritativeRecoveryLabFile(settingsFile, kAuthoritativeFileBound);
    const std::string_view settingsReadBytes(reinterpret_cast<const char*>(settingsRead.bytes.data()),
                                             settingsRead.bytes.size());
    if (settingsReadBytes != settingsBytes ||
        decodeRecoveryRecord<TessellariumRecoveryLabArchivedDefaults>(settingsReadBytes) != settings)
        throw BackupEngineError::stageFailed(
            kArchiveStage,
            "The saved setup preferences could not be verified, so active preferences were preserved.");

    const auto copy = [&](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        copyPrivateState(from, to, [this] { noteDurableStep("item-copied"); });
        noteDurableStep("archive-copied");
        if (copied)
            copied(from.lexically_normal());
        manifest.movedPaths.push_back(from.lexically_normal().string());
    };
    const auto engineFolder = *program / "BackupEngine";
    if (recoverylab::existsUnfollowed(engineFolder))
        copy(engineFolder, folder / "BackupEngine");
    std::error_code error;
    if (fs::is_directory(*daemon, error)) {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(*daemon))
            entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) {
            // The chain data stays with the daemon's folder: every setup shares it.
            if (isKeptConsensusName(entry.filename().string())) {
                manifest.keptConsensusPaths.push_back(entry.lexically_normal().string());
                continue;
            }
            copy(entry, folder / "Renterd" / entry.filename());
        }
    }
    // Zira's state last: its items but the lock files, each a moved path of its own.
    if (const auto warpRoot = sharedWarpRoot()) {
        const auto sources = recoverylab::copyWarpStateIntoArchive(
            *warpRoot, folder, [this] { noteDurableStep("item-copied"); });
        for (const auto& source : sources) {
            noteDurableStep("archive-copied");
            if (copied)
                copied(fs::path(source));
            manifest.movedPaths.push_back(source);
        }
    }
    std::sort(manifest.archivedUserDefaultsKeys.begin(), manifest.archivedUserDefaultsKeys.end());
}

std::optional<fs::path> TessellariumRecoveryLabController::sharedWarpRoot() const
{
    if (!archiveServices_.sharedWarpRoot)
        return std::nullopt;
    auto root = archiveServices_.sharedWarpRoot();
    if (!root || root->empty())
        return std::nullopt;
    return resolveStandardizedFileURL(root->string());
}

const std::vector<std::string>& setupChangeArchiveManifestNotes()
{
    static const std::vector<std::string> notes = {
        "Current seed and metadata were copied and verified in this archive before active state was reset.",
        "Consensus files are deliberately not archived because they are public, seed-independent data. They "
        "remain active across setup changes so restored renterd SQL state can replay from the same retained "
        "chain window.",
        "Remote renterd objects were not deleted by this action."};
    return notes;
}

const std::vector<std::string>& restoreRollbackArchiveManifestNotes()
{
    static const std::vector<std::string> notes = {
        "This setup was active immediately before another saved setup was restored.",
        "It is a top-level restorable setup and is not nested inside another account archive.",
        "Consensus files are deliberately not archived because they are public, replaceable data and must be "
        "downloaded in a form compatible with the restored renterd metadata.",
        "Remote renterd objects were not deleted by this action."};
    return notes;
}

TessellariumRecoveryLabArchiveManifest TessellariumRecoveryLabController::captureArchiveUnderJournal(
    const std::optional<std::string>& seed, TessellariumRecoveryLabArchiveTransactionPurpose purpose,
    const std::optional<std::string>& selectedArchive, std::vector<fs::path>& archived)
{
    const auto folder = programFolder();
    const auto archives = archivesDirectory();
    const auto daemon =
        archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory() : std::nullopt;
    if (!folder || !archives || !daemon)
        throw BackupEngineError::stageFailed(kArchiveStage, "The program's folders are not available.");
    const auto createdAt = tess::now();
    const std::string suffix = UUID::random().lowercaseUUIDString().substr(0, 8);
    const fs::path final = *archives / (formatRecoveryLabArchiveTimestamp(createdAt) + "-" + suffix);
    const fs::path staging = *archives / (".staging-" + suffix);

    TessellariumRecoveryLabArchiveManifest manifest;
    manifest.version = 4;
    manifest.createdAt = createdAt;
    manifest.archivePath = final.string();
    manifest.notes = purpose == TessellariumRecoveryLabArchiveTransactionPurpose::restoreSavedSetup
                         ? restoreRollbackArchiveManifestNotes()
                         : setupChangeArchiveManifestNotes();

    // The active state is copied, not moved: until the archive is committed and the journal names it,
    // every file of the setup stays where it is, so a stop at any point before leaves it untouched.
    bool committed = false;
    const auto failure = recoverylab::failureOf([&] {
        fs::create_directories(staging);
        fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
        if (seed) {
            writeSealedSavedSetupSeedCopy(staging / kSavedSetupSeedCopyFileName, *seed, sealingKey());
            requireSavedSetupSeedCopyReadsBack(staging / kSavedSetupSeedCopyFileName, *seed, sealingKey());
            manifest.archivedSeedCopyPath = (final / kSavedSetupSeedCopyFileName).string();
        }
        copyActiveStateInto(staging, manifest, [&](const fs::path& from) { archived.push_back(from); });
        validateSavedSetupArchiveManifest(manifest, final, *archives);
        writeFileAtomically(staging / kArchiveManifestFileName, encodePrettyRecoveryRecord(manifest), 0600);
        if (syncFolder(staging))
            throw BackupEngineError::stageFailed(kArchiveStage,
                                                 "The archive could not be committed durably.");
        // The commit of the archive: it exists exactly when its folder has its final name.
        fs::rename(staging, final);
        if (syncFolder(*archives))
            throw BackupEngineError::stageFailed(kArchiveStage,
                                                 "The archive could not be committed durably.");
        committed = true;
        noteDurableStep("archive-committed");
        // The journal names the complete archive before anything of the active setup goes, so that a run
        // that stops from here on is put back from it at the next launch.
        stateFiles_.writeSetupRollbackJournal(final, selectedArchive, purpose);
        noteDurableStep("journal-written");
    });
    if (failure) {
        // Nothing of the active setup was removed: the unfinished archive goes and the setup stays.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        if (committed && !stateFiles_.setupRollbackJournalExists())
            discardArchiveFolder(final);
        std::rethrow_exception(failure);
    }
    return manifest;
}

TessellariumRecoveryLabArchiveManifest TessellariumRecoveryLabController::stageArchiveOfLocalState(
    const std::optional<std::string>& seed, TessellariumRecoveryLabArchiveTransactionPurpose purpose,
    const std::optional<std::string>& selectedArchive)
{
    const auto daemon =
        archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory() : std::nullopt;
    std::vector<fs::path> archived;
    TessellariumRecoveryLabArchiveManifest manifest;
    const auto failure = recoverylab::failureOf(
        [&] { manifest = captureArchiveUnderJournal(seed, purpose, selectedArchive, archived); });
    if (failure)
        throw BackupEngineError::stageFailed(
            kArchiveStage, "Recovery Lab archive/reset failed: " + engineErrorText(failure) +
                               " No active state was committed.");
    const fs::path final(manifest.archivePath);
    // The archived active state goes, deepest first and only inside the managed folders; a stop part-way
    // is put back by the next launch.
    const auto removal = recoverylab::failureOf([&] {
        stateFiles_.removeArchivedActiveState(manifest.movedPaths, manifest.archivedUserDefaultsKeys,
                                              [this] { noteDurableStep("active-removed"); });
    });
    if (removal) {
        // What went comes back from the archive at once; when even that fails the journal stays, so that
        // the next launch does it.
        const auto undo = recoverylab::failureOf([&] {
            for (const auto& path : archived) {
                if (recoverylab::existsUnfollowed(path))
                    continue;
                const auto warpRoot = sharedWarpRoot();
                const auto from = path.parent_path() == *daemon ? final / "Renterd" / path.filename()
                                  : warpRoot && path.parent_path() == *warpRoot
                                      ? final / recoverylab::kArchivedWarpFolderName / path.filename()
                                      : final / path.filename();
                copyPrivateState(from, path);
            }
            stateFiles_.removeSetupRollbackJournal();
            discardArchiveFolder(final);
        });
        std::string left;
        if (undo)
            left = " The archive at " + final.string() +
                   " and its rollback journal were kept, and the next "
                   "launch puts the setup back (" +
                   engineErrorText(undo) + ").";
        throw BackupEngineError::stageFailed(
            kArchiveStage, "Recovery Lab archive/reset failed: " + engineErrorText(removal) + left +
                               (undo ? "" : " No active state was committed."));
    }
    return manifest;
}

void TessellariumRecoveryLabController::discardArchiveFolder(const fs::path& archive)
{
    // Renamed out of the archive root's names first, so that a stop while it is removed never leaves a
    // partial archive that still reads as a saved setup.
    const auto discarded = archive.parent_path() / (".discarded-" + archive.filename().string());
    fs::rename(archive, discarded);
    (void)syncFolder(archive.parent_path());
    fs::remove_all(discarded);
}

void TessellariumRecoveryLabController::noteDurableStep(const char* step)
{
    if (environment_.noteDurableStep)
        environment_.noteDurableStep(step);
}

void TessellariumRecoveryLabController::restoreArchivedSettings(
    const fs::path& archive,
    const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization)
{
    const auto manifest = stateFiles_.readArchiveManifest(archive);
    const auto values =
        decodeArchivedSettings(readArchivedPreferences(archive, manifest.archivedUserDefaultsKeys));
    if (authorization) {
        // Under the freeze only the settings the authenticated app configuration holds may come back.
        for (const auto& [key, value] : values)
            if (!restorableSettingsKeys().contains(key))
                throw BackupEngineError::stageFailed("Fresh Installation settings restore",
                                                     "Recovered settings included a field outside the "
                                                     "authenticated app-configuration allowlist.");
        if (!guardedRestoreServices_.replaceRestorableSettings)
            throw BackupEngineError::stageFailed(kRestoreStage, "Restoring saved settings is not available.");
        guardedRestoreServices_.replaceRestorableSettings(values, *authorization);
        return;
    }
    if (!archiveServices_.replaceRestorableSettings)
        throw BackupEngineError::stageFailed(kRestoreStage, "Restoring saved settings is not available.");
    archiveServices_.replaceRestorableSettings(values);
}

void TessellariumRecoveryLabController::installArchivedState(
    const fs::path& archive, const std::optional<fs::path>& databaseRoot,
    const std::optional<std::string>& seed,
    const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization,
    const std::optional<fs::path>& warpStateArchive)
{
    const auto folder = programFolder();
    if (!folder)
        throw BackupEngineError::stageFailed(kRestoreStage, "The program's folders are not available.");
    // The archive stays whole: it is copied, so a later failure can still fall back on it. The daemon's
    // folder changes in one exchange, its database taken from `databaseRoot` when given; the engine's
    // folder is emptied for the archive's copy.
    handOffDaemonDataFolder(archive, databaseRoot);
    preserveActiveConsensusAfterCrash(archive);
    fs::remove_all(*folder / "BackupEngine");
    installArchivedEngineWarpSettingsAndSeed(archive, seed, authorization, warpStateArchive);
}

void TessellariumRecoveryLabController::installArchivedEngineWarpSettingsAndSeed(
    const fs::path& archive, const std::optional<std::string>& seed,
    const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization,
    const std::optional<fs::path>& warpStateArchive)
{
    const auto folder = programFolder();
    if (!folder)
        throw BackupEngineError::stageFailed(kRestoreStage, "The program's folders are not available.");
    if (recoverylab::existsUnfollowed(archive / "BackupEngine")) {
        copyPrivateState(archive / "BackupEngine", *folder / "BackupEngine",
                         [this] { noteDurableStep("item-copied"); });
        noteDurableStep("state-installed");
    }
    // Zira's shared folder takes the archived items (its lock files stay as they are); an archive made
    // before Zira's state was archived never took it away, so it leaves the live folder alone.
    const auto warpState = warpStateArchive.value_or(archive);
    if (const auto warpRoot = sharedWarpRoot(); warpRoot && recoverylab::archiveCarriesWarpState(warpState)) {
        recoverylab::restoreWarpRoot(warpState / recoverylab::kArchivedWarpFolderName, *warpRoot,
                                     [this] { noteDurableStep("item-copied"); });
        noteDurableStep("state-installed");
    }
    restoreArchivedSettings(archive, authorization);
    if (seed) {
        if (!archiveServices_.storeActiveSeed)
            throw BackupEngineError::stageFailed(kRestoreStage,
                                                 "Installing the saved setup's seed is not available.");
        archiveServices_.storeActiveSeed(*seed);
    } else {
        if (!archiveServices_.deleteActiveSeed)
            throw BackupEngineError::stageFailed(kRestoreStage, "Removing the active seed is not available.");
        archiveServices_.deleteActiveSeed();
    }
    if (archiveServices_.reloadLocalState)
        archiveServices_.reloadLocalState();
    if (archiveServices_.resetWorthwhilePruning)
        archiveServices_.resetWorthwhilePruning();
    if (archiveServices_.reloadSetupServices)
        archiveServices_.reloadSetupServices();
}

void TessellariumRecoveryLabController::checkArchivedPreferencesBeforeRestore(
    const TessellariumRecoveryLabArchiveManifest& manifest)
{
    // Checked before anything moves: no preference is written back unless every one is of its kind
    // and they are the ones the archive's manifest lists.
    (void)decodeArchivedSettings(
        readArchivedPreferences(fs::path(manifest.archivePath), manifest.archivedUserDefaultsKeys));
}

void TessellariumRecoveryLabController::markRestoreRunStarted(const std::string& status)
{
    archiveRunHoldsGate_ = true;
    update([](auto& state) {
        state.isRunning = true;
        state.lastErrorDescription.reset();
    });
    setStatusDescription(status);
}

QCoro::Task<void> TessellariumRecoveryLabController::checkContractHistoryBeforeRestore(fs::path archive,
                                                                                       bool sameSeed,
                                                                                       std::stop_token token)
{
    if (!sameSeed) {
        environment_.appendActivityLogEntry(
            kLogSource, "action",
            "Switching to a saved setup for a different Tessellarium account. Contract-history rollback "
            "comparison is intentionally scoped to same-account restores; the active setup will be archived "
            "before replacement.");
        co_return;
    }
    const auto daemon =
        archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory() : std::nullopt;
    if (!daemon)
        co_return;
    auto reading = readContractSafetyBounds(*daemon, token);
    const auto current = co_await std::move(reading);
    auto readingArchived = readContractSafetyBounds(archive / "Renterd", token);
    const auto archived = co_await std::move(readingArchived);
    std::vector<std::string> missing;
    std::ranges::copy_if(current.contractIDs, std::back_inserter(missing),
                         [&](const std::string& id) { return !archived.contractIDs.contains(id); });
    // A protected seed-recovery state holds contracts imported from history only: an archive that saw a
    // contract height at least as new loses nothing by replacing it.
    if (hasProtectedSeedRecoveryStateMarker(*daemon) && archived.maxStartHeight >= current.maxStartHeight) {
        if (!missing.empty())
            environment_.appendActivityLogEntry(
                kLogSource, "action",
                "Restoring archive over a protected seed-recovery temporary state with " +
                    std::to_string(missing.size()) +
                    " historical imported contract(s) not present in the archive. No newer contract height "
                    "was observed.");
        co_return;
    }
    if (missing.empty() && archived.maxStartHeight >= current.maxStartHeight)
        co_return;
    std::string named;
    for (std::size_t i = 0; i < missing.size() && i < 8; ++i)
        named += (i ? ", " : "") + missing[i];
    throw BackupEngineError::stageFailed(
        "Recovery Lab archive restore",
        "Refusing to restore archive because the current temporary renterd state contains contracts that "
        "are not present in the archive. Current max start height: " +
            std::to_string(current.maxStartHeight) +
            ", archive max start height: " + std::to_string(archived.maxStartHeight) +
            ". Current contracts: " + std::to_string(current.contractCount) + ", archive contracts: " +
            std::to_string(archived.contractCount) + ". Missing-from-archive contracts: " + named +
            ". This protects wallet funds from becoming hidden by restoring older metadata over newer "
            "contract records.");
}

bool TessellariumRecoveryLabController::cancelSavedSetupPreparation()
{
    auto& s = archiveServices_;
    if (!s.freshInstallationFreezeIsActive || s.freshInstallationFreezeIsActive())
        return false;
    if (!s.requestSavedSetupPreparationCancellation || !s.requestSavedSetupPreparationCancellation())
        return false;
    setStatusDescription("Cancelling saved setup preparation. The current setup remains active.");
    environment_.appendActivityLogEntry(
        kLogSource, "action",
        "Customer cancelled saved-setup public-history preparation before private state replacement.");
    return true;
}

void TessellariumRecoveryLabController::finishArchiveRun()
{
    archiveRunHoldsGate_ = false;
    if (archiveServices_.finishReflectedSeedRecovery)
        archiveServices_.finishReflectedSeedRecovery();
    update([](auto& s) { s.isRunning = false; });
    refreshSeedAndSavedSetups();
}

void TessellariumRecoveryLabController::releaseSetupArchiveJournal()
{
    // The fresh setup is committed here: from now on its own chain data is the one kept. A commit that
    // fails leaves both journals, and the caller rolls the change back (rollBackHeldSetupArchive).
    if (stateFiles_.consensusTransitionJournalExists()) {
        stateFiles_.commitFreshSetupConsensusTransition();
        noteDurableStep("consensus-committed");
    }
    retireJournalsOfCommittedReset("Fresh setup committed safely");
}

void TessellariumRecoveryLabController::retireJournalsOfCommittedReset(const std::string& committed)
{
    // The new setup is committed, so nothing here is fatal: a journal left behind is finished by the
    // next launch, which never rolls a committed transition back.
    const auto cleanup = recoverylab::failureOf([&] {
        stateFiles_.removeSetupRollbackJournal();
        noteDurableStep("journal-removed");
        stateFiles_.discardSupersededConsensus();
        noteDurableStep("consensus-discarded");
    });
    if (cleanup)
        environment_.appendActivityLogEntry(
            kLogSource, "error",
            committed +
                ", but deferred consensus rollback cleanup remains pending: " + engineErrorText(cleanup));
}

void TessellariumRecoveryLabController::putBackChainDataOfUncommittedReset()
{
    // The daemon is stopped while a reset runs: the chain data it used goes back before the setup does.
    if (stateFiles_.consensusTransitionJournalExists())
        stateFiles_.rollBackFreshSetupConsensusTransition([this] { noteDurableStep("consensus-restored"); });
}

void TessellariumRecoveryLabController::completeArchiveReset(
    TessellariumRecoveryLabResetMode mode, bool holdsJournal, bool archiveHoldsWarpState,
    const TessellariumRecoveryLabArchiveManifest& archive)
{
    auto& s = archiveServices_;
    if (mode == TessellariumRecoveryLabResetMode::resetKeepingSeed)
        setStatusDescription("Clearing local Ziz3 Oreve state while preserving the seed.");
    else if (mode == TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed)
        setStatusDescription("Clearing incomplete recovery state while preserving the entered seed.");
    // The archived settings are cleared under the journal: settings that cannot be saved cleared leave
    // the change uncommitted, and the archived setup comes back whole.
    if (s.replaceRestorableSettings && recoverylab::failureOf([&] { s.replaceRestorableSettings({}); }))
        throw BackupEngineError::stageFailed(
            "Recovery Lab transaction",
            "The cleared setup preferences could not be committed; automatic rollback is required.");
    // The engine forgets the archived setup and saves its empty configuration; one that does not read
    // back exactly puts the archived setup back.
    if (s.resetLocalBackupStateAfterArchive)
        s.resetLocalBackupStateAfterArchive();
    // Zira forgets the state it had only once an archive holds it: its files went with the archived
    // state, and what it still keeps in memory and in its settings belongs to the archived setup.
    if (archiveHoldsWarpState && s.resetLocalWarpState)
        s.resetLocalWarpState();
    if (s.resetDaemonServiceState)
        s.resetDaemonServiceState();
    if (s.reloadSettingsStores)
        s.reloadSettingsStores();
    // Guided setup shows what the emptied settings say, except while a recovery holds the archive: the
    // choices of the setup that recovery runs for are still on screen, and its own handoff or failure
    // writes them as they end.
    if (!holdsJournal && s.reloadGuidedSetup)
        s.reloadGuidedSetup();
    if (mode == TessellariumRecoveryLabResetMode::startFresh ||
        mode == TessellariumRecoveryLabResetMode::stopAfterArchive) {
        // A new setup follows, or the installation goes out of service: the account lives on in the
        // archive's sealed copy, from which a restore brings it back.
        retireActiveSeedMatchingArchivedCopy(archive);
    }
    // A reset that keeps the seed leaves it as it is, and so does a clean start, which installs the
    // entered seed again itself (startCleanOnEnteredSeed).
    if (s.setNeedsSeedRecoveryAfterLocalReset &&
        mode != TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed)
        s.setNeedsSeedRecoveryAfterLocalReset(mode == TessellariumRecoveryLabResetMode::resetKeepingSeed);
    // A setup out of service keeps its chain data; every other reset starts the new setup on chain data
    // of its own, the old files set aside under their journal so that a stop before the commit puts them
    // back with the setup that used them.
    if (mode == TessellariumRecoveryLabResetMode::stopAfterArchive) {
        if (!holdsJournal) {
            stateFiles_.removeSetupRollbackJournal();
            noteDurableStep("journal-removed");
        }
        return;
    }
    // A clean start sets the chain data aside only once the entered seed is proved still there.
    if (mode == TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed)
        return;
    stateFiles_.beginFreshSetupConsensusTransition(archive, [this] { noteDurableStep("consensus-moved"); });
    // The reset is through: from here on the archive is an ordinary saved setup, unless the caller
    // holds it for its own next step (which then commits through releaseSetupArchiveJournal) or a fresh
    // setup is committed only once its own daemon has stored the new seed (startFreshSetupDaemon).
    if (holdsJournal || mode == TessellariumRecoveryLabResetMode::startFresh)
        return;
    stateFiles_.commitFreshSetupConsensusTransition();
    noteDurableStep("consensus-committed");
    retireJournalsOfCommittedReset(mode == TessellariumRecoveryLabResetMode::resetKeepingSeed
                                       ? "Local reset committed safely"
                                       : "Fresh setup committed safely");
}

void TessellariumRecoveryLabController::retireActiveSeedMatchingArchivedCopy(
    const TessellariumRecoveryLabArchiveManifest& archive)
{
    // The archive is about to hold the account's only copy here: the active seed goes only once that
    // copy opens to the same phrase, so a copy that was sealed wrong never costs the account.
    if (!archive.archivedSeedCopyPath)
        return;
    auto& s = archiveServices_;
    const auto archived = archivedSeedOf(archive);
    const auto active = s.readActiveSeed();
    if (!active || active->empty())
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed,
                                            "No persisted renterd wallet seed phrase exists yet.");
    if (!archived || normalizedSeedPhrase(*archived) != normalizedSeedPhrase(*active))
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed,
                                            "The archived seed copy did not match the active Keychain seed.");
    if (!s.deleteActiveSeed)
        throw BackupEngineError::stageFailed(kArchiveStage, "Removing the active seed is not available.");
    s.deleteActiveSeed();
    noteDurableStep("seed-retired");
}

void TessellariumRecoveryLabController::commitFreshSetupWithArchive()
{
    stateFiles_.commitFreshSetupConsensusTransition();
    noteDurableStep("consensus-committed");
    retireJournalsOfCommittedReset("Fresh setup committed safely");
}

QCoro::Task<void> TessellariumRecoveryLabController::waitForNewSeedStoredBeforeSetup(std::stop_token token)
{
    auto& s = archiveServices_;
    const auto deadline = tess::now() + std::chrono::seconds(30);
    for (;;) {
        throwIfCancelled(token);
        std::optional<std::string> seed;
        try {
            seed = s.readActiveSeed();
        } catch (...) {
            // A keychain that cannot be read yet is asked again at the next look.
        }
        if (seed && !seed->empty() && s.freshStartMaySettle())
            co_return;
        if (tess::now() >= deadline)
            throw BackupEngineError::stageFailed(
                "Recovery Lab", "The new Tessellarium seed was not stored safely before setup timed out. " +
                                    (s.daemonDiagnosticSummary ? s.daemonDiagnosticSummary()
                                                               : s.daemonProcessStateDescription()));
        co_await sleepFor(std::chrono::milliseconds(250), token);
    }
}

QCoro::Task<void> TessellariumRecoveryLabController::waitForCleanLocalState(std::stop_token token)
{
    const auto daemon =
        archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory() : std::nullopt;
    if (!daemon)
        throw BackupEngineError::stageFailed(kArchiveStage, "The program's folders are not available.");
    const auto deadline = tess::now() + std::chrono::seconds(30);
    for (;;) {
        throwIfCancelled(token);
        for (const auto& database : {*daemon / "db" / "db.sqlite", *daemon / "db.sqlite"}) {
            struct stat info {};
            if (::lstat(database.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
                co_return;
        }
        if (tess::now() >= deadline)
            throw RenterdServiceError::databaseMaintenanceFailure(
                "Tessellarium could not create the clean local Ziz3 Oreve state within 30 seconds. The "
                "previous setup remains the rollback owner.");
        co_await sleepFor(std::chrono::milliseconds(100), token);
    }
}

QCoro::Task<void> TessellariumRecoveryLabController::startCleanOnEnteredSeed(
    const TessellariumRecoveryLabArchiveManifest& archive, bool& transitionOpened, bool& replacementActive,
    bool& replacementPending, std::stop_token token)
{
    auto& s = archiveServices_;
    // The seed entered for the recovery stayed active through the reset; the clean account starts on it.
    const auto entered = s.readActiveSeed();
    const auto phrase = entered ? normalizedSeedPhrase(*entered) : std::string();
    if (phrase.empty())
        throw BackupEngineError::stageFailed(
            "Start clean",
            "The entered Tessellarium seed was unavailable after incomplete state was archived.");
    s.setNeedsSeedRecoveryAfterLocalReset(true);
    stateFiles_.beginFreshSetupConsensusTransition(archive, [this] { noteDurableStep("consensus-moved"); });
    s.allowFreshConsensusTransitionStart();
    transitionOpened = true;
    s.endStateReplacement(true);
    replacementActive = false;
    replacementPending = false;
    auto installing = s.installEnteredSeed(phrase, token);
    co_await installing;
    noteDurableStep("seed-installed");
    auto waiting = waitForCleanLocalState(token);
    co_await waiting;
    // Only an account that is still waiting for its recovery may be enabled as a clean one.
    if (!s.needsSeedRecoveryAfterLocalReset())
        throw RenterdServiceError::databaseMaintenanceFailure(
            "Tessellarium refused to start clean because this Mac is not in a verified seed-recovery state.");
    auto enabling = s.enableRecoveredAccount("Tessellarium activated a clean local account with the "
                                             "preserved seed. Ziz3 Oreve synchronization and "
                                             "account preparation will continue automatically.",
                                             token);
    co_await enabling;
    noteDurableStep("account-enabled");
    s.setNeedsSeedRecoveryAfterLocalReset(false);
    stateFiles_.commitFreshSetupConsensusTransition();
    noteDurableStep("consensus-committed");
    retireJournalsOfCommittedReset("Clean start committed safely");
    // Committed: the daemon takes the restored policy and protection again; none of it can undo the
    // clean start, so a failure is only logged.
    for (const auto* apply : {&s.requestLiveStateRefresh, &s.applyInternetPolicy, &s.applyRedundancyPreset}) {
        if (!*apply)
            continue;
        try {
            auto applying = (*apply)();
            co_await applying;
        } catch (...) {
            environment_.appendActivityLogEntry(
                kLogSource, "error",
                "Clean start committed safely, but the daemon's settings could "
                "not be applied again yet: " +
                    engineErrorText(std::current_exception()));
        }
    }
    s.finishFreshConsensusTransition();
    transitionOpened = false;
}

void TessellariumRecoveryLabController::writeFreshSetupFailureEvidence(const fs::path& archive)
{
    const auto folder = programFolder();
    if (!folder)
        throw BackupEngineError::stageFailed(kArchiveStage, "The program's folders are not available.");
    const auto evidence = *folder / "RecoveryLabFailureEvidence";
    fs::create_directories(evidence);
    fs::permissions(evidence, fs::perms::owner_all, fs::perm_options::replace);
    const auto name = archive.filename().string();
    const auto& s = archiveServices_;
    const std::string summary = s.daemonDiagnosticSummary         ? s.daemonDiagnosticSummary()
                                : s.daemonProcessStateDescription ? s.daemonProcessStateDescription()
                                                                  : std::string();
    writeFileAtomically(evidence / (name + "-FreshSetupFailure.txt"), summary + "\n", 0600);
    const auto daemon = s.daemonDataDirectory ? s.daemonDataDirectory() : std::nullopt;
    if (!daemon || !recoverylab::existsUnfollowed(*daemon / "renterd.log"))
        return;
    const auto copy = evidence / (name + "-FreshSetupFailure-renterd.log");
    fs::remove(copy);
    fs::copy_file(*daemon / "renterd.log", copy);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

void TessellariumRecoveryLabController::pruneSupersededSavedSetupArchives(
    const TessellariumRecoveryLabArchiveManifest& kept)
{
    std::optional<std::string> fingerprint;
    try {
        fingerprint = fingerprintOf(kept);
    } catch (...) {
    }
    if (!fingerprint)
        return;
    // Pruning deletes, so it works only from the strict inventory: an entry of the archive root that is
    // not a whole archive stops it and everything stays.
    std::vector<TessellariumRecoveryLabArchiveManifest> inventory;
    std::set<std::string> protectedPaths;
    try {
        const auto archives = stateFiles_.archivesDirectory();
        inventory = stateFiles_.strictArchiveInventory(archives);
        protectedPaths = protectedArchivePaths();
    } catch (...) {
        environment_.appendActivityLogEntry(
            "Setup", "error",
            "Skipped saved-setup archive pruning because the complete archive or "
            "transaction inventory could not be validated: " +
                engineErrorText(std::current_exception()));
        return;
    }
    for (const auto& manifest : inventory) {
        if (manifest.archivePath == kept.archivePath)
            continue;
        std::optional<std::string> other;
        try {
            other = fingerprintOf(manifest);
        } catch (...) {
        }
        if (!other || *other != *fingerprint)
            continue;
        if (protectedPaths.contains(manifest.archivePath)) {
            environment_.appendActivityLogEntry("Setup", "action",
                                                "Kept one superseded setup archive because it still owns "
                                                "rollback for an unfinished setup change.");
            continue;
        }
        bool nested = false;
        std::error_code listing;
        for (const auto& entry : fs::directory_iterator(manifest.archivePath, listing))
            if (entry.path().filename().string().starts_with("ActiveStateBeforeRestore-"))
                nested = true;
        if (nested) {
            environment_.appendActivityLogEntry(
                "Setup", "action",
                "Kept one hidden legacy setup archive because it contains older nested recovery state. The "
                "customer setup list still shows only the newest row for this seed.");
            continue;
        }
        try {
            discardArchiveFolder(manifest.archivePath);
        } catch (...) {
            environment_.appendActivityLogEntry("Setup", "error",
                                                "Could not remove superseded setup archive " +
                                                    manifest.archivePath + ": " +
                                                    engineErrorText(std::current_exception()));
        }
    }
}

QCoro::Task<void> TessellariumRecoveryLabController::startFreshSetupDaemon(bool& transitionOpened,
                                                                           bool& replacementActive,
                                                                           bool& replacementPending,
                                                                           std::stop_token token)
{
    auto& s = archiveServices_;
    setStatusDescription("Starting fresh Ziz3 Oreve setup after archive.");
    s.allowFreshConsensusTransitionStart();
    transitionOpened = true;
    // Automatic starts are allowed again and the consensus size check is due at once, so that the new
    // setup's daemon keeps its chain data in bounds from its first launch.
    s.endStateReplacement(false);
    replacementActive = false;
    replacementPending = false;
    if (!s.startFreshDaemon())
        throw BackupEngineError::stageFailed("Recovery Lab", "Fresh renterd launch was not queued: " +
                                                                 s.daemonProcessStateDescription());
    // Committed only with the new seed stored: a setup whose daemon never made one would be an account
    // nobody can recover, so the archived setup goes back instead.
    auto waiting = waitForNewSeedStoredBeforeSetup(token);
    co_await waiting;
    commitFreshSetupWithArchive();
    s.finishFreshConsensusTransition();
    transitionOpened = false;
    environment_.appendActivityLogEntry(
        kLogSource, "action",
        "The new Tessellarium seed is stored safely. Setup can continue while "
        "Ziz3 Oreve starts and reconnects in the background.");
}

QCoro::Task<TessellariumRecoveryLabArchiveManifest>
TessellariumRecoveryLabController::archiveLocalStateAndReset(TessellariumRecoveryLabResetMode mode,
                                                             std::string confirmation, std::stop_token token,
                                                             bool holdsJournal,
                                                             TessellariumRecoveryLabArchiveOptions options)
{
    auto& s = archiveServices_;
    // The person's confirmation carries the marker; the words around it are theirs.
    if (confirmation.find(kArchiveCurrentSeedConfirmation) == std::string::npos)
        throw BackupEngineError::stageFailed(kArchiveStage, "Missing archive confirmation marker.");
    if (options.retainExactBaselineArchive && mode != TessellariumRecoveryLabResetMode::stopAfterArchive)
        throw BackupEngineError::stageFailed(
            kArchiveStage, "Exact baseline archive retention is restricted to the marker-gated "
                           "Fresh Installation stop-after-archive path.");
    // Retention, a nonce and a generation come together or not at all, and only a guarded request
    // brings them: a hand request with a capability, or a guarded one without, is refused alike.
    const auto& authorization = options.authorization;
    const bool capabilityIsWellFormed = authorization && authorization->transactionNonce.size() == 64 &&
                                        !containsNonLowercaseHexCharacter(authorization->transactionNonce) &&
                                        authorization->expectedConfirmedRecoveryGeneration > 0;
    if (options.retainExactBaselineArchive != authorization.has_value() ||
        (authorization && !capabilityIsWellFormed) || options.isHandRequest == authorization.has_value())
        throw BackupEngineError::stageFailed(
            kArchiveStage, "Fresh Installation archive retention requires its exact 256-bit "
                           "transaction nonce and strictly positive durable recovery generation.");
    if (authorization) {
        // Checked first, so that a capability that does not match the freeze is told as such.
        verifyFreshInstallationOwnerMutationAuthorization(*authorization);
        // The guarded archive is the transaction's funded one, committed by its own journal's removal:
        // no caller may hold it for a next step of its own.
        if (holdsJournal)
            throw BackupEngineError::stageFailed(kArchiveStage,
                                                 "The guarded Fresh Installation archive cannot be held.");
        auto guarded = archiveLocalStateAndStopGuarded(*authorization, token);
        co_return co_await std::move(guarded);
    }
    if (!s.freshInstallationFreezeIsActive || s.freshInstallationFreezeIsActive())
        throw BackupEngineError::stageFailed(kArchiveStage,
                                             "Another Recovery Lab archive/reset action is unavailable while "
                                             "the exact Fresh Installation transaction owns state.");
    // A fresh setup of its own starts its daemon inside the change; a caller that holds the journal
    // installs a seed of its own instead.
    const bool startsOwnFreshSetup = mode == TessellariumRecoveryLabResetMode::startFresh && !holdsJournal;
    const bool startsClean = mode == TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed;
    if (!s.ensureNoOtherCoreOperationIsActive || !s.beginReflectedSeedRecovery || !s.stopDaemon ||
        !s.readActiveSeed ||
        (startsOwnFreshSetup &&
         (!s.allowFreshConsensusTransitionStart || !s.finishFreshConsensusTransition || !s.startFreshDaemon ||
          !s.daemonProcessStateDescription || !s.freshStartMaySettle || !s.endStateReplacement)) ||
        (startsClean &&
         (!s.installEnteredSeed || !s.enableRecoveredAccount || !s.allowFreshConsensusTransitionStart ||
          !s.finishFreshConsensusTransition || !s.endStateReplacement ||
          !s.needsSeedRecoveryAfterLocalReset || !s.setNeedsSeedRecoveryAfterLocalReset)))
        throw BackupEngineError::stageFailed(kArchiveStage, "Archiving the local setup is not available.");
    ensureNoOtherCoreOperationIsActive(s.ensureNoOtherCoreOperationIsActive, "archive local state", false);
    const auto detail = modeDetail(mode);
    s.beginReflectedSeedRecovery(detail);
    if (s.cancelPendingMaintenanceJobs)
        s.cancelPendingMaintenanceJobs();
    archiveRunHoldsGate_ = true;
    update([](auto& state) {
        state.isRunning = true;
        state.lastErrorDescription.reset();
    });
    // The gate shows what the run is for; the lab shows what it does first.
    setStatusDescription("Archiving local app and Ziz3 Oreve state.");

    std::exception_ptr failure;
    TessellariumRecoveryLabArchiveManifest manifest;
    // Zira's files go into the archive and away from the shared folder: no Zira change of this process
    // or another may interleave, so both Zira locks are held until the run ends.
    std::vector<std::shared_ptr<void>> warpLocks;
    // From the moment the setup rollback journal names the archive until the mode's commit, a failure
    // puts the archived setup back; before it nothing of the active setup was touched.
    bool underJournal = false;
    bool transitionOpened = false;
    // The run's daemon state replacement: begun before the daemon stops, so that nothing starts it on
    // a state half archived; `replacementActive` while it lasts, `replacementPending` until the run
    // has ended it (the run's end ends one still pending with automatic starts suppressed).
    bool replacementActive = false;
    bool replacementPending = false;
    std::optional<std::string> seed;
    try {
        if (s.acquireWarpLock && sharedWarpRoot())
            for (const char* name :
                 {recoverylab::kWarpMutationLockName, recoverylab::kWarpCachedItemsLockName}) {
                auto acquiring = s.acquireWarpLock(name, recoverylab::kWarpLockTimeout, token);
                warpLocks.push_back(co_await acquiring);
            }
        if (s.beginStateReplacement) {
            s.beginStateReplacement();
            replacementActive = true;
            replacementPending = true;
        }
        auto stop = stopDaemonBeforeItsFolderMoves(token);
        co_await stop;
        // The seed is read before anything moves: the archive must hold the seed it replaces.
        seed = s.readActiveSeed();
        const auto purpose = mode == TessellariumRecoveryLabResetMode::stopAfterArchive
                                 ? TessellariumRecoveryLabArchiveTransactionPurpose::stopAfterArchive
                                 : TessellariumRecoveryLabArchiveTransactionPurpose::startFresh;
        std::vector<fs::path> archived;
        manifest = captureArchiveUnderJournal(seed, purpose, std::nullopt, archived);
        underJournal = true;
        // The archived active state goes, deepest first and only inside the managed folders.
        stateFiles_.removeArchivedActiveState(manifest.movedPaths, manifest.archivedUserDefaultsKeys,
                                              [this] { noteDurableStep("active-removed"); });
        completeArchiveReset(mode, holdsJournal, recoverylab::archiveCarriesWarpState(manifest.archivePath),
                             manifest);
        if (startsOwnFreshSetup) {
            auto starting =
                startFreshSetupDaemon(transitionOpened, replacementActive, replacementPending, token);
            co_await starting;
        }
        if (startsClean) {
            auto starting = startCleanOnEnteredSeed(manifest, transitionOpened, replacementActive,
                                                    replacementPending, token);
            co_await starting;
        }
        // Committed (or, for a held archive, handed to its caller): nothing below can undo the change.
        underJournal = false;
    } catch (...) {
        failure = std::current_exception();
    }

    std::exception_ptr thrown = failure;
    std::string finishLog;
    std::string finishStatus;
    if (failure) {
        releaseInReverse(warpLocks);
        const auto cause = engineErrorText(failure);
        if (!underJournal) {
            reportUncommittedArchiveFailure(cause);
        } else {
            // The start permission stays as it is until the run ends: while the archived setup goes back
            // the rollback's own state replacement keeps every start off, and its daemon's start opens
            // and takes back a permission of its own.
            std::exception_ptr rollbackFailure;
            try {
                auto rollingBack =
                    rollBackUncommittedArchiveReset(manifest, replacementActive, replacementPending);
                co_await rollingBack;
            } catch (...) {
                rollbackFailure = std::current_exception();
            }
            if (!rollbackFailure) {
                logAutomaticArchiveRollback(manifest.archivePath);
                thrown = reportRolledBackArchiveFailure(cause);
            } else {
                // The journal and the archive stay: the next launch takes the rollback up again.
                thrown = reportFailedArchiveRollback(cause, rollbackFailure, manifest.archivePath);
            }
        }
    } else {
        const auto& path = manifest.archivePath;
        // The daemon's published state follows the change; a refresh that fails is retried by its own
        // schedule.
        const auto refreshLiveState = [&]() -> QCoro::Task<void> {
            if (!s.requestLiveStateRefresh)
                co_return;
            try {
                auto refreshing = s.requestLiveStateRefresh();
                co_await refreshing;
            } catch (...) {
            }
        };
        switch (mode) {
        case TessellariumRecoveryLabResetMode::stopAfterArchive:
            // Out of service: the daemon stays stopped with automatic starts suppressed.
            if (replacementPending && s.endStateReplacement)
                s.endStateReplacement(true);
            replacementActive = false;
            replacementPending = false;
            co_await refreshLiveState();
            if (!holdsJournal)
                pruneSupersededSavedSetupArchives(manifest);
            finishLog = "Archived local state to " + path +
                        " and stopped local services without deleting remote data.";
            finishStatus =
                "Local state is archived and services are stopped. Archive is ready at " + path + ".";
            break;
        case TessellariumRecoveryLabResetMode::startFresh:
            if (!holdsJournal)
                pruneSupersededSavedSetupArchives(manifest);
            if (startsOwnFreshSetup) {
                finishLog = "Archived local state to " + path +
                            " and started a fresh setup without deleting remote data.";
                finishStatus =
                    "Fresh setup is active while Ziz3 Oreve starts in the background. Archive is ready at " +
                    path + ".";
            } else {
                finishLog = "Archived local setup at " + path + ".";
                finishStatus = "Archived local setup.";
            }
            break;
        case TessellariumRecoveryLabResetMode::resetKeepingSeed:
            // The account waits for its recovery from the kept seed: the daemon stays stopped with
            // automatic starts suppressed until that recovery (or a person) starts it.
            if (replacementPending && s.endStateReplacement)
                s.endStateReplacement(true);
            replacementActive = false;
            replacementPending = false;
            co_await refreshLiveState();
            // What the committed reset made obsolete goes; a held archive is not committed yet.
            if (!holdsJournal)
                removeSupersededLocalArtifactsAfterReset();
            finishLog =
                "Reset local Tessellarium state, preserved the verified seed, and did not delete remote "
                "protected data.";
            finishStatus =
                "Local state was reset. The current Tessellarium seed is preserved and ready for recovery.";
            break;
        case TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed:
            finishLog = "Archived incomplete recovery state, preserved the entered seed, and did not delete "
                        "remote protected data.";
            finishStatus = "Incomplete recovery state was archived. The entered seed is ready for a clean "
                           "account start.";
            break;
        }
    }
    // The end of every run: the fresh start permission taken back, a replacement still pending ended
    // with automatic starts suppressed.
    if (transitionOpened)
        s.finishFreshConsensusTransition();
    if (replacementPending && s.endStateReplacement)
        s.endStateReplacement(true);
    if (!failure) {
        // Switching Common Documents off kept its newest snapshot, which is the archived setup's: the
        // schedule row said "OK" and that snapshot's time on a new account until a relaunch, when a seed
        // that cannot open it found none. It reads its folder again once the seed is the one in force; a
        // held archive's caller does so when its recovery ends.
        if (!holdsJournal && s.reloadCommonDocuments)
            s.reloadCommonDocuments();
        environment_.appendActivityLogEntry(kLogSource, "action", finishLog);
        setStatusDescription(finishStatus);
        releaseInReverse(warpLocks);
    }
    finishArchiveRun();
    if (thrown)
        std::rethrow_exception(thrown);
    co_return manifest;
}

QCoro::Task<void> TessellariumRecoveryLabController::resetLocalStateKeepingSeed(std::string confirmation,
                                                                                std::stop_token token)
{
    constexpr const char* stage = "Reset Tessellarium";
    if (confirmation != kResetKeepingSeedConfirmation)
        throw BackupEngineError::stageFailed(stage, "The final reset confirmation is missing.");
    const auto before = archiveServices_.readActiveSeed ? archiveServices_.readActiveSeed() : std::nullopt;
    if (!before || before->empty())
        throw BackupEngineError::stageFailed(stage, "No active Tessellarium seed is available to preserve.");
    auto archiving = archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::resetKeepingSeed,
                                               kArchiveCurrentSeedConfirmation, token);
    (void)co_await archiving;
    const auto after = archiveServices_.readActiveSeed();
    if (!after || *after != *before)
        throw BackupEngineError::stageFailed(stage,
                                             "The active seed did not verify after local state was reset. "
                                             "Tessellarium stopped before claiming success.");
}

QCoro::Task<TessellariumRecoveryLabArchiveManifest>
TessellariumRecoveryLabController::startCleanWithRecoveredSeed(std::string confirmation,
                                                               std::stop_token token)
{
    constexpr const char* stage = "Start clean";
    auto& s = archiveServices_;
    if (confirmation != kStartCleanConfirmation)
        throw BackupEngineError::stageFailed(stage, "The final clean-start confirmation is missing.");
    if (!s.needsSeedRecoveryAfterLocalReset || !s.needsSeedRecoveryAfterLocalReset())
        throw BackupEngineError::stageFailed(stage, "Tessellarium refused to reset an account that is not in "
                                                    "seed-recovery mode.");
    const auto seed = s.readActiveSeed ? s.readActiveSeed() : std::nullopt;
    if (!seed || seed->empty())
        throw BackupEngineError::stageFailed(
            stage, "The entered Tessellarium seed is no longer available to preserve.");
    if (!s.accountIDOfSeed)
        throw BackupEngineError::stageFailed(stage, "The account identity of the seed is not available.");
    const auto preserved = normalizedSeedPhrase(*seed);
    const auto account = s.accountIDOfSeed(preserved);
    auto archiving = archiveLocalStateAndReset(TessellariumRecoveryLabResetMode::startCleanWithEnteredSeed,
                                               kArchiveCurrentSeedConfirmation, token);
    auto manifest = co_await archiving;
    // Each test in turn, the first that fails ends the check; a composition that cannot count the
    // Backup or the visible Zira manifests never claims an empty account.
    const auto after = s.readActiveSeed();
    const bool verified = after && normalizedSeedPhrase(*after) == preserved &&
                          s.accountIDOfSeed(*after) == account && !s.needsSeedRecoveryAfterLocalReset() &&
                          s.backupManifestCount && s.backupManifestCount() == 0 &&
                          s.visibleWarpManifestCount && s.visibleWarpManifestCount() == 0;
    if (!verified)
        throw BackupEngineError::stageFailed(stage,
                                             "The clean account did not verify the preserved seed, account "
                                             "identity, and empty local Backup/Zira state. The archived "
                                             "recovery state remains available.");
    co_return manifest;
}

std::vector<TessellariumConsumerSeedArchiveSummary> TessellariumRecoveryLabController::savedSetupSummaries()
{
    const bool frozen = archiveServices_.freshInstallationFreezeIsActive
                            ? archiveServices_.freshInstallationFreezeIsActive()
                            : true;
    auto manifests = listArchiveManifests();
    std::stable_sort(manifests.begin(), manifests.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
    // Each seed is represented by its newest archive.
    std::vector<std::pair<std::string, TessellariumRecoveryLabArchiveManifest>> representatives;
    for (const auto& manifest : manifests) {
        const auto fingerprint = fingerprintOf(manifest);
        if (!fingerprint)
            continue;
        if (std::none_of(representatives.begin(), representatives.end(),
                         [&](const auto& r) { return r.first == *fingerprint; }))
            representatives.emplace_back(*fingerprint, manifest);
    }
    std::vector<TessellariumConsumerSeedArchiveSummary> rows;
    if (const auto active = liveState.get().activeSeedFingerprint) {
        std::optional<TessellariumRecoveryLabArchiveManifest> own;
        for (auto it = representatives.begin(); it != representatives.end(); ++it)
            if (it->first == *active) {
                own = it->second;
                representatives.erase(it);
                break;
            }
        TessellariumConsumerSeedArchiveSummary row;
        row.createdAt = own ? own->createdAt : std::chrono::system_clock::time_point::min();
        row.archiveID = "active";
        row.setupID = setupIDOf(active);
        row.archivePath = own ? own->archivePath : "";
        row.seedFingerprint = active;
        row.isCurrentSeed = row.isActiveSetup = true;
        std::string status =
            archiveServices_.latestRecoveryAnchorStatus ? archiveServices_.latestRecoveryAnchorStatus() : "";
        std::transform(status.begin(), status.end(), status.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        row.hasRecoveryCheckpoint = status == "confirmed" || (own && archiveHasConfirmedRecoveryAnchor(*own));
        row.deleteDisabledReason = "This is the active setup on this Mac.";
        rows.push_back(std::move(row));
    }
    bool protectedUnreadable = false;
    std::set<std::string> protectedPaths;
    try {
        protectedPaths = protectedArchivePaths();
    } catch (...) {
        protectedUnreadable = true;
    }
    for (const auto& [fingerprint, manifest] : representatives) {
        TessellariumConsumerSeedArchiveSummary row;
        row.createdAt = manifest.createdAt;
        row.archiveID = fs::path(manifest.archivePath).filename().string();
        row.archivePath = manifest.archivePath;
        row.seedFingerprint = fingerprint;
        row.setupID = setupIDOf(fingerprint);
        row.hasRecoveryCheckpoint = archiveHasConfirmedRecoveryAnchor(manifest);
        if (frozen) {
            row.deleteDisabledReason = "A protected setup validation is still finishing.";
        } else if (protectedUnreadable) {
            row.canRestore = true;
            row.deleteDisabledReason =
                "A saved-setup transaction needs recovery before archives can be deleted.";
        } else if (protectedPaths.contains(manifest.archivePath)) {
            row.canRestore = true;
            row.deleteDisabledReason = "This saved setup is protecting an unfinished setup change.";
        } else {
            row.canRestore = row.canDelete = true;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void TessellariumRecoveryLabController::deleteSavedSetup(const std::string& archivePath,
                                                         const std::string& confirmation)
{
    constexpr const char* stage = "Setup";
    if (!archiveServices_.freshInstallationFreezeIsActive ||
        archiveServices_.freshInstallationFreezeIsActive())
        throw BackupEngineError::stageFailed(stage, "Saved setups cannot be deleted while the exact Fresh "
                                                    "Installation transaction owns state.");
    if (confirmation != kDeleteSavedSetupConfirmation)
        throw BackupEngineError::stageFailed(stage, std::string("Deleting a saved setup requires explicit ") +
                                                        kDeleteSavedSetupConfirmation + " confirmation.");
    const auto archives = archivesDirectory();
    const fs::path resolved = fs::path(archivePath).lexically_normal();
    if (!archives || resolved.parent_path() != *archives || !resolved.is_absolute())
        throw BackupEngineError::stageFailed(stage,
                                             "Archive path is outside the Tessellarium archive folder.");
    if (!recoverylab::existsUnfollowed(resolved))
        throw BackupEngineError::stageFailed(stage, "Archive was not found.");
    if (protectedArchivePaths().contains(resolved.string()))
        throw BackupEngineError::stageFailed(stage,
                                             "This saved setup is protecting an unfinished setup change and "
                                             "cannot be deleted.");
    const auto rows = savedSetupSummaries();
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
        return !r.isActiveSetup && r.archivePath == resolved.string();
    });
    if (row == rows.end())
        throw BackupEngineError::stageFailed(stage, "Archive was not found.");
    if (!row->canDelete)
        throw BackupEngineError::stageFailed(
            stage, row->deleteDisabledReason.value_or("This archive cannot be deleted."));
    // A deletion works only from the strict inventory: anything in the archive root that is not a whole
    // archive stops it.
    (void)stateFiles_.strictArchiveInventory(*archives);
    discardArchiveFolder(resolved);
    refreshSeedAndSavedSetups();
    environment_.appendActivityLogEntry("Setup", "action",
                                        "Deleted archived setup at " + resolved.string() +
                                            ". Current active seed was not deleted.");
}

QCoro::Task<TessellariumRecoveryLabArchiveManifest> TessellariumRecoveryLabController::restoreSavedSetup(
    std::optional<std::string> archivePath, std::optional<std::int64_t> expectedConfirmedRecoveryGeneration,
    std::optional<std::string> transactionNonce, std::stop_token token)
{
    auto& s = archiveServices_;
    const auto refuse = [](const std::string& message) {
        return BackupEngineError::stageFailed(kRestoreStage, message);
    };
    const bool nonceWellFormed = transactionNonce && dataFromLowercaseHex64(*transactionNonce).has_value();
    if ((expectedConfirmedRecoveryGeneration && !transactionNonce) ||
        (transactionNonce && (!expectedConfirmedRecoveryGeneration || !nonceWellFormed)))
        throw refuse("Guarded Fresh Installation restore requires its exact generation and 256-bit "
                     "transaction nonce.");
    const bool frozen = !s.freshInstallationFreezeIsActive || s.freshInstallationFreezeIsActive();
    if (transactionNonce) {
        // The transaction's nonce names its one funded archive: a path of the caller's is never taken.
        if (archivePath)
            throw refuse("Guarded Fresh Installation restore resolves its nonce-bound archive internally and "
                         "rejects caller-selected paths.");
        auto guarded =
            restoreSavedSetupGuarded({*transactionNonce, *expectedConfirmedRecoveryGeneration}, token);
        co_return co_await std::move(guarded);
    }
    if (frozen)
        throw refuse(
            "Ordinary saved-setup restore is unavailable while the exact Fresh Installation transaction owns "
            "state.");
    if (!s.ensureNoOtherCoreOperationIsActive || !s.beginReflectedSeedRecovery || !s.stopDaemon ||
        !s.readActiveSeed || !s.isDatabaseCursorRetained || !s.protectRestoredSetup || !s.acquireWarpLock ||
        !s.beginStateReplacement || !s.endStateReplacement || !s.prepareSavedSetupHistory ||
        !s.verifyRestoredDatabase)
        throw refuse("Restoring a saved setup is not available.");
    ensureNoOtherCoreOperationIsActive(s.ensureNoOtherCoreOperationIsActive, "restore archived local state",
                                       false);

    // The archive: the one asked for (a path inside the archives folder, listed as a valid saved setup),
    // or the newest one unless it lacks a confirmed anchor and an older one has a seed and a confirmed
    // anchor.
    std::optional<TessellariumRecoveryLabArchiveManifest> selected;
    if (archivePath) {
        const auto wanted = stateFiles_.validatedArchiveURL(*archivePath).string();
        for (const auto& manifest : listArchiveManifests())
            if (!selected && manifest.archivePath == wanted)
                selected = manifest;
        if (!selected)
            throw BackupEngineError::stageFailed(kLabStage,
                                                 "The selected saved setup archive was not found.");
    } else {
        auto manifests = listArchiveManifests();
        std::stable_sort(manifests.begin(), manifests.end(),
                         [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
        if (manifests.empty())
            throw BackupEngineError::stageFailed(kLabStage, "No Recovery Lab archive exists yet.");
        selected = manifests.front();
        if (!archiveHasConfirmedRecoveryAnchor(*selected))
            try {
                selected = latestSeedRecoveryTestArchive();
            } catch (const BackupEngineError&) {
                // None holds both: the newest it stays.
            }
    }
    const fs::path selectedURL(selected->archivePath);
    const auto selectedSeed = archivedSeedOf(*selected);
    if (!selectedSeed)
        throw refuse("The saved setup does not contain a Tessellarium seed.");
    checkArchivedPreferencesBeforeRestore(*selected);
    const auto current = s.readActiveSeed();
    const bool sameSeed = current && normalizedSeedPhrase(*current) == normalizedSeedPhrase(*selectedSeed);
    // A live setup on the same seed is the selected setup already; an emptied one (a reset that kept
    // the seed) may take its saved state back.
    if (archivePath && sameSeed && s.backupManifestCount && s.backupManifestCount() > 0)
        throw BackupEngineError::stageFailed("Setup", "This setup is already active on this Mac.");

    s.beginReflectedSeedRecovery("Restoring saved Tessellarium setup.");
    markRestoreRunStarted("Restoring saved Tessellarium setup.");

    // Held for the whole run and let go on every way out: no Zira mutation and no change of Zira's
    // cached items can interleave with a replacement of the local state.
    std::vector<std::shared_ptr<void>> warpLocks;
    // Whether this run has the daemon's state replacement begun; a run that ends with it begun ends it
    // with automatic starts suppressed, so a failure never lets the daemon start on a half-replaced state.
    bool stateReplacementActive = false;
    const auto beginReplacement = [&] {
        s.beginStateReplacement();
        stateReplacementActive = true;
    };
    const auto endReplacement = [&](bool suppressesAutomaticStart) {
        s.endStateReplacement(suppressesAutomaticStart);
        stateReplacementActive = false;
    };
    std::optional<TessellariumRecoveryLabArchiveManifest> rollback;
    std::optional<std::string> rollbackSeed;
    std::exception_ptr failure;
    std::exception_ptr triggering;
    const fs::path selectedDatabase = selectedURL / "Renterd" / "db" / "db.sqlite";
    try {
        for (const char* name : {recoverylab::kWarpMutationLockName, recoverylab::kWarpCachedItemsLockName}) {
            auto acquiring = s.acquireWarpLock(name, recoverylab::kWarpLockTimeout, token);
            warpLocks.push_back(co_await acquiring);
        }
        if (!recoverylab::existsUnfollowed(selectedDatabase))
            throw refuse("The saved setup does not contain its renterd metadata database.");
        // The saved database must make a consistent snapshot (its write-ahead log checkpointed into a
        // copy, the copy's integrity proved) before anything of the current setup changes.
        auto snapshotting = archivedRenterdDatabaseSnapshot(selectedURL, token);
        if (!co_await std::move(snapshotting))
            throw refuse("The saved setup does not contain its renterd metadata database.");
        beginReplacement();
        auto stop = stopDaemonBeforeItsFolderMoves(token);
        co_await stop;
        co_await checkContractHistoryBeforeRestore(selectedURL, sameSeed, token);
        auto checking = s.isDatabaseCursorRetained(selectedDatabase, token);
        if (!co_await checking) {
            // The one step with the daemon running and no replacement begun, which is what lets the
            // customer cancel it: nothing private has been replaced yet.
            setStatusDescription("Preparing public Ziz3 Oreve history for the saved setup.");
            endReplacement(false);
            // It proves the cursor with the daemon stopped again and begins the replacement itself.
            std::exception_ptr preparationFailure;
            try {
                auto preparing = s.prepareSavedSetupHistory(selectedDatabase, token);
                co_await preparing;
            } catch (...) {
                preparationFailure = std::current_exception();
            }
            if (preparationFailure) {
                // The current setup's daemon was stopped above; a preparation refused before it ran
                // (a saved database without a sound cursor) must not leave it so.
                if (s.startDaemonIfAllowed)
                    s.startDaemonIfAllowed();
                std::rethrow_exception(preparationFailure);
            }
            stateReplacementActive = true;
            co_await checkContractHistoryBeforeRestore(selectedURL, sameSeed, token);
        }
        // The current state goes into a disposable rollback archive. The rollback journal names it
        // before anything of the current setup moves into it; until the restore commits, a launch that
        // finds it puts that setup back.
        rollback = stageArchiveOfLocalState(
            current, TessellariumRecoveryLabArchiveTransactionPurpose::restoreSavedSetup,
            selected->archivePath);
        rollbackSeed = current ? std::optional<std::string>(normalizedSeedPhrase(*current)) : std::nullopt;
    } catch (...) {
        // Nothing of the current setup was removed, or it was put back and the journal retired; a journal
        // that stays names a complete rollback archive for the next launch.
        failure = std::current_exception();
    }

    if (!failure) {
        try {
            const fs::path rollbackURL(rollback->archivePath);
            const fs::path rollbackDatabase = rollbackURL / "Renterd" / "db" / "db.sqlite";
            const bool rollbackDB = recoverylab::existsUnfollowed(rollbackDatabase);
            bool rollbackRetained = false;
            if (rollbackDB) {
                auto check = s.isDatabaseCursorRetained(rollbackDatabase, token);
                rollbackRetained = co_await check;
            }
            auto check = s.isDatabaseCursorRetained(selectedDatabase, token);
            const bool selectedRetained = co_await check;
            const bool currentSeed = rollbackSeed.has_value();
            std::optional<fs::path> source;
            if (rollbackDB) {
                if ((sameSeed || !selectedRetained) && rollbackRetained)
                    source = rollbackDatabase;
                else if (selectedRetained)
                    source = selectedDatabase;
                else
                    throw refuse(kNeitherRetained);
            } else if (currentSeed) {
                throw refuse(
                    "The current setup has a Tessellarium seed but no restorable Ziz3 Oreve metadata "
                    "database. Active state was not replaced.");
            } else if (selectedRetained) {
                source = selectedDatabase;
            } else {
                throw refuse(kNeitherRetained);
            }
            if (*source != rollbackDatabase) {
                const char* line =
                    currentSeed && !sameSeed
                        ? "The selected saved setup belongs to a different account, so Tessellarium used its "
                          "matching "
                          "verified Ziz3 Oreve database without opening the previous account's metadata."
                    : rollbackDB
                        ? "The current temporary setup database was not consensus-compatible, so "
                          "Tessellarium "
                          "used the selected saved setup as the verified rollback bootstrap."
                        : "The current first-run setup had no Ziz3 Oreve database, so Tessellarium used the "
                          "selected saved setup as the verified bootstrap.";
                environment_.appendActivityLogEntry(kLogSource, "action", line);
            }
            // A saved setup archived before Zira's state was keeps the Zira state it never gave up: the
            // one the rollback archive took from the current setup.
            installArchivedState(
                selectedURL,
                *source == rollbackDatabase ? std::optional<fs::path>(rollbackURL) : std::nullopt,
                normalizedSeedPhrase(*selectedSeed), std::nullopt,
                recoverylab::archiveCarriesWarpState(selectedURL) ? std::optional<fs::path>()
                                                                  : std::optional<fs::path>(rollbackURL));
            // The installed state is whole: the daemon may have it.
            endReplacement(false);
            setStatusDescription("Starting Ziz3 Oreve from restored saved setup.");
            if (s.startDaemonIfAllowed)
                s.startDaemonIfAllowed();
            setStatusDescription("Verifying saved setup against compact Ziz3 Oreve history.");
            auto verifying = s.verifyRestoredDatabase(selectedDatabase, token);
            co_await verifying;
            setStatusDescription("Protecting the restored setup for seed recovery.");
            auto protecting = s.protectRestoredSetup(token);
            co_await protecting;
            // The commit: without the journal a later start no longer rolls the Mac back.
            stateFiles_.removeSetupRollbackJournal();
            noteDurableStep("journal-removed");
        } catch (...) {
            triggering = std::current_exception();
        }

        if (triggering) {
            // The automatic rollback: the exact previous state from the rollback archive.
            std::exception_ptr later;
            try {
                if (!stateReplacementActive)
                    beginReplacement();
                auto stop = stopDaemonBeforeItsFolderMoves({});
                co_await stop;
                installArchivedState(rollback->archivePath, std::nullopt, rollbackSeed);
                // A first-run setup had no seed: its daemon stays stopped with automatic starts off.
                endReplacement(!rollbackSeed.has_value());
                stateFiles_.removeSetupRollbackJournal();
                noteDurableStep("journal-removed");
                if (rollbackSeed && s.startDaemonIfAllowed)
                    s.startDaemonIfAllowed();
            } catch (...) {
                later = std::current_exception();
            }
            if (later) {
                failure = std::make_exception_ptr(
                    refuse("The selected setup failed to restore (" + engineErrorText(triggering) +
                           "), and automatic rollback also failed (" + engineErrorText(later) +
                           "). Both archives were retained for manual recovery."));
            } else {
                environment_.appendActivityLogEntry(kLogSource, "action",
                                                    "Saved-setup restore failed before commit, so "
                                                    "Tessellarium restored the exact previous active "
                                                    "state from " +
                                                        rollback->archivePath + ".");
                failure = std::make_exception_ptr(refuse("The selected setup could not be restored, so "
                                                         "Tessellarium safely returned to the previous "
                                                         "active state. Cause: " +
                                                         engineErrorText(triggering)));
            }
        }
    }

    releaseInReverse(warpLocks);
    if (failure) {
        if (isSavedSetupRestoreCancellation(failure)) {
            update([](auto& state) { state.lastErrorDescription.reset(); });
            setStatusDescription("Saved setup restore cancelled. The current setup remains active.");
            environment_.appendActivityLogEntry(
                kLogSource, "action",
                "Saved-setup restore was cancelled safely before private state replacement.");
        } else {
            const auto text = engineErrorText(failure);
            update([&](auto& state) { state.lastErrorDescription = text; });
            setStatusDescription("Restore saved setup failed.");
            environment_.appendActivityLogEntry(kLogSource, "error",
                                                "Restore archived local state from " +
                                                    selectedURL.filename().string() + " failed: " + text);
        }
        if (stateReplacementActive)
            endReplacement(true);
        finishArchiveRun();
        std::rethrow_exception(failure);
    }

    // The archives the restore superseded: the others of the restored seed, the protected ones aside.
    pruneSupersededSavedSetupArchives(*selected);
    if (recoverylab::existsUnfollowed(rollback->archivePath))
        environment_.appendActivityLogEntry(kLogSource, "action",
                                            "Restored local state from archive " + selectedURL.string() +
                                                ". The different previous account remains saved at " +
                                                rollback->archivePath + ".");
    else
        environment_.appendActivityLogEntry(
            kLogSource, "action",
            "Restored local state from archive " + selectedURL.string() +
                ". The temporary same-seed rollback archive was removed only after "
                "commit.");
    // The restored seed is the active one from here on: the saved setups are listed against it at once,
    // not only once the active seed has been read back, or the restored setup would be offered as a
    // saved one (whose restore is refused as already active) until that read arrives.
    publishActiveSeedIdentity({true, recoveryLabSeedFingerprint(normalizedSeedPhrase(*selectedSeed))});
    setStatusDescription("Saved setup is restored. The funded seed should be active again.");
    releaseInReverse(warpLocks);
    finishArchiveRun();
    co_return *selected;
}

} // namespace tess

namespace tess {

namespace {

constexpr const char* kNoTestArchive =
    "No Recovery Lab archive contains both an archived seed and a confirmed TSREC1 recovery-anchor journal.";

} // namespace

TessellariumRecoveryLabArchiveManifest TessellariumRecoveryLabController::latestSeedRecoveryTestArchive()
{
    auto manifests = listArchiveManifests();
    std::stable_sort(manifests.begin(), manifests.end(),
                     [](const auto& a, const auto& b) { return a.createdAt > b.createdAt; });
    for (const auto& manifest : manifests)
        if (manifest.archivedSeedCopyPath && fs::exists(*manifest.archivedSeedCopyPath) &&
            archiveHasConfirmedRecoveryAnchor(manifest))
            return manifest;
    throw BackupEngineError::stageFailed("Recovery Lab", kNoTestArchive);
}

std::optional<std::string> TessellariumRecoveryLabController::seedOfLatestTestArchive(const char* stage)
{
    const auto manifest = latestSeedRecoveryTestArchive();
    std::optional<std::string> seed;
    try {
        seed = archivedSeedOf(manifest);
    } catch (const BackupEngineError&) {
        // A copy that is missing, empty or does not open is no seed to test with.
        seed.reset();
    }
    if (!seed)
        throw BackupEngineError::stageFailed(stage,
                                             "The latest archive does not contain a copied seed phrase.");
    return seed;
}

std::optional<std::int64_t>
TessellariumRecoveryLabController::highestArchivedRecoveryGeneration(std::string_view activeSeed) const
{
    if (!programFolder() || !archivesDirectory())
        return std::nullopt;
    // The strict readers: a journal or a manifest that is a link, a pipe or a device is refused.
    const auto journal = stateFiles_.readSetupRollbackJournal();
    if (!journal)
        return std::nullopt;
    const fs::path archive = fs::path(journal->rollbackArchivePath).lexically_normal();
    // An archive not committed yet still lies in its staging folder: no setup of it can come back.
    if (!recoverylab::existsUnfollowed(archive / kArchiveManifestFileName))
        return std::nullopt;
    const auto manifest = stateFiles_.readArchiveManifest(archive);
    const auto seed = archivedSeedOf(manifest);
    if (!seed || normalizedSeedPhrase(*seed) != normalizedSeedPhrase(std::string(activeSeed)))
        return std::nullopt;
    const fs::path anchors = archive / "BackupEngine" / "RecoveryAnchorJournal.json";
    if (!recoverylab::existsUnfollowed(anchors))
        return std::nullopt;
    std::optional<std::int64_t> highest;
    for (const auto& entry : readRecoveryAnchorJournal(anchors).entries)
        highest = std::max(highest.value_or(entry.generation), entry.generation);
    return highest;
}

std::string TessellariumRecoveryLabController::importArchivedRecoveryAnchors()
{
    if (!archiveServices_.freshInstallationFreezeIsActive ||
        archiveServices_.freshInstallationFreezeIsActive())
        throw BackupEngineError::stageFailed("Recovery Lab",
                                             "Cannot import unrelated recovery anchors while the exact "
                                             "Fresh Installation transaction owns state.");
    const auto manifest = latestSeedRecoveryTestArchive();
    const fs::path journal = fs::path(manifest.archivePath) / "BackupEngine" / "RecoveryAnchorJournal.json";
    if (!recoverylab::existsUnfollowed(journal))
        throw BackupEngineError::stageFailed(
            "Recovery Lab anchor import", "The latest archive does not contain a recovery anchor journal.");
    if (!archiveServices_.importRecoveryAnchorJournal)
        throw BackupEngineError::stageFailed("Recovery Lab anchor import",
                                             "Importing an anchor journal is not available.");
    archiveServices_.importRecoveryAnchorJournal(journal);
    setStatusDescription("Imported archived recovery anchors for local seed-recovery testing.");
    environment_.appendActivityLogEntry(kLogSource, "action",
                                        "Imported recovery anchors from " + journal.string() + ".");
    return journal.string();
}

QCoro::Task<TessellariumSeedRecoveryDryRunReport>
TessellariumRecoveryLabController::runSeedRecoveryDryRunFromArchive(std::stop_token token)
{
    constexpr const char* stage = "Recovery Lab seed dry run";
    auto& services = seedRecoveryServices_;
    if (services.freshInstallationOwnsState && services.freshInstallationOwnsState())
        throw BackupEngineError::stageFailed("Recovery Lab",
                                             "Cannot install another archived seed while the exact "
                                             "Fresh Installation transaction owns state.");
    const auto seed = seedOfLatestTestArchive(stage);
    // A dry run installs nothing: with another seed than the active one it would have to replace the
    // active seed and the daemon's state, so it runs only with the seed that is already in place.
    const auto active = services.installedSeedPhrase ? services.installedSeedPhrase() : std::nullopt;
    if (!active || normalizedSeedPhrase(*active) != *seed)
        throw BackupEngineError::stageFailed(stage,
                                             "A dry run installs nothing, so it runs only while the archived "
                                             "seed is the active seed. Restore the saved setup first to test "
                                             "another seed.");
    if (!services.ensureNoOtherCoreOperationIsActive || !services.beginSeedRecovery ||
        !services.finishOperation || !services.waitForAuthoritativeRecoveryAnchorState ||
        !services.ensureNetworkOperationCanStart || !services.runSeedRecoveryDryRun)
        throw BackupEngineError::stageFailed(stage, "The seed-recovery dry run is not available.");
    ensureNoOtherCoreOperationIsActive(services.ensureNoOtherCoreOperationIsActive,
                                       "run seed recovery dry run", false);
    const auto operation =
        services.beginSeedRecovery("Validating seed recovery from the newest confirmed checkpoint.");
    seedRecoveryOperation_ = operation;
    update([](auto& state) {
        state.isRunning = true;
        state.lastErrorDescription.reset();
    });
    setStatusDescription("Preparing fresh Ziz3 Oreve with archived seed.");
    TessellariumSeedRecoveryDryRunReport report;
    std::exception_ptr failure;
    try {
        setStatusDescription("Waiting for confirmed seed-recovery anchors.");
        co_await services.waitForAuthoritativeRecoveryAnchorState(token);
        co_await services.ensureNetworkOperationCanStart(token);
        setStatusDescription("Checking seed-recovery bundle from archived seed.");
        report = co_await services.runSeedRecoveryDryRun(*seed, token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        const auto text = engineErrorText(failure);
        update([&](auto& state) { state.lastErrorDescription = text; });
        setStatusDescription("Seed-recovery check failed: " + text);
        environment_.appendActivityLogEntry(kLogSource, "error",
                                            "Seed-recovery dry run from archive failed: " + text);
    } else {
        update([&](auto& state) {
            state.lastSeedDryRunGeneration = report.generation;
            state.lastSeedDryRunManifestCount = report.manifestCount;
        });
        setStatusDescription("Seed-recovery check validated generation " + std::to_string(report.generation) +
                             ".");
        environment_.appendActivityLogEntry(kLogSource, "action",
                                            "Seed-recovery dry run validated archived generation " +
                                                std::to_string(report.generation) + ".");
    }
    seedRecoveryOperation_.reset();
    services.finishOperation(operation);
    update([](auto& state) { state.isRunning = false; });
    refreshSeedAndSavedSetups();
    if (failure)
        std::rethrow_exception(failure);
    co_return report;
}

QCoro::Task<TessellariumSeedRecoveryRestoreReport>
TessellariumRecoveryLabController::restoreFundedSeedFromArchive(
    std::optional<std::int64_t> expectedGeneration, std::stop_token token)
{
    auto seed = seedOfLatestTestArchive("Recovery Lab seed restore");
    // The current setup goes into an archive of its own before the archived seed replaces it.
    TessellariumSeedRecoveryRequest request;
    request.seedPhrase = std::move(*seed);
    request.expectedGeneration = expectedGeneration;
    request.archivesCurrentStateFirst = true;
    auto run = runSeedRestore(std::move(request), false, token);
    co_return co_await std::move(run);
}

} // namespace tess

namespace tess {

std::optional<fs::path> TessellariumRecoveryLabController::uncommittedRollbackArchiveStaging(
    const TessellariumRecoveryLabArchiveTransactionJournal& journal) const
{
    const auto archives = archivesDirectory();
    const fs::path rollback(journal.rollbackArchivePath);
    if (!archives || recoverylab::existsUnfollowed(rollback))
        return std::nullopt;
    const auto name = rollback.filename().string();
    const auto staging = *archives / (".staging-" + name.substr(name.rfind('-') + 1));
    if (!recoverylab::existsUnfollowed(staging))
        return std::nullopt;
    return staging;
}

bool TessellariumRecoveryLabController::settleUncommittedRollbackArchive(
    const TessellariumRecoveryLabArchiveTransactionJournal& journal)
{
    const auto folder = programFolder();
    // The archive was never committed: what moved so far still lies in its staging folder. A rollback
    // archive that is gone without one was committed and removed since, while the active state it holds
    // may already be gone as well: that is no unfinished archive, and its journal stays.
    const auto staging = uncommittedRollbackArchiveStaging(journal);
    if (!folder || !staging)
        return false;
    {
        const auto daemon =
            archiveServices_.daemonDataDirectory ? archiveServices_.daemonDataDirectory() : std::nullopt;
        if (!daemon)
            throw BackupEngineError::stageFailed(kRestoreStage, "The program's folders are not available.");
        const auto putBack = [](const fs::path& from, const fs::path& to) {
            if (!recoverylab::existsUnfollowed(from))
                return;
            // Something new in the item's place would be lost by either choice; it is left for a person.
            if (recoverylab::existsUnfollowed(to))
                throw BackupEngineError::stageFailed(kRestoreStage,
                                                     to.string() + " exists both in its place and in an "
                                                                   "unfinished archive; both were kept.");
            fs::create_directories(to.parent_path());
            fs::rename(from, to);
        };
        putBack(*staging / "BackupEngine", *folder / "BackupEngine");
        if (recoverylab::existsUnfollowed(*staging / "Renterd"))
            for (const auto& entry : fs::directory_iterator(*staging / "Renterd"))
                putBack(entry.path(), *daemon / entry.path().filename());
        // Left are the sealed seed and the settings copy, both also still in their places.
        fs::remove_all(*staging);
    }
    stateFiles_.removeSetupRollbackJournal();
    environment_.appendActivityLogEntry(
        kLogSource, "action",
        "An unfinished archive of the setup was undone and the setup was left "
        "in place.");
    return true;
}

} // namespace tess
