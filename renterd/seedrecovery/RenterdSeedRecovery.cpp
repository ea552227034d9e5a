/*
 * Brings an account back from its seed while a no-spend boundary holds the daemon's paid work,
 * then releases that boundary. installArchivedSeed raises it, stores the seed and starts the
 * daemon; the import and download methods bring in contracts, hosts and object records;
 * commitRecoveredAccountState releases it and arms one later restart. The boundary consists of
 * marker files, a supervisor mode and a live-state flag, which are set and cleared together. The
 * bootstrap import and the stale-record purge edit the database between a stop and a start of the
 * daemon. Database replacement bumps a generation counter that waitForRecoveredAutopilotService
 * compares.
 */
#include "renterd/seedrecovery/RenterdSeedRecovery.h"

#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "platform/base/AtomicFile.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "core/runtime/RunDetached.h"
#include "renterd/livestate/RenterdLiveStateRefresher.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "renterd/seedrecovery/RenterdRecoveryBootstrapExport.h"
#include "renterd/seedrecovery/RenterdRecoveryBootstrapImport.h"
#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "renterd/supervisor/RenterdSupervisor.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "renterd/account/RenterdAccountStatus.h"
#include "renterd/account/TessellariumAccountDeviceIdentityStore.h"
#include "renterd/account/TessellariumAccountState.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/RenterdDaemonValueHelpers.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {

namespace {

namespace fs = std::filesystem;

// Both markers are written together and removed together. After renaming one here,
// removeNoSpendBoundary would no longer find files stored under the old name.
constexpr const char* kMarkerNames[] = {"recovery-lab-contract-formation-disabled.txt",
                                        "recovery-lab-fresh-seed-recovery.txt"};

// Writer and remover both get their folder here, from the configuration they are handed, so they
// act on the same files even if the current configuration changes in between.
fs::path noSpendMarkerFolder(const RenterdLaunchConfiguration& configuration)
{
    return fs::path(standardizedFilePath(configuration.dataDirectoryPath)) / kRenterdPrivateFolderName;
}

RenterdServiceError releaseFailure(std::string text)
{
    return RenterdServiceError::databaseMaintenanceFailure(std::move(text));
}

} // namespace

RenterdSeedRecovery::RenterdSeedRecovery(Needs needs) : needs_(std::move(needs)) {}

// Rethrows the stored exception to reach its text, so the pointer must not be null. Exceptions not
// derived from std::exception get the fixed sentence.
std::string seedRecoveryFailureText(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& described) {
        return described.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// Writes each marker and reads it back, so a normal return means both files really hold the text.
// Repeating the call rewrites them with the same result. A failure at the second marker throws and
// leaves the first in place, which is the protective side.
void persistNoSpendBoundary(const RenterdLaunchConfiguration& configuration)
{
    const fs::path folder = noSpendMarkerFolder(configuration);
    for (const char* name : kMarkerNames) {
        fs::create_directories(folder);
        // create_directories leaves the mode of an existing folder alone and subjects a new one to
        // the process's umask, so owner-only access is set explicitly.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        const fs::path marker = folder / name;
        writeFileAtomically(marker, "enabled", 0600);
        fs::permissions(marker, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        std::string content;
        // A marker that cannot be read leaves the content empty, and so ends in the same refusal
        // as a marker with the wrong text.
        try {
            content = asciiTrimmed(readWholeFile(marker));
        } catch (const std::exception&) {
        }
        if (content != "enabled")
            throw RenterdServiceError::withText(RenterdServiceError::Kind::persistedStateUnreadable,
                                                "Tessellarium could not verify the durable seed-recovery no-spend "
                                                "boundary.");
    }
}

// Absent markers are skipped, so a second call does nothing. A removal that fails throws; in
// release that leads to restoreBoundary, which writes both markers again.
void removeNoSpendBoundary(const RenterdLaunchConfiguration& configuration)
{
    const fs::path folder = noSpendMarkerFolder(configuration);
    for (const char* name : kMarkerNames)
        if (itemExists(folder / name))
            fs::remove(folder / name);
}

// Tells a daemon whose autopilot route is not up yet from a real failure: the status must be 404
// and the body an HTML page. A body of " <!DOCTYPE html>..." matches after trimming and
// lowercasing, whereas a 404 with "not found" as plain text does not.
bool isAutopilotRouteNotYetServed(const std::exception& error)
{
    const auto* serviceError = dynamic_cast<const RenterdServiceError*>(&error);
    if (!serviceError || !serviceError->is(RenterdServiceError::Kind::httpStatus) || serviceError->statusCode() != 404 ||
        !serviceError->responseText())
        return false;
    const std::string body = asciiLowercased(asciiTrimmed(*serviceError->responseText()));
    return body.starts_with("<!doctype html") || body.starts_with("<html");
}

// The order matters: the script is checked, the daemon stopped, the database edited, the daemon
// started, and only then is the object record sent over its API. A failure up to that PUT ends the
// import. Waking the autopilot and waiting for worker accounts come afterwards and, cancellation
// aside, cannot fail it.
QCoro::Task<void> RenterdSeedRecovery::importRecoveryBootstrapDatabase(RenterdRecoveryBootstrapImportRequest request,
                                                                       std::string objectRecord, std::string objectKey,
                                                                       std::string bucket, std::stop_token token)
{
    // Everything from the locator is checked before the daemon is touched.
    std::string script = decodeRecoveryBootstrapSQLScript(request.version, request.scriptBase64, request.scriptSHA256);
    // Strips slashes at both ends and keeps inner ones: in "//a/b/" the first other character is
    // at 2 and the last at 4, which gives "a/b". A key of slashes alone becomes empty.
    const auto first = objectKey.find_first_not_of('/');
    objectKey = first == std::string::npos ? std::string() : objectKey.substr(first, objectKey.find_last_not_of('/') - first + 1);
    const auto configuration = needs_.currentLaunchConfiguration();
    // Counted now, because the list is moved into the database step before the activity entry
    // needs the number.
    const auto contractCount = request.expectedContractIDHexes.size();

    auto stop = needs_.stopRenterd(true);
    co_await stop;
    // A coroutine may not co_await inside a catch handler, so the failure is kept here and dealt
    // with after the try block.
    std::exception_ptr edit;
    try {
        auto apply = applyRecoveryBootstrapDatabase(std::move(script), std::move(request.expectedContractIDHexes),
                                                    std::move(request.expectedHostPublicKeyHexes), configuration, token);
        co_await apply;
        // Runs while the daemon is still stopped and uses the same trimmed key as the PUT below,
        // so an older record under that key is gone before the recovered one is sent.
        auto removal = needs_.deleteObjectRowsInDatabase(objectKey, bucket, configuration, token);
        co_await removal;
    } catch (...) {
        edit = std::current_exception();
    }
    if (edit) {
        // Even after a failed edit the daemon is started again, so the failure does not leave it
        // down. If the start cannot be queued, that error is thrown in place of the edit's.
        if (!needs_.startRenterdIfAllowed(true, true, false))
            throw releaseFailure("Tessellarium could not queue the clean Ziz3 Oreve process required to activate the "
                                 "recovered account.");
        try {
            // The outcome of this wait is dropped on purpose: the caller has to see why the edit
            // failed, not a later timeout.
            auto api = waitForAPIAfterMetadataCleanup(token);
            co_await api;
        } catch (...) {
        }
        std::rethrow_exception(edit);
    }
    needs_.invalidateStorageUsageCaches();
    needs_.appendActivity("renterd", "action",
                          "Imported seed-recovery bootstrap metadata for " + std::to_string(contractCount) +
                              " old recovery-bundle contract(s).");
    needs_.startRenterdIfAllowed(true, false, false);
    auto api = waitForAPIAfterMetadataCleanup(token);
    co_await api;
    // Read again after the restart, so address and password are the ones now in force and not
    // those captured before the stop.
    const auto current = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(current);
    auto bucketReady = needs_.client.ensureBucket(bucket, current.httpAddress, password, token);
    co_await bucketReady;
    // The key has no outer slashes by now, so exactly one is put in front: "a/b" is passed on as
    // "/a/b".
    auto put = needs_.client.sendDaemonRequest(
        "PUT", "/api/bus/object" + renterdObjectKeyPath("/" + objectKey), std::move(objectRecord),
        std::nullopt, current.httpAddress, password, std::nullopt, token);
    co_await put;
    // Waking the autopilot is an attempt only, since the record is already stored. Cancellation is
    // passed on, because swallowing it would let a cancelled import run into the long wait below.
    try {
        auto wake = needs_.configurationPolicy.triggerAutopilot(current, password, true, false, token);
        co_await wake;
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
    }
    // Waits up to 120 seconds. A timeout returns false and other failures throw; both are merely
    // logged, as the database rows and the object record are already in place.
    try {
        auto accounts = waitForWorkerAccountsAfterMetadataImport(current, password, 120, token);
        if (!co_await accounts)
            needs_.appendActivity(
                "renterd", "action",
                "Seed recovery continued after waiting for renterd worker accounts; the bundle "
                "read will surface any remaining host/account issue.");
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        needs_.appendActivity(
            "renterd", "action",
            std::string("Seed recovery worker-account readiness check failed before bundle read: ") +
                error.what());
    }
}

// Allows the restarted daemon 30 seconds to answer. The configuration is read here and not passed
// in, so callers cannot hand over a copy from before the stop. It serves both the success path and
// the clean-up after a failed edit.
QCoro::Task<void> RenterdSeedRecovery::waitForAPIAfterMetadataCleanup(std::stop_token token)
{
    const auto current = needs_.currentLaunchConfiguration();
    auto api =
        needs_.supervisor.waitForAPIResponse(current, needs_.localAPIPassword(current),
                                             "renterd did not become responsive again after the metadata "
                                             "cleanup.",
                                             true, 30, token);
    co_await api;
}

// Stores one object record through the daemon's API. Without replacesStaleRecord the daemon keeps
// running; with it, the old rows are first purged directly from the database, which requires a
// stop before and a start after.
QCoro::Task<void> RenterdSeedRecovery::importRecoveredObjectRecord(std::string record, std::string key,
                                                                   std::string bucket, bool replacesStaleRecord,
                                                                   std::stop_token token)
{
    // Trimmed as in importRecoveryBootstrapDatabase, so the purge and the later PUT name the
    // object by the same key.
    const auto first = key.find_first_not_of('/');
    key = first == std::string::npos ? std::string() : key.substr(first, key.find_last_not_of('/') - first + 1);
    auto configuration = needs_.currentLaunchConfiguration();
    auto password = needs_.localAPIPassword(configuration);
    auto bucketReady = needs_.client.ensureBucket(bucket, configuration.httpAddress, password, token);
    co_await bucketReady;
    if (replacesStaleRecord) {
        auto stop = needs_.stopRenterd(true);
        co_await stop;
        std::exception_ptr removal;
        try {
            auto purge = needs_.purgeObjectFromDatabase(key, bucket, configuration, token);
            co_await purge;
        } catch (...) {
            removal = std::current_exception();
        }
        // Comes before the purge's outcome is looked at, so the daemon is started again whether or
        // not the purge worked.
        needs_.startRenterdIfAllowed(true, false, false);
        if (removal) {
            // Gives the daemon its chance to answer again, then reports the purge's own error,
            // whatever this wait ended with.
            try {
                auto api = waitForAPIAfterMetadataCleanup(token);
                co_await api;
            } catch (...) {
            }
            std::rethrow_exception(removal);
        }
        auto api = waitForAPIAfterMetadataCleanup(token);
        co_await api;
        // The first bucket check was answered by a process that has since been stopped, so the
        // configuration is read and the bucket ensured once more against the new one.
        configuration = needs_.currentLaunchConfiguration();
        password = needs_.localAPIPassword(configuration);
        auto again = needs_.client.ensureBucket(bucket, configuration.httpAddress, password, token);
        co_await again;
    }
    auto put = needs_.putBusObjectRecord(std::move(record), key, bucket, configuration, password, token);
    co_await put;
    // Dropped only after the PUT succeeded; doing it earlier would let the caches be refilled with
    // figures that lack the recovered object.
    needs_.invalidateStorageUsageCaches();
}

// Passes no sink and returns the body as one string, so the whole bundle is held in memory.
// downloadPinnedObjectForRecoveryToFile is the counterpart that streams to disk.
QCoro::Task<std::string> RenterdSeedRecovery::downloadPinnedObjectForRecovery(std::string pinnedObjectRequest,
                                                                              double timeoutSeconds,
                                                                              std::stop_token token)
{
    auto reading = readPinnedObjectForRecovery(std::move(pinnedObjectRequest), timeoutSeconds, {}, token);
    co_return co_await std::move(reading);
}

namespace {

// The body of a pinned read as it arrives, written and hashed on the session's thread. A failed write
// is kept and said once the read is over: the session's callbacks cannot fail.
struct PinnedBodyFile {
    // path is declared before fd and so initialised first, which the open call relies on. O_TRUNC
    // drops what an existing file held, and a newly created file is readable by its owner only.
    explicit PinnedBodyFile(std::filesystem::path file)
        : path(std::move(file)), fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))
    {
        if (fd < 0)
            throw std::filesystem::filesystem_error("The recovery read could not be written", path,
                                                    std::error_code(errno, std::generic_category()));
    }
    // Closes the descriptor only when finish was not reached, as after a failed read; finish
    // leaves -1 behind.
    ~PinnedBodyFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    PinnedBodyFile(const PinnedBodyFile&) = delete;
    PinnedBodyFile& operator=(const PinnedBodyFile&) = delete;

    // Appends one piece and adds it to the checksum, in order of arrival. After the first error
    // later pieces are ignored, so the file never gets later bytes behind a gap.
    void write(std::string_view bytes)
    {
        const std::lock_guard lock(mutex);
        if (error)
            return;
        hash.update(bytes);
        while (!bytes.empty()) {
            // The system may accept fewer bytes than offered: if 4096 of 10000 are written, the
            // loop goes on with the remaining 5904.
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0) {
                // The call was interrupted before writing anything, so the same bytes are offered
                // again.
                if (errno == EINTR)
                    continue;
                error = std::error_code(errno, std::generic_category());
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    // Call it once, when the read is over. Closing is part of the check, because some file systems
    // report a delayed write error only then.
    std::string finish()
    {
        const std::lock_guard lock(mutex);
        if (fd >= 0 && ::close(fd) != 0 && !error)
            error = std::error_code(errno, std::generic_category());
        // Reset even if closing failed, so the destructor cannot close a number that may by then
        // belong to another file.
        fd = -1;
        // Checked before the checksum is handed out: write hashes bytes before storing them, so
        // after an error the hash would cover bytes the file lacks.
        if (error)
            throw std::filesystem::filesystem_error("The recovery read could not be written", path, error);
        return crypto::lowerHex(hash.finish());
    }

    std::filesystem::path path;
    int fd = -1;
    // Guards fd, hash and error, since pieces arrive on the session's thread while finish runs in
    // the waiting coroutine.
    std::mutex mutex;
    crypto::Sha256 hash;
    std::error_code error;
};

} // namespace

// Streams the body into the destination and returns the lowercase hex SHA-256 of what was written,
// not the body itself.
QCoro::Task<std::string> RenterdSeedRecovery::downloadPinnedObjectForRecoveryToFile(std::string pinnedObjectRequest,
                                                                                    double timeoutSeconds,
                                                                                    std::filesystem::path destination,
                                                                                    std::stop_token token)
{
    // Shared with the sink, so the file object stays alive as long as the session still holds the
    // callback, even if this coroutine ends first.
    auto file = std::make_shared<PinnedBodyFile>(std::move(destination));
    auto reading = readPinnedObjectForRecovery(std::move(pinnedObjectRequest), timeoutSeconds,
                                               [file](std::string_view bytes) { file->write(bytes); }, token);
    (void)co_await std::move(reading);
    // Reached only after a successful read. A failed one throws past it; the file is then closed
    // by its destructor, and the bytes received so far stay at the destination.
    co_return file->finish();
}

// Makes a single attempt for both download methods. When it fails in a way a restart or recovery
// may cure, it performs that first and then throws the failure, so the caller's next attempt meets
// a renewed daemon.
QCoro::Task<std::string> RenterdSeedRecovery::readPinnedObjectForRecovery(std::string pinnedObjectRequest,
                                                                          double timeoutSeconds,
                                                                          std::function<void(std::string_view)> sink,
                                                                          std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    auto request = RenterdDaemonClient::makeAuthorizedDaemonRequest("/api/worker/pinned/download", "POST",
                                                                    configuration.httpAddress, password);
    request.setHeader("Content-Type", "application/json");
    // The request's own time-out is at least one second: 0.2 becomes 1, while 30 stays 30.
    request.timeoutInterval = std::chrono::duration<double>(std::max(timeoutSeconds, 1.0));
    // The wait is bounded by inactivity: each time the hosts have delivered more bytes, the time-out
    // starts again, so a large bundle that keeps arriving is never cut off by its size.
    RenterdDaemonClient::HostDownloadBytesReader progress =
        [this, lifetime = needs_.serviceLifetime, address = configuration.httpAddress,
         password]() -> QCoro::Task<std::optional<std::uint64_t>> {
        // The reader may be called after the service has ended, when this must no longer be used;
        // the lifetime token is therefore tested before needs_ is touched.
        if (lifetime.expired())
            co_return std::nullopt;
        // A failed reading counts as no reading. Letting it throw would end a download over a side
        // question.
        try {
            auto settings = needs_.client.getBandwidthSettings(address, password);
            co_return (co_await settings).downloadBytesTransferred;
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
    };
    // The starting count is taken before the request goes out, so bytes fetched for this read show
    // as an increase. It also has to precede the call below, which moves the reader away.
    auto first = progress();
    const auto initial = co_await first;
    std::exception_ptr failure;
    try {
        auto sending = needs_.client.performBoundedSeedRecoveryDataRequest(
            std::move(request), timeoutSeconds, initial, std::move(progress), token,
            std::move(pinnedObjectRequest), std::move(sink));
        auto answer = co_await sending;
        // Thrown inside the try block so that a bad status is classified below like any other
        // failure. 200 and 206 pass; 404 and 500 do not.
        if (answer.response.statusCode < 200 || answer.response.statusCode > 299)
            throw RenterdServiceError::httpStatus(answer.response.statusCode, renterdResponseText(answer.body));
        co_return std::move(answer.body);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // The read is never retried here: the bundle reader retries after the daemon's recovery. Hosts whose
    // prices ran out need only a fresh worker; a whole read recovery would not renew them.
    if (isInvalidRenterdResponseFailure(failure) || isTransientRenterdFailure(failure)) {
        // Tested before the transient case, since a failure may count as both and the worker
        // restart is the narrower remedy. An invalid response that is neither gets no remedy and
        // is simply thrown.
        if (isExpiredOrInvalidHostPriceError(failure)) {
            needs_.logAction(
                "Pinned seed recovery encountered expired host prices; restarting only the Ziz3 Oreve "
                "worker before the complete bundle verifier retries.");
            auto restart = needs_.restartForDurableUploadRecovery(token);
            co_await restart;
        } else if (isTransientRenterdFailure(failure)) {
            auto recovery = needs_.recoverForBackupObjectRead(token);
            co_await recovery;
        }
    }
    // Thrown even when the remedy worked. If the remedy itself throws, its error leaves this
    // method in place of the read's.
    std::rethrow_exception(failure);
}

// Returns true once accounts exist and are ready, and false when the time runs out. Cancellation
// and failures that are not transient are thrown.
QCoro::Task<bool> RenterdSeedRecovery::waitForWorkerAccountsAfterMetadataImport(RenterdLaunchConfiguration configuration,
                                                                                std::string apiPassword,
                                                                                double timeoutSeconds,
                                                                                std::stop_token token)
{
    const auto deadline =
        now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    std::optional<RenterdWorkerAccountReadiness> previous;
    for (;;) {
        std::vector<RenterdWorkerAccountResponse> accounts;
        bool fetched = false;
        std::exception_ptr failure;
        // The result and the failure are carried out of the try block because the recovery below
        // has to be awaited, which a catch handler does not allow.
        try {
            auto fetch = needs_.client.getWorkerAccounts(configuration.httpAddress, apiPassword, token);
            accounts = co_await fetch;
            fetched = true;
        } catch (const CancellationError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Only a transient failure is worth a recovery and another round. Time spent
            // recovering counts towards the deadline but is not cut short by it, so the whole wait
            // can last longer than the time-out.
            if (!isTransientRenterdFailure(failure))
                std::rethrow_exception(failure);
            auto recovery =
                needs_.supervisor.recoverForDurableBackupPublication(configuration, apiPassword, token);
            co_await recovery;
        }
        if (fetched) {
            const auto readiness = needs_.liveStateRefresher.workerAccountReadiness(accounts);
            // Limits the log to changes. With three accounts needed, repeated answers of 0 ready
            // add one entry, and going from 0 to 1 ready adds the next.
            const bool changed = !previous || previous->totalCount != readiness.totalCount ||
                                 previous->readyCount != readiness.readyCount ||
                                 previous->requiresSyncCount != readiness.requiresSyncCount;
            // The count is tested as well, because an empty list right after the import means the
            // accounts have not been filled in yet, not that they are ready.
            if (readiness.totalCount > 0 && readiness.isReady)
                co_return true;
            if (changed) {
                needs_.updateLiveState([](RenterdLiveState& state) {
                    state.currentOperationDescription = "Waiting for Ziz3 Oreve worker accounts before seed recovery.";
                });
                needs_.appendActivity(
                    "renterd", "action",
                    readiness.totalCount > 0
                        ? "Seed recovery is waiting for renterd worker accounts (" +
                              std::to_string(readiness.readyCount) + "/" +
                              std::to_string(readiness.requiredReadyCount) + " ready, " +
                              std::to_string(readiness.requiresSyncCount) + " still syncing)."
                        : std::string(
                              "Seed recovery is waiting for renterd worker accounts to repopulate after "
                              "metadata import."));
            }
            // Updated only by a successful fetch, so a failed round between two equal answers does
            // not produce a second entry.
            previous = readiness;
        }
        // Tested after the attempt, so even a time-out of zero asks the daemon once.
        if (now() >= deadline)
            break;
        auto pause = sleepFor(std::chrono::seconds(1), token);
        co_await pause;
    }
    needs_.appendActivity("renterd", "action",
                          "Seed recovery continued after waiting " +
                              std::to_string(static_cast<std::int64_t>(timeoutSeconds)) +
                              " seconds for renterd worker accounts.");
    co_return false;
}

// Recognises the failure by its kind or, for an HTTP error, by phrases in the body. The status
// code is not consulted, case does not matter, and a missing body counts as empty and gives false.
bool isWorkerAccountNotReadyFailure(const std::exception& error)
{
    const auto* serviceError = dynamic_cast<const RenterdServiceError*>(&error);
    if (!serviceError)
        return false;
    if (serviceError->is(RenterdServiceError::Kind::foregroundUploadAccountsNotReady))
        return true;
    if (!serviceError->is(RenterdServiceError::Kind::httpStatus))
        return false;
    const std::string body = asciiLowercased(serviceError->responseText().value_or(""));
    return body.find("account requires resync") != std::string::npos || body.find("requires sync") != std::string::npos ||
           body.find("not enough funds (5)") != std::string::npos;
}

QCoro::Task<RenterdRecoveryBootstrapExport> RenterdSeedRecovery::exportRecoveryBootstrapDatabase(
    std::vector<std::string> expectedContractIDHexes, std::vector<std::string> expectedHostPublicKeyHexes,
    std::string bundleKey, std::stop_token token)
{
    // Worked out before the job is detached. The job then holds its own copies of everything it
    // needs and never touches this object, which could change or end while it runs.
    const fs::path database =
        fs::path(standardizedFilePath(needs_.currentLaunchConfiguration().dataDirectoryPath)) / "db" /
        "db.sqlite";
    auto exporting = runDetached(
        [database, contracts = std::move(expectedContractIDHexes), hosts = std::move(expectedHostPublicKeyHexes),
         bundleKey = std::move(bundleKey)] {
            // With the error_code overload a missing file or an unreadable folder gives false, and
            // so the sentence below, not a file-system exception.
            std::error_code error;
            if (!fs::is_regular_file(database, error))
                throw releaseFailure("Tessellarium could not find renterd's db.sqlite file for recovery bootstrap export.");
            const std::string script = makeRecoveryBootstrapSQLScript(contracts, hosts, database);
            RenterdRecoveryBootstrapExport result;
            result.highestMigrationID = highestRenterdMigrationID(database);
            result.createdAt = now();
            result.bundleKey = bundleKey;
            result.expectedContractIDHexes = contracts;
            result.expectedHostPublicKeyHexes = hosts;
            result.scriptBase64 = encodeBase64(script);
            // Size and checksum describe the script before encoding: 300 bytes of script are
            // recorded as 300, although their Base64 text has 400 characters. A reader has to
            // decode before comparing.
            result.scriptSize = static_cast<std::int64_t>(script.size());
            result.scriptSHA256 = crypto::sha256Hex(crypto::bytesOf(script));
            return result;
        },
        token);
    co_return co_await exporting;
}

// Picks the contracts and hosts out of the object's metadata, within the cap, and exports the rows
// for that selection. The bundle key is recorded in its trimmed form.
QCoro::Task<RenterdRecoveryBootstrapExport>
RenterdSeedRecovery::makeRecoveryBootstrapDatabaseState(std::string bundleKey, RenterdObjectMetadata metadata,
                                                        std::int64_t cap, std::stop_token token)
{
    auto [contracts, hosts] = selectRecoveryBootstrapShards(metadata, cap);
    auto exporting = exportRecoveryBootstrapDatabase(std::move(contracts), std::move(hosts),
                                                     trimmedRenterdObjectKey(bundleKey), token);
    co_return co_await std::move(exporting);
}

// Expects a stopped daemon, as importRecoveryBootstrapDatabase arranges. The job works on moved
// copies, so it does not depend on this coroutine's arguments.
QCoro::Task<void> RenterdSeedRecovery::applyRecoveryBootstrapDatabase(
    std::string script, std::vector<std::string> expectedContractIDHexes,
    std::vector<std::string> expectedHostPublicKeyHexes, RenterdLaunchConfiguration configuration, std::stop_token token)
{
    const fs::path dataDirectory = standardizedFilePath(configuration.dataDirectoryPath);
    // Bumped before the import and not after it, so a wait that compares generations notices the
    // change even when the import fails or is cancelled.
    ++needs_.liveStateDatabaseGeneration;
    auto import = runDetached(
        [dataDirectory, script = std::move(script), contracts = std::move(expectedContractIDHexes),
         hosts = std::move(expectedHostPublicKeyHexes)] {
            importRecoveryBootstrapSQL(dataDirectory, contracts, hosts, script);
        },
        token);
    co_await import;
}

// The tess:: prefix is needed: inside the class the plain name finds this member, not the free
// function that does the work. The generation is bumped first, as in
// applyRecoveryBootstrapDatabase.
QCoro::Task<void> RenterdSeedRecovery::installRecoveredRenterdMetadata(std::string databaseBytes,
                                                                       RenterdRecoveredConsensusCursor cursor,
                                                                       RenterdLaunchConfiguration configuration,
                                                                       std::stop_token token)
{
    ++needs_.liveStateDatabaseGeneration;
    auto install = tess::installRecoveredRenterdMetadata(std::move(databaseBytes), std::move(cursor),
                                                         configuration.dataDirectoryPath, token);
    co_await install;
}

// Here the generation moves only if something was rolled back; a false result leaves the counter,
// and the waits that compare it, undisturbed.
bool RenterdSeedRecovery::rollBackRecoveredMetadata(const RenterdLaunchConfiguration& configuration)
{
    const bool rolledBack = tess::rollBackRecoveredMetadata(configuration.dataDirectoryPath);
    if (rolledBack)
        ++needs_.liveStateDatabaseGeneration;
    return rolledBack;
}

void RenterdSeedRecovery::removeRecoveredMetadataRestoreJournal(const RenterdLaunchConfiguration& configuration)
{
    commitRecoveredMetadataRestoreJournal(configuration.dataDirectoryPath);
}

// Allows one activation at a time. A second call is refused at once and does not queue, because
// two overlapping releases would stop and start the daemon under each other.
QCoro::Task<void> RenterdSeedRecovery::enableRecoveredAccount(bool requiresAutomationRefresh,
                                                                     bool waitsForResponsiveDaemon,
                                                                     std::string successMessage, std::stop_token token)
{
    if (isEnabling_)
        throw releaseFailure("Seed recovery is already activating the recovered account.");
    isEnabling_ = true;
    // Lives in the coroutine's frame, so the flag is cleared after success, after an exception,
    // and when the suspended coroutine is destroyed. It is created after the refusal above, which
    // must leave the running call's flag alone.
    struct Guard {
        bool& flag;
        ~Guard() { flag = false; }
    } guard{isEnabling_};
    auto release = this->release(requiresAutomationRefresh, waitsForResponsiveDaemon, std::move(successMessage), token);
    co_await release;
}

// Takes the boundary down while the daemon is stopped, starts it, and reports success only if the
// boundary is still gone at the end. Any failure after the stop goes through restoreBoundary.
QCoro::Task<void> RenterdSeedRecovery::release(bool requiresAutomationRefresh, bool waitsForResponsiveDaemon,
                                                      std::string successMessage, std::stop_token token)
{
    auto& supervisor = needs_.supervisor;
    const auto configuration = needs_.currentLaunchConfiguration();
    // One sign is enough. A marker file left on disk with both flags clear still leads to the full
    // release, which then removes the file.
    const bool hasBoundary = supervisor.isRecoveryLabSeedRecoveryMode() ||
                             needs_.liveState.get().isContractFormationProtected ||
                             hasRecoveryLabContractFormationMarker(configuration);
    // Comes before the boundary test, so an active replacement is refused even when there is no
    // boundary to release.
    if (supervisor.isRenterdStateReplacementActive())
        throw releaseFailure("Seed recovery restored metadata, but the local account replacement is still active. "
                      "Tessellarium preserved recovery protection and did not enable paid work.");
    // Without a boundary there is nothing to undo: the call succeeds without a restart and without
    // the success message.
    if (!hasBoundary)
        co_return;

    auto stop = needs_.stopRenterd(true);
    co_await stop;
    std::exception_ptr error;
    try {
        // All three parts are cleared before the start, so the new process does not come up with
        // one of them still set.
        removeNoSpendBoundary(configuration);
        supervisor.clearRecoveryLabSeedRecoveryMode();
        needs_.updateLiveState([](RenterdLiveState& state) { state.isContractFormationProtected = false; });
        if (!needs_.startRenterdIfAllowed(true, false, false))
            throw releaseFailure("Tessellarium could not queue Ziz3 Oreve after enabling the recovered account.");
        // When the caller does not wait, success means only that the start was queued; the API,
        // the autopilot and consensus are then not checked here.
        if (waitsForResponsiveDaemon) {
            const auto current = needs_.currentLaunchConfiguration();
            const auto password = needs_.localAPIPassword(current);
            auto api = supervisor.waitForAPIResponse(
                current, password, "renterd did not become responsive after enabling the recovered account.", true,
                900, token);
            co_await api;
            // Each wait builds on the one before: the API must answer before the autopilot route
            // can, and the autopilot must run before its automation state means anything. The last
            // refresh updates the live state that the final check reads.
            auto autopilot = waitForRecoveredAutopilotService(token);
            co_await autopilot;
            if (requiresAutomationRefresh) {
                auto automation = waitForRecoveredConsensusAndAutomation(token);
                co_await automation;
            }
            auto refresh = refreshLiveStateIfAllowed(token);
            co_await refresh;
        }
    } catch (...) {
        error = std::current_exception();
    }
    // restoreBoundary ends by throwing, so the code after this block is reached only when the
    // release went through.
    if (error) {
        auto restore = restoreBoundary(configuration, waitsForResponsiveDaemon, seedRecoveryFailureText(error), token);
        co_await restore;
    }
    // A marker that reappeared while the daemon restarted is enough to keep paid work blocked.
    if (supervisor.isRenterdStateReplacementActive() ||
        hasRecoveryLabContractFormationMarker(configuration) ||
        needs_.liveState.get().isContractFormationProtected)
        throw releaseFailure("Seed recovery could not durably release its temporary account protection. Recovered data "
                      "remains intact and paid work stays blocked.");
    needs_.appendActivity("Recovery", "action", successMessage);
}

// Puts the boundary back after a failed release and never returns normally: it throws the original
// reason together with the outcome of the restoration.
QCoro::Task<void> RenterdSeedRecovery::restoreBoundary(const RenterdLaunchConfiguration& configuration,
                                                              bool waitsForResponsiveDaemon, std::string failureText,
                                                              std::stop_token token)
{
    const std::string prefix = "Seed recovery could not activate the recovered account (" + failureText + "). ";
    std::exception_ptr restoration;
    try {
        // The restoration runs to its end even when the release was cancelled: the boundary must
        // come back.
        auto stop = needs_.stopRenterd(true);
        co_await stop;
        // The reverse of the release, again with the daemon stopped and before its start, so the
        // new process comes up protected. If writing the markers fails, the daemon is not started
        // from here.
        needs_.supervisor.markRecoveryLabSeedRecoveryMode();
        needs_.updateLiveState([](RenterdLiveState& state) { state.isContractFormationProtected = true; });
        persistNoSpendBoundary(configuration);
        if (!needs_.startRenterdIfAllowed(true, false, false))
            throw releaseFailure("Tessellarium could not queue the protected Ziz3 Oreve process.");
        if (waitsForResponsiveDaemon) {
            const auto current = needs_.currentLaunchConfiguration();
            const auto password = needs_.localAPIPassword(current);
            auto api = needs_.supervisor.waitForAPIResponse(
                current, password,
                "renterd did not become responsive after restoring seed-recovery protection.", true, 900,
                token);
            co_await api;
            auto suppress = needs_.enforceSeedRecoveryAutopilotSuppression(token);
            // A failed suppression does not count as a failed restoration, because mode, flag and
            // markers are already back by this point.
            try {
                co_await suppress;
            } catch (...) {
            }
        }
    } catch (...) {
        restoration = std::current_exception();
    }
    if (restoration)
        throw releaseFailure(prefix + "Tessellarium stopped Ziz3 Oreve, but could not relaunch its protected state (" +
                      seedRecoveryFailureText(restoration) + "). Recovered data remains intact and paid work stays blocked.");
    throw releaseFailure(prefix + "Tessellarium restored contract-formation protection; recovered data remains intact and "
                           "paid work stays blocked.");
}

// Does nothing, without an error, when cancelled, shutting down or frozen by the owner. A normal
// return therefore does not prove that the live state is fresh.
QCoro::Task<void> RenterdSeedRecovery::refreshLiveStateIfAllowed(std::stop_token token)
{
    if (token.stop_requested() || needs_.supervisor.didPrepareForApplicationTermination() ||
        needs_.isOwnerFreezeActive())
        co_return;
    RenterdLaunchConfiguration configuration;
    std::string password;
    // An unreadable configuration or password also ends the call quietly, whereas errors of the
    // refresh itself reach the caller.
    try {
        configuration = needs_.currentLaunchConfiguration();
        password = needs_.localAPIPassword(configuration);
    } catch (const std::exception&) {
        co_return;
    }
    auto refresh =
        needs_.liveStateRefresher.refreshLiveState(std::move(configuration), std::move(password), token);
    co_await refresh;
}

// Polls the autopilot every half second until it answers. Only the HTML 404 that
// isAutopilotRouteNotYetServed recognises keeps the wait going.
QCoro::Task<void> RenterdSeedRecovery::waitForRecoveredAutopilotService(std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    // The newest not-yet-served answer; any other failure ends the wait at once.
    std::exception_ptr newest;
    // Gives true for an answer and false for a route that is not up yet, keeping that error in
    // newest. Everything else is thrown to the caller.
    const auto answered = [&]() -> QCoro::Task<bool> {
        try {
            auto state = needs_.client.getAutopilotState(configuration.httpAddress, password, token);
            co_await state;
            co_return true;
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            if (!isAutopilotRouteNotYetServed(error))
                throw;
            newest = std::current_exception();
            co_return false;
        }
    };
    // Asked once before any deadline exists, so a daemon that is already serving passes however
    // long ago it was launched.
    auto first = answered();
    if (co_await first)
        co_return;
    auto& supervisor = needs_.supervisor;
    // Counted from the launch, not from this call: a process started 45 seconds ago has 15 left.
    // Without a known launch date the full 60 seconds start now.
    const auto deadline = supervisor.currentManagedLaunchDate().value_or(now()) + std::chrono::seconds(60);
    const auto databaseGeneration = needs_.liveStateDatabaseGeneration;
    const auto replacementGeneration = supervisor.renterdStateReplacementGeneration();
    for (;;) {
        // newest is set by now, because the loop is entered only after a first answer of false.
        if (now() >= deadline)
            std::rethrow_exception(newest);
        // Answers from another database or a replaced account would say nothing about the process
        // being waited for, so a change in either counter ends the wait.
        if (needs_.liveStateDatabaseGeneration != databaseGeneration ||
            supervisor.renterdStateReplacementGeneration() != replacementGeneration ||
            supervisor.isRenterdStateReplacementActive())
            throw releaseFailure("The recovered renterd process changed while its autopilot service was starting.");
        auto again = answered();
        if (co_await again)
            co_return;
        auto pause = sleepFor(std::chrono::milliseconds(500), token);
        co_await pause;
    }
}

// Refreshes the live state until the process runs, its API answers, consensus is synced and the
// autopilot is enabled. The 60-second limit is tested after each pause, so at least one refresh
// takes place.
QCoro::Task<void> RenterdSeedRecovery::waitForRecoveredConsensusAndAutomation(std::stop_token token)
{
    const auto deadline = now() + std::chrono::seconds(60);
    for (;;) {
        auto refresh = refreshLiveStateIfAllowed(token);
        co_await refresh;
        // Fetched anew in each round and not used past the next co_await, during which the state
        // may be replaced.
        const auto& state = needs_.liveState.get();
        if (state.isProcessRunning && state.isApiResponsive && state.isConsensusSynced && state.isAutopilotEnabled)
            co_return;
        // Needed because refreshLiveStateIfAllowed returns quietly on cancellation and would not
        // end this loop.
        throwIfCancelled(token);
        auto pause = sleepFor(std::chrono::milliseconds(500), token);
        co_await pause;
        if (now() >= deadline)
            throw releaseFailure("The recovered Ziz3 Oreve process did not finish its consensus and automation refresh. "
                          "Tessellarium preserved recovery protection and did not enable paid work.");
    }
}

} // namespace tess

namespace tess {

namespace {

constexpr const char* kCommitSuccess =
    "Seed recovery committed the recovered account state, relaunched Ziz3 Oreve with its automation service, and "
    "released temporary contract-formation protection.";

// The daemon's work that a restart would cut off: finalizing uploads, durable upload sessions and
// commit waits.
bool isDaemonWorkIdleForPostRecoveryRestart(const RenterdObjectTransfer& transfer)
{
    return transfer.activeUploadFinalizationCount() == 0 && transfer.durableBackupUploadSessionDepth() == 0 &&
           transfer.durableNetworkCommitWaitDepth() == 0;
}

// Host traffic this recent means the daemon is still moving data.
constexpr double kPostRecoveryHostActivitySeconds = 2.5;

} // namespace

// Checks consensus, wallet and replacement state before anything is touched, so a refusal leaves
// the boundary exactly as it was.
QCoro::Task<void> RenterdSeedRecovery::commitRecoveredAccountState(std::stop_token token)
{
    {
        const auto& state = needs_.liveState.get();
        if (!state.isConsensusSynced || !state.hasLoadedWalletState ||
            needs_.supervisor.isRenterdStateReplacementActive())
            throw releaseFailure("Seed recovery restored metadata, but Ziz3 Oreve consensus or wallet state is not "
                                 "ready yet. Tessellarium preserved recovery protection and did not enable paid work.");
    }
    // Throws when the release fails, so the restart below is armed only for an account that was
    // really activated.
    auto release = enableRecoveredAccount(true, true, kCommitSuccess, token);
    co_await std::move(release);
    // The policy's flag and the published one form a pair: both are set here before the restart is
    // scheduled, and both are cleared by postRecoveryResourceRestart once the daemon has answered
    // again.
    needs_.configurationPolicy.isPostRecoveryResourceRestartArmed = true;
    needs_.updateLiveState(
        [](RenterdLiveState& state) { state.isPostRecoveryResourceRestartPending = true; });
    needs_.configurationPolicy.schedulePostRecoveryResourceRestart();
}

// Replaces the active seed under protection: stop the daemon, raise the boundary, store and verify
// the seed, publish the new identity, save the configuration, start. An exception before the start
// leaves the daemon stopped, with whatever part of the boundary was already set.
QCoro::Task<void> RenterdSeedRecovery::installArchivedSeed(std::string seedPhrase, std::function<void()> beforeLaunch,
                                                           bool waitForDaemonResponse, std::stop_token token)
{
    // All later comparisons use this normalised form. An empty phrase is refused here, before the
    // running daemon is disturbed.
    const std::string phrase = normalizedSeedPhrase(seedPhrase);
    seedPhrase.clear();
    if (phrase.empty())
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed,
                                            "The archived seed phrase is empty.");
    auto& supervisor = needs_.supervisor;
    needs_.accountStatus.resetAccountTelemetryState();
    auto stop = needs_.stopRenterd(true);
    co_await std::move(stop);
    // The boundary is in force before the new seed is stored: whatever starts the daemon from here on
    // finds it and keeps the autopilot off.
    supervisor.markRecoveryLabSeedRecoveryMode();
    needs_.updateLiveState([](RenterdLiveState& state) { state.isContractFormationProtected = true; });
    // Reset a second time to drop whatever was recorded while the stop was being awaited.
    needs_.accountStatus.resetAccountTelemetryState();
    try {
        needs_.liveStateRefresher.applyAccountStateUpdate(
            TessellariumAccountStateUpdate::databaseReplacement());
    } catch (...) {
        // The account's published state follows at the next refresh.
    }
    auto configuration = needs_.currentLaunchConfiguration();
    // The data directory has to exist with its owner-only mode before the markers are written into
    // a folder below it.
    ensureOwnerOnlyDirectory(standardizedFilePath(configuration.dataDirectoryPath));
    persistNoSpendBoundary(configuration);

    storeActiveWalletSeed(phrase);
    const auto accountID = deriveAccountID(phrase);
    // Reads the seed back and compares both the phrase and the account ID derived from it, so the
    // daemon is not started on a seed other than the one asked for.
    const auto kept = readCachedActiveWalletSeed();
    if (!kept || normalizedSeedPhrase(*kept) != phrase ||
        needs_.accountStatus.accountIDOfPersistedSeed() != accountID)
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed,
                                            "Tessellarium could not verify the recovered seed account identity.");
    const auto deviceID = needs_.accountStatus.ensureAccountDeviceIdentity();
    needs_.liveStateRefresher.applyAccountStateUpdate(
        TessellariumAccountStateUpdate::identityUpdate(TessellariumAccountIdentity{accountID, deviceID}));

    // The stored address was generated for the earlier seed and must not be carried over to the
    // new one.
    configuration.generatedWalletAddress.reset();
    configuration = needs_.persistLaunchConfiguration(configuration);
    // The last step before the start: the seed, the identity and the configuration are already
    // saved. If the callback throws, the daemon is not started.
    if (beforeLaunch)
        beforeLaunch();
    needs_.logAction(
        "Recovery Lab installed an archived funded seed with renterd autopilot contract formation "
        "disabled.");
    if (!needs_.startRenterdIfAllowed(true, false, false))
        throw releaseFailure("Tessellarium could not queue the protected Ziz3 Oreve process after installing the "
                             "recovered seed.");
    // Without waiting, the call ends once the start is queued, and the suppression and refresh
    // below are left out.
    if (!waitForDaemonResponse)
        co_return;
    {
        const auto current = needs_.currentLaunchConfiguration();
        auto answering = supervisor.waitForAPIResponse(
            current, needs_.localAPIPassword(current),
            "renterd did not become responsive after installing the archived Recovery Lab seed.", true, 900,
            token);
        co_await std::move(answering);
    }
    auto suppression = needs_.enforceSeedRecoveryAutopilotSuppression(token);
    try {
        co_await std::move(suppression);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        // The suppression reports its own failures; the markers keep the autopilot off at the next launch.
    }
    // The seed is installed by now, so a failed refresh is ignored; only cancellation is passed
    // on.
    auto refresh = refreshLiveStateIfAllowed(token);
    try {
        co_await std::move(refresh);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
    }
}

// Returns the job that restarts the daemon once after a recovery. It gives up quietly whenever the
// moment is wrong and leaves the restart armed, so it can be tried again. The gate is held by
// reference and must outlive the returned function.
RenterdSeedRecovery::PostRecoveryRestart
RenterdSeedRecovery::postRecoveryResourceRestart(TessellariumOperationGate& gate)
{
    return [this, lifetime = needs_.serviceLifetime, &gate](std::stop_token token) -> QCoro::Task<void> {
        // Tested first, and again after the waits below, because the service may have ended
        // meanwhile and this would then be invalid.
        if (lifetime.expired())
            co_return;
        constexpr auto kind = TessellariumOperationKind::ziz3OreveDatabaseMaintenance;
        if (!gate.canBegin(kind))
            co_return;
        try {
            auto begin = gate.beginOperation(kind, "Finishing Ziz3 Oreve seed-recovery cleanup.",
                                             std::string("1 of 1: Restarting Ziz3 Oreve after recovery."),
                                             true, true, token);
            (void)co_await std::move(begin);
        } catch (...) {
            // A gate that refuses (busy, owner freeze) leaves the restart armed.
            co_return;
        }
        // Created only after the gate let the operation begin, so each later exit finishes exactly
        // that operation and a refused begin finishes nothing.
        struct Finish {
            TessellariumOperationGate& gate;
            ~Finish() { gate.finish(kind); }
        } finish{gate};
        if (lifetime.expired())
            co_return;
        auto& supervisor = needs_.supervisor;
        const auto reference = now();
        {
            // All of this must hold at the same moment: no shutdown, launch, replacement or upload
            // under way, a synced daemon and healthy objects. Host traffic 1 second ago blocks the
            // restart; traffic 3 seconds ago does not.
            const auto& state = needs_.liveState.get();
            const bool mayRestart =
                !supervisor.didPrepareForApplicationTermination() && !token.stop_requested() &&
                !needs_.isOwnerFreezeActive() && !supervisor.isRenterdStateReplacementActive() &&
                !supervisor.isPreparingLaunch() && !supervisor.isStartupTaskRunning() &&
                isDaemonWorkIdleForPostRecoveryRestart(needs_.objectTransfer) && state.isProcessRunning &&
                state.isApiResponsive && state.isConsensusSynced && !state.isAutopilotMigrating &&
                !state.isAutopilotPruning && !state.isAutopilotScanning &&
                !isDateRecent(state.lastNetworkHostUploadActivityAt, reference,
                              kPostRecoveryHostActivitySeconds) &&
                !isDateRecent(state.lastNetworkHostDownloadActivityAt, reference,
                              kPostRecoveryHostActivitySeconds) &&
                state.protectedObjectHealthCondition() == RenterdProtectedObjectHealthCondition::healthy;
            if (!mayRestart)
                co_return;
        }
        // Used after waits as well, so it tests the lifetime itself before reporting.
        const auto record = [this, lifetime](const std::exception_ptr& error) {
            if (!lifetime.expired())
                needs_.recordLastError("Ziz3 Oreve could not finish seed-recovery resource cleanup: " +
                                       seedRecoveryFailureText(error));
        };
        RenterdLaunchConfiguration configuration;
        std::string password;
        // Read before the stop, so an unreadable configuration is reported while the daemon is
        // still running.
        try {
            configuration = needs_.currentLaunchConfiguration();
            password = needs_.localAPIPassword(configuration);
        } catch (...) {
            record(std::current_exception());
            co_return;
        }
        auto stop = needs_.stopRenterd(true);
        co_await std::move(stop);
        // Once shutdown or cancellation has begun the daemon is not started again from here, and
        // the restart stays armed.
        if (lifetime.expired() || needs_.supervisor.didPrepareForApplicationTermination() ||
            token.stop_requested())
            co_return;
        std::exception_ptr failure;
        try {
            (void)needs_.startRenterdIfAllowed(true, false, false);
            auto answering = needs_.supervisor.waitForAPIResponse(
                configuration, password,
                "renterd did not become responsive after seed-recovery resource cleanup.", true, 60, token);
            co_await std::move(answering);
        } catch (...) {
            failure = std::current_exception();
        }
        if (lifetime.expired())
            co_return;
        // A daemon that did not answer within 60 seconds is reported, and both flags stay set
        // because the clean-up has not been completed.
        if (failure) {
            record(failure);
            co_return;
        }
        // Cleared only after the new process has answered. The published flag, the count and the
        // time then change in a single update, so they agree with each other.
        needs_.configurationPolicy.isPostRecoveryResourceRestartArmed = false;
        const auto at = now();
        needs_.updateLiveState([at](RenterdLiveState& state) {
            state.isPostRecoveryResourceRestartPending = false;
            ++state.postRecoveryResourceRestartCount;
            state.lastPostRecoveryResourceRestartAt = at;
        });
        needs_.logAction("Ziz3 Oreve released seed-recovery working memory after repair completed.");
    };
}

} // namespace tess
