// What the recovery checkpoints and seed recovery read from and write into the daemon: slab buffers,
// pinned and bus object records, the backup bucket's usage, a copy of the daemon's database and the
// anchors in the wallet's history.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/runtime/RunDetached.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/objects/RenterdGuardedRequests.h"
#include "renterd/objects/RenterdTransferRequests.h"
#include "renterd/records/RenterdJSON.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tess {

namespace {

// One plain read on the transfer session with the daemon's address and password as given; none when
// the daemon says it has no such object.
QCoro::Task<std::optional<std::string>>
readObjectRecordInEnsuredBucket(RenterdObjectTransfer& transfer, std::string route,
                                RenterdLaunchConfiguration configuration, std::string password,
                                std::stop_token token)
{
    RenterdTransferRequest request;
    request.path = std::move(route);
    request.method = "GET";
    request.launchConfiguration = std::move(configuration);
    request.apiPassword = std::move(password);
    try {
        auto answer = co_await transfer.sendRenterdTransferRequest(std::move(request), token);
        co_return std::move(answer.body);
    } catch (const RenterdServiceError& error) {
        // Only the daemon's own "not found" answer becomes an empty optional. Every other service
        // error is rethrown unchanged, so callers may take an empty result as "the object is
        // absent" and never as "the read failed".
        if (isRenterdObjectNotFoundAnswer(error))
            co_return std::nullopt;
        throw;
    }
}

// The same read with the daemon's present address and password, the bucket made sure of first unless
// the caller has.
QCoro::Task<std::optional<std::string>> readObjectRecordIfPresent(RenterdObjectTransfer& transfer,
                                                                  const RenterdObjectTransfer::Needs& needs,
                                                                  std::string route, std::string bucket,
                                                                  std::stop_token token,
                                                                  bool bucketEnsured = false)
{
    // The password is asked for with this very configuration, and both travel on together, so the
    // bucket check and the read use the same address and credentials even if the present
    // configuration changes while this coroutine is suspended.
    auto configuration = needs.currentLaunchConfiguration();
    auto password = needs.localAPIPassword(configuration);
    // A failure to ensure the bucket throws before the read starts, and so is not mistaken for a
    // missing object.
    if (!bucketEnsured)
        co_await transfer.ensureBucket(bucket, configuration, password, token);
    co_return co_await readObjectRecordInEnsuredBucket(transfer, std::move(route), std::move(configuration),
                                                       std::move(password), token);
}

std::string objectRecordRoute(const std::string& key, const std::string& bucket)
{
    // Key and bucket go through different helpers because a path and a query value need different
    // escaping: a raw "&" in a bucket name, for instance, would start another query parameter.
    return "/api/bus/object" + renterdObjectKeyPath("/" + trimmedRenterdObjectKey(key)) +
           "?bucket=" + renterdQueryValue(bucket);
}

std::string readRecoverySQLiteBackupFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("Could not read the recovery SQLite backup", file,
                                                std::make_error_code(std::errc::io_error));
    std::ostringstream bytes;
    // An empty file sets the fail bit on the output stream alone, and the function then returns an
    // empty string.
    bytes << in.rdbuf();
    if (in.bad())
        throw std::filesystem::filesystem_error("Could not read the recovery SQLite backup", file,
                                                std::make_error_code(std::errc::io_error));
    // Calling str() on an rvalue moves the buffer out, which avoids a second full copy of the
    // database in memory.
    return std::move(bytes).str();
}

} // namespace

QCoro::Task<std::vector<RenterdSlabBufferResponse>>
RenterdObjectTransfer::getSlabBuffers(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                      std::stop_token token)
{
    // Goes straight to the client and not through sendRenterdTransferRequest; of the configuration
    // only the HTTP address is used.
    co_return co_await needs_.client.getSlabBuffers(configuration.httpAddress, std::move(apiPassword), token);
}

QCoro::Task<std::optional<std::string>> RenterdObjectTransfer::fetchPinnedObject(std::string key, std::string bucket,
                                                                                 std::stop_token token)
{
    // Asks the worker's pinned route, where the metadata reads below ask the bus. The route is
    // finished before bucket is moved away in the next statement.
    auto route = "/api/worker/pinned" + renterdObjectKeyPath("/" + trimmedRenterdObjectKey(key)) +
                 "?bucket=" + renterdQueryValue(bucket);
    co_return co_await readObjectRecordIfPresent(*this, needs_, std::move(route), std::move(bucket), token);
}

QCoro::Task<std::optional<std::string>> RenterdObjectTransfer::fetchObjectMetadata(std::string key,
                                                                                   std::string bucket,
                                                                                   std::stop_token token)
{
    co_return co_await readObjectRecordIfPresent(*this, needs_, objectRecordRoute(key, bucket),
                                                 std::move(bucket), token);
}

QCoro::Task<std::optional<std::string>>
RenterdObjectTransfer::fetchObjectMetadataInEnsuredBucket(std::string key, std::string bucket,
                                                          std::stop_token token)
{
    // The final true skips ensureBucket, so the caller must already have made sure of the bucket.
    // The address and password are still looked up afresh on each call.
    co_return co_await readObjectRecordIfPresent(*this, needs_, objectRecordRoute(key, bucket),
                                                 std::move(bucket), token, true);
}

QCoro::Task<std::optional<std::string>>
RenterdObjectTransfer::fetchObjectMetadataInEnsuredBucket(std::string key, std::string bucket,
                                                          RenterdLaunchConfiguration configuration,
                                                          std::string apiPassword, std::stop_token token)
{
    // Neither the bucket nor the present configuration is looked at here: the caller supplies both
    // address and password, which keeps a series of reads on one daemon even if the present
    // configuration changes in between.
    co_return co_await readObjectRecordInEnsuredBucket(
        *this, objectRecordRoute(key, bucket), std::move(configuration), std::move(apiPassword), token);
}

QCoro::Task<void> RenterdObjectTransfer::putBusObjectRecord(std::string record, std::string key, std::string bucket,
                                                            RenterdLaunchConfiguration configuration,
                                                            std::string apiPassword, std::stop_token token)
{
    // Text that is not JSON throws the parser's own exception; valid JSON that is not an object,
    // such as an array, is reported as invalidResponse. Both happen before anything is sent.
    auto parsed = nlohmann::json::parse(record);
    if (!parsed.is_object())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    // The ETag and MIME type are copied out now because the record is moved into the request body
    // below. A missing or non-string value falls back to an empty ETag or to
    // application/octet-stream.
    const auto eTag = parsed.contains("eTag") && parsed["eTag"].is_string() ? parsed["eTag"].get<std::string>()
                                                                            : std::string();
    const auto mimeType = parsed.contains("mimeType") && parsed["mimeType"].is_string()
                              ? parsed["mimeType"].get<std::string>()
                              : std::string("application/octet-stream");
    // The record is rewritten to name its destination, so a record read under another key or
    // bucket can be stored here. The key is used as given, without the trimming of the read
    // routes, and must come without a leading slash: "a/b" becomes "/a/b", but "/a/b" would become
    // "//a/b".
    parsed["key"] = "/" + key;
    parsed["bucket"] = bucket;
    nlohmann::json body = {{"bucket", bucket},     {"contractSet", ""},  {"object", std::move(parsed)},
                           {"eTag", eTag},         {"mimeType", mimeType}, {"metadata", nlohmann::json::object()}};
    const std::string put = "PUT";
    const auto route = "/api/bus/object" + renterdObjectKeyPath("/" + key);
    co_await performGuardedAPIRequest(put, route, configuration, apiPassword, body.dump(), std::nullopt, token);
}

QCoro::Task<void> RenterdObjectTransfer::purgeObjectFromDatabase(std::string key, std::string bucket,
                                                                 RenterdLaunchConfiguration configuration,
                                                                 std::stop_token token)
{
    auto purge = deleteObjectRowsInDatabase(std::move(key), std::move(bucket), std::move(configuration), token);
    co_await purge;
}

QCoro::Task<std::optional<RenterdPackedSlabBufferSnapshot>> RenterdObjectTransfer::backupBucketUsage(std::stop_token token)
{
    // The await stays inside the try so that failures during the request are caught too. Whatever
    // is thrown, from the configuration lookup to a cancelled request, ends as an empty optional,
    // so callers must read that as "usage unknown" and not as zero usage.
    try {
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        co_return co_await fetchPackedSlabBufferSnapshot(configuration, password, kBackupBucket, token);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::string> RenterdObjectTransfer::exportRecoverySQLiteBackup(
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit, std::stop_token token)
{
    // With keepsOpen false the shared export fills bytes and leaves the descriptor unset.
    auto exported = co_await exportCheckedRecoverySQLiteCopy(std::move(releasePermit), false, token);
    co_return std::move(exported.bytes);
}

QCoro::Task<OwnedDescriptor>
RenterdObjectTransfer::exportRecoverySQLiteBackupDescriptor(std::stop_token token)
{
    // With keepsOpen true only the descriptor is filled, so the copy is not read into memory. No
    // release permit is passed on this path.
    auto exported = co_await exportCheckedRecoverySQLiteCopy(std::nullopt, true, token);
    co_return std::move(exported.descriptor);
}

QCoro::Task<RenterdObjectTransfer::RecoveryDatabaseExport>
RenterdObjectTransfer::exportCheckedRecoverySQLiteCopy(
    std::optional<TessellariumFreshInstallationOwnerFreezeReleasePermit> releasePermit, bool keepsOpen,
    std::stop_token token)
{
    // Prepares the directory, has the daemon write a copy there, sanitizes it, then takes it over
    // as bytes or as an open descriptor and removes the file. The preparation runs outside the try
    // below, so its errors go straight to the caller.
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    const auto directory = recoveryBootstrapDirectory(configuration);
    std::filesystem::create_directories(directory);
    const auto owner = static_cast<std::uint32_t>(::geteuid());
    // Leftovers are cleared before this export picks its own file name, so the clearing cannot
    // meet the file of this run.
    if (const int stale = reconcileRecoveryBootstrapTemporaryFiles(directory, owner); stale > 0)
        needs_.logAction("Reconciled " + std::to_string(stale) +
                         " stale recovery-bootstrap SQLite temporary file(s) before export.");
    const auto file = newRecoveryBootstrapSQLiteFile(directory);
    // The daemon is given this path and writes the copy itself, so it must see the same file
    // system as this program and be able to write in the directory.
    const auto body = nlohmann::json{{"database", "main"}, {"path", file.string()}}.dump();

    RecoveryDatabaseExport exported;
    // Holds the first error until the cleanup has been tried, so that a cleanup error cannot take
    // its place.
    std::exception_ptr failure;
    try {
        RenterdTransferRequest request;
        request.path = "/api/bus/system/sqlite3/backup";
        request.method = "POST";
        request.launchConfiguration = configuration;
        request.apiPassword = password;
        request.uploadData = body;
        request.contentType = "application/json";
        request.requestTimeoutInterval = 30;
        request.releasePermit = std::move(releasePermit);
        co_await sendRenterdTransferRequest(std::move(request), token);
        // The answer's body is not looked at; the file itself is the proof of success. With the
        // error_code overload a failed status check also counts as a missing file and gives the
        // same service error.
        std::error_code error;
        if (!std::filesystem::exists(file, error))
            throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed,
                                                "renterd did not write the requested SQLite recovery backup.");
        // Must finish before the file is opened or read, or the caller would receive the copy as
        // it was before this step. An exception from it ends the export.
        auto sanitizing = sanitizeRecoveredRenterdCandidate(file, token);
        (void)co_await sanitizing;
        if (keepsOpen) {
            // Opened under the name it was checked under, as the whole read opens it (never through a
            // link); the name then goes, and the descriptor is the copy's one holder.
            exported.descriptor.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            // errno still holds the reason from open, for example ELOOP when the name turned out
            // to be a symbolic link.
            if (!exported.descriptor.valid())
                throw std::filesystem::filesystem_error("Could not read the recovery SQLite backup", file,
                                                        std::error_code(errno, std::generic_category()));
        } else {
            // The path is captured by value, so the detached job does not reach into this
            // coroutine's frame.
            auto read = runDetached([file] { return readRecoverySQLiteBackupFile(file); }, token);
            exported.bytes = co_await read;
        }
        // This removal is part of the export: if it throws, the caller gets the error and no copy,
        // even though the bytes or descriptor were already obtained.
        removeRecoveryBootstrapSQLiteFile(file, owner);
    } catch (...) {
        failure = std::current_exception();
    }
    // Covers the paths that left the try early. After a successful export the file is already gone
    // and this is a repeat; its errors are ignored either way.
    try {
        removeRecoveryBootstrapSQLiteFile(file, owner);
    } catch (...) {
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return exported;
}

QCoro::Task<nlohmann::json> RenterdObjectTransfer::fetchWalletEventsPage(std::int64_t limit, std::int64_t offset,
                                                                         RenterdLaunchConfiguration configuration,
                                                                         std::string apiPassword,
                                                                         std::stop_token token)
{
    RenterdTransferRequest request;
    // Offset counts events and not pages: with a limit of 128 the third page is
    // limit=128&offset=256.
    request.path = "/api/bus/wallet/events?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset);
    request.method = "GET";
    request.launchConfiguration = std::move(configuration);
    request.apiPassword = std::move(apiPassword);
    auto answer = co_await sendRenterdTransferRequest(std::move(request), token);
    co_return nlohmann::json::parse(answer.body);
}

QCoro::Task<std::vector<std::string>>
RenterdObjectTransfer::loadRecoveryAnchorWalletEvidence(std::optional<std::set<std::string>> wantedDigests,
                                                        std::set<std::string> additionalWantedDigests,
                                                        std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    // Checked before any page is requested. A missing hook is an error because an empty list would
    // tell the caller that the wallet holds no matching anchor.
    if (!findAnchorPayloadsInWalletEventsHook)
        throw RenterdServiceError::withText(RenterdServiceError::Kind::persistedStateUnreadable,
                                            "Recovery-anchor evidence is not available in this build.");
    // One configuration and password are captured for all pages. The lambda is itself a coroutine,
    // so its captures live in the closure and not in the coroutine frame: whoever holds the reader
    // must keep it alive until each page task has finished, and this transfer object must outlive
    // the scan.
    WalletEventsPageReader reader = [this, configuration, password](std::int64_t limit,
                                                                    std::int64_t offset) -> QCoro::Task<nlohmann::json> {
        co_return co_await fetchWalletEventsPage(limit, offset, configuration, password, {});
    };
    auto scan = findAnchorPayloadsInWalletEventsHook(std::move(wantedDigests), std::move(additionalWantedDigests), 128,
                                                     std::move(reader), token);
    co_return co_await scan;
}

} // namespace tess
