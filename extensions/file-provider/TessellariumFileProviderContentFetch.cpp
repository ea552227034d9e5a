/*
 * Brings the stored content of one file entry to a local destination. It waits until the worker
 * service reports enough usable accounts, downloads the stored objects into one staging file,
 * restores that into the destination and then checks size and checksum. Progress and outcome go to
 * a shared state under the warp root. A failure is reduced to one customer-facing condition, which
 * is published and thrown. After a success the item is noted in the cached-items journal, and
 * completion is published at once or through the caller's callback.
 */
#include "extensions/file-provider/TessellariumFileProviderContentFetch.h"

#include "core/UUID.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "platform/BlockingHttpExchange.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
#include "renterd/objects/RenterdStagedData.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpSharedFreshMutationAdmission.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp-shared/TessellariumWarpSharedMutationLock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

namespace tess::fileprovider {

namespace {

using Kind = CustomerErrorCondition::Kind;
using Phase = TessellariumWarpSharedMaterializationPhase;
constexpr std::size_t kCopyPiece = 1'048'576;

// HTTP Basic authentication with an empty user name, hence the colon right before the password.
std::string authorization(const TessellariumWarpRenterdConnectionSnapshot& snapshot)
{
    return "Basic " + encodeBase64(":" + snapshot.apiPassword);
}

// The parts are appended to the staging file one after another, so their order by offset decides
// the layout of the content. An entry with a single key becomes one part covering the whole stored
// size. An entry with neither gives no parts and can pass the later size check just when its
// stored size is 0.
std::vector<TessellariumWarpSharedPayloadPart> effectivePayloadParts(const TessellariumWarpSharedEntry& entry)
{
    if (!entry.payloadParts.empty()) {
        auto parts = entry.payloadParts;
        std::stable_sort(parts.begin(), parts.end(),
                         [](const auto& a, const auto& b) { return a.offset < b.offset; });
        return parts;
    }
    if (entry.payloadKey)
        return {TessellariumWarpSharedPayloadPart{*entry.payloadKey, 0, entry.storedSize, std::nullopt}};
    return {};
}

// Appends [offset, offset + length) of the source (the whole source when length is absent) in 1 MiB
// reads; a range the source cannot fill fails verification.
std::int64_t appendFile(const std::filesystem::path& source, std::ofstream& out, std::int64_t offset,
                        std::optional<std::int64_t> length)
{
    std::ifstream in(source, std::ios::binary);
    if (!in)
        throw std::runtime_error("open");
    // A negative offset starts at the beginning. One beyond the end shows up as a first read that
    // returns nothing.
    in.seekg(std::max<std::int64_t>(offset, 0));
    std::vector<char> buffer(kCopyPiece);
    std::int64_t copied = 0;
    while (!length || copied < *length) {
        // A length of 2,500,000 is read as 1,048,576, 1,048,576 and 402,848 bytes, so the copy
        // never runs past the requested range.
        const auto want = length ? std::min<std::int64_t>(*length - copied, kCopyPiece)
                                 : static_cast<std::int64_t>(kCopyPiece);
        in.read(buffer.data(), want);
        const auto got = in.gcount();
        // Running out of data is the normal end for a whole file, but means missing bytes when a
        // length was asked for.
        if (got <= 0) {
            if (length)
                throw CustomerErrorCondition(Kind::downloadVerificationFailed);
            break;
        }
        out.write(buffer.data(), got);
        if (!out)
            throw std::runtime_error("write");
        copied += got;
    }
    return copied;
}

std::string sha256HexOfWholeFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("open");
    crypto::Sha256 hash;
    std::vector<char> buffer(kCopyPiece);
    // The last read usually comes up short and sets the stream to failed, yet gcount still gives
    // its bytes. They are hashed before the loop tests the stream again.
    while (in) {
        in.read(buffer.data(), buffer.size());
        if (in.gcount() > 0)
            hash.update(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                         static_cast<std::size_t>(in.gcount())));
    }
    return crypto::lowerHex(hash.finish());
}

// The defaults stand for a service that cannot answer yet: not ready, with no accounts counted.
struct ProbeResult {
    bool ready = false;
    std::int64_t readyCount = 0;
};

// The exchange keeps the request's limits on the fetch's clock.
void limitExchange(http::BlockingExchange& exchange, const ContentFetchEnvironment& environment,
                   std::chrono::nanoseconds withoutData, std::chrono::nanoseconds sinceStart)
{
    exchange.limitWaits({withoutData, sinceStart, environment.now, environment.waitReadable});
}

ProbeResult probeWorkerAccounts(const ContentFetchEnvironment& environment,
                                const TessellariumWarpRenterdConnectionSnapshot& snapshot)
{
    http::Request request;
    request.url = "http://" + snapshot.httpAddress + "/api/worker/accounts";
    request.setHeader("Authorization", authorization(snapshot));
    request.setHeader("Accept", "application/json");
    request.timeoutInterval = ContentFetch::kProbeTimeout;
    auto exchange = http::BlockingExchange::make(request);
    if (!exchange)
        throw CustomerErrorCondition(Kind::ziz3OreveUnavailable);
    // The probe puts its limit on the time since the start, whereas the object download below puts
    // its own on the time without data.
    limitExchange(*exchange, environment, {}, ContentFetch::kProbeTimeout);
    http::BlockingExchange::Answer answer;
    try {
        answer = exchange->run();
    } catch (const http::URLError& error) {
        // A daemon that is starting, busy or restarting: it may still come up, so the wait goes on.
        // Anything else (an answer that is no HTTP, for one) will not mend by waiting: the open fails at
        // once instead of after the whole wait.
        switch (error.code()) {
        case http::URLErrorCode::timedOut:
        case http::URLErrorCode::cannotConnectToHost:
        case http::URLErrorCode::networkConnectionLost:
        case http::URLErrorCode::resourceUnavailable:
            return {};
        default:
            throw;
        }
    }
    const auto status = answer.response.statusCode;
    // A 404 counts as ready without any accounts, so the wait ends here instead of running to its
    // deadline.
    if (status == 404)
        return {true, 0};
    if (status < 200 || status > 299) {
        // These four server errors are taken as temporary and lead to another probe. Any other
        // status, such as 401, ends the open right away.
        if (status == 500 || status == 502 || status == 503 || status == 504)
            return {};
        throw CustomerErrorCondition(Kind::ziz3OreveUnavailable);
    }
    // Malformed JSON throws here. Nothing in the readiness wait catches it, so the fetch ends with
    // the general open failure instead of another probe.
    const auto accounts = nlohmann::json::parse(answer.body);
    if (!accounts.is_array())
        throw std::runtime_error("The worker accounts are not a list.");
    std::int64_t ready = 0;
    for (const auto& account : accounts) {
        if (!account.is_object())
            throw std::runtime_error("A worker account is not an object.");
        const auto found = account.find("requiresSync");
        // Just an explicit true holds an account back; a missing field or one that is not a
        // boolean counts as ready.
        if (found == account.end() || !found->is_boolean() || !found->get<bool>())
            ++ready;
    }
    return {ready >= ContentFetch::kRequiredReadyAccounts, ready};
}

} // namespace

// Fills in a real sleep and a steady clock where the caller gave none, so the other methods can
// call both without checking.
ContentFetch::ContentFetch(ContentFetchEnvironment environment) : environment_(std::move(environment))
{
    if (!environment_.sleep)
        environment_.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
    if (!environment_.now)
        environment_.now = [] { return std::chrono::steady_clock::now(); };
}

// Builds a complete state on each call, so an error, fraction or account count that is not passed
// is absent from this write and not carried over from an earlier one.
void ContentFetch::publish(const Item& item, Phase phase, bool active, std::optional<double> fraction,
                           std::optional<std::string> error, std::optional<std::int64_t> ready,
                           std::optional<std::int64_t> required)
{
    TessellariumWarpSharedMaterializationState state;
    state.isActive = active;
    state.phase = phase;
    state.progressFraction = fraction;
    state.warpID = item.warpID;
    if (item.entry)
        state.relativePath = item.entry->relativePath;
    state.errorDescription = std::move(error);
    state.readyAccountCount = ready;
    state.requiredAccountCount = required;
    state.updatedAt = std::chrono::system_clock::now();
    writeMaterializationState(state, environment_.warpRoot);
}

// Keeps the opening state up for a minimum time, so that a very quick fetch does not replace it at
// once. If that time has already passed, the remainder is negative and there is no sleep.
void ContentFetch::waitForMinimumDisplay(std::chrono::steady_clock::time_point start)
{
    const auto remaining = kMinimumOpeningDisplay - (environment_.now() - start);
    if (remaining > std::chrono::nanoseconds(0))
        environment_.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
}

void ContentFetch::fetch(const Item& item, const std::filesystem::path& destination,
                         std::function<void(std::function<void()>)> finishPresentation)
{
    const auto start = environment_.now();
    const auto name = item.entry ? item.entry->relativePath : item.filename;
    // Checked before the first publish, so a folder or an item without an entry leaves the shared
    // state as it was.
    if (!item.entry || item.entry->kind != TessellariumWarpSharedEntryKind::file)
        throw CustomerErrorCondition(Kind::itemNotOpenableOnDemand);
    publish(item, Phase::opening, true, 0.0);
    try {
        download(item, destination);
    } catch (...) {
        // Rethrowing inside a second try sorts the failure by type. A condition that is already
        // customer-facing passes unchanged, a URL error becomes the unavailable condition, and
        // anything else becomes a failed open that carries the item's name.
        std::optional<CustomerErrorCondition> condition;
        try {
            throw;
        } catch (const CustomerErrorCondition& c) {
            condition = c;
        } catch (const http::URLError&) {
            condition = CustomerErrorCondition(Kind::ziz3OreveUnavailable);
        } catch (...) {
            condition = CustomerErrorCondition(Kind::openFailed, name);
        }
        // The failure is published before it is thrown, so the shared state no longer says active
        // when the caller gets the error.
        waitForMinimumDisplay(start);
        publish(item, Phase::openFailed, false, std::nullopt, customerErrorDiagnosticText(*condition));
        throw *condition;
    }
    // The content has been verified by now. Trouble with the journal is swallowed inside, so it
    // cannot turn a good download into a failed open.
    recordFetchedCachedItem(item);
    // Holds copies of the item and the start time but just a pointer to this object, so the object
    // must stay alive until a callback that defers this has run it.
    auto finish = [this, item, start] {
        waitForMinimumDisplay(start);
        publish(item, Phase::openComplete, false, 1.0);
    };
    // With a callback, the shared state stays at opening until the caller runs the function it is
    // handed.
    if (finishPresentation)
        finishPresentation(std::move(finish));
    else
        finish();
}

void ContentFetch::waitForReadiness(const Item& item,
                                    const TessellariumWarpRenterdConnectionSnapshot& snapshot)
{
    const auto deadline = environment_.now() + kReadinessWait;
    std::int64_t last = 0;
    // The time is tested before each probe, so one that starts shortly before the deadline may
    // still run on past it.
    while (environment_.now() < deadline) {
        const auto result = probeWorkerAccounts(environment_, snapshot);
        if (result.ready)
            return;
        // A probe that met a temporary failure reports 0, so the published count can drop again.
        last = result.readyCount;
        publish(item, Phase::preparingZiz3Oreve, true, 0.0, std::nullopt, last, kRequiredReadyAccounts);
        environment_.sleep(kReadinessPause);
    }
    // Still marked active, but the throw that follows makes fetch publish the failed state after
    // it.
    publish(item, Phase::stillPreparingZiz3Oreve, true, 0.0, std::nullopt, last, kRequiredReadyAccounts);
    throw CustomerErrorCondition(Kind::ziz3OreveUnavailable);
}

void ContentFetch::download(const Item& item, const std::filesystem::path& destination)
{
    const auto& entry = *item.entry;
    // Read afresh for each fetch, then used unchanged for the readiness probes and all object
    // requests of that fetch.
    const auto snapshot = decodeWarpConnectionSnapshot(
        readWholeFile(sharedWarpItemURL(sharedWarpNames::renterdConnection, environment_.warpRoot)));
    waitForReadiness(item, snapshot);

    std::filesystem::create_directories(environment_.workFolder);
    std::filesystem::create_directories(destination.parent_path());
    // Random names keep fetches that share the work folder from writing to each other's files.
    const auto staging = environment_.workFolder / ("." + UUID::random().uuidString() + ".stored");
    // Clears the temporary files on every way out, exceptions included. It is declared before the
    // output stream, so on leaving, the stream is destroyed and its file closed before the
    // removal.
    struct Removal {
        std::vector<std::filesystem::path> paths;
        ~Removal()
        {
            std::error_code ignored;
            for (const auto& path : paths)
                std::filesystem::remove(path, ignored);
        }
    } removal{{staging}};
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("The staging file cannot be opened.");
    const auto parts = effectivePayloadParts(entry);
    // A stored size of 0 or 1 divides by 1, which avoids a division by zero.
    const double denominator = entry.storedSize >= 2 ? static_cast<double>(entry.storedSize) : 1.0;
    std::int64_t received = 0;
    for (const auto& part : parts) {
        // A part that names no namespace counts as "warp"; just "backup" selects the other bucket.
        const auto bucket =
            part.payloadNamespace.value_or("warp") == "backup" ? "tessellarium" : "tessellarium-warped";
        http::Request request;
        // The key is encoded because it may hold characters that have a meaning of their own in a
        // URL.
        request.url = "http://" + snapshot.httpAddress + "/api/worker/object/" +
                      percentEncodedPathSegment(part.key) + "?bucket=" + bucket;
        request.setHeader("Authorization", authorization(snapshot));
        request.setHeader("Accept", "application/octet-stream");
        request.timeoutInterval = kObjectTimeout;
        auto exchange = http::BlockingExchange::make(request);
        if (!exchange)
            throw CustomerErrorCondition(Kind::ziz3OreveUnavailable);
        const auto object = environment_.workFolder / ("." + UUID::random().uuidString() + ".object");
        // Listed before the file is created, so a partly written object is removed as well when
        // the download throws.
        removal.paths.push_back(object);
        {
            // The enclosing block closes this stream before the object is read back; without it,
            // bytes still buffered could be missing from the copy.
            std::ofstream objectOut(object, std::ios::binary | std::ios::trunc);
            limitExchange(*exchange, environment_, kObjectTimeout, {});
            const auto answer = exchange->runSuccessInto([&](std::string_view piece) {
                objectOut.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                if (!objectOut)
                    throw std::runtime_error("write");
            });
            if (answer.response.statusCode < 200 || answer.response.statusCode > 299)
                throw CustomerErrorCondition(Kind::ziz3OreveUnavailable);
        }
        // With this strategy the part's offset and size pick a range out of the downloaded object.
        // Otherwise the whole object is appended and the offset has merely set the order.
        if (entry.uploadStrategy == std::optional<std::string>("bundle-direct-unpacked"))
            received += appendFile(object, out, part.offset, part.size);
        else
            received += appendFile(object, out, 0, std::nullopt);
        std::error_code ignored;
        // Removed right after use, so at most one object lies beside the staging file. The later
        // cleanup finds it gone and ignores that.
        std::filesystem::remove(object, ignored);
        // With a stored size of 4,000,000, a first part of 1,000,000 gives 0.25. The cap of 0.99
        // leaves 1.0 to the completed state, as restoring and checking are still to come.
        publish(item, Phase::opening, true, std::min(static_cast<double>(received) / denominator, 0.99));
    }
    // Closing flushes the last bytes, so a full disk may show up just here. It must come before
    // the codec reads the staging file.
    out.close();
    if (!out)
        throw std::runtime_error("The staging file cannot be closed.");
    // Catches objects that are shorter or longer than the entry says, before any decoding starts.
    if (received != entry.storedSize)
        throw CustomerErrorCondition(Kind::downloadVerificationFailed);

    std::vector<TessellariumSparseExtent> extents;
    for (const auto& extent : entry.sparseExtents)
        extents.push_back({extent.logicalOffset, extent.storedOffset, extent.length});
    // The staging file was held against the stored size; the result is held against entry.size,
    // the size after restoring. The two can differ for compressed or sparse content.
    TessellariumPayloadStorageCodec::restorePayload(staging, destination,
                                                    entry.payloadEncoding ==
                                                            TessellariumWarpSharedPayloadEncoding::lzfse
                                                        ? TessellariumPayloadEncoding::lzfse
                                                        : TessellariumPayloadEncoding::raw,
                                                    entry.size, extents);
    // Passing an error code makes a missing destination a failed verification instead of a
    // filesystem exception.
    std::error_code sizeError;
    const auto size = std::filesystem::file_size(destination, sizeError);
    if (sizeError || static_cast<std::int64_t>(size) != entry.size)
        throw CustomerErrorCondition(Kind::downloadVerificationFailed);
    // An entry without a checksum is accepted on its size alone. The comparison is exact and the
    // computed digest is lower-case hex, so the stored one must be lower case too.
    if (entry.contentChecksumSHA256 && sha256HexOfWholeFile(destination) != *entry.contentChecksumSHA256)
        throw CustomerErrorCondition(Kind::downloadVerificationFailed);
}

void ContentFetch::recordFetchedCachedItem(const Item& item)
{
    // The entry can be dereferenced without a check because fetch refuses items that have none. A
    // record is identified by warp ID and relative path, so nothing is noted without both.
    if (!item.warpID || item.warpID->empty() || item.entry->relativePath.empty())
        return;
    // Best effort: a lock not obtained, a refused admission or an unreadable journal just leaves
    // the item unrecorded.
    try {
        // Held from the load to the write, so that an update made by another holder of the lock in
        // between is not lost.
        auto lock = acquireWarpCachedItemsLock(std::chrono::seconds(5), environment_.warpRoot);
        // Comes before the load, so a refusal by exception leaves the journal untouched.
        checkFreshMutationAdmission(
            TessellariumWarpSharedFreshMutationAdmissionPaths::make(environment_.warpRoot.parent_path()));
        auto records = loadWarpCachedItemRecords(environment_.warpRoot);
        TessellariumWarpSharedCachedItemRecord record;
        const auto same = [&](const TessellariumWarpSharedCachedItemRecord& r) {
            return r.warpID == *item.warpID && r.relativePath == item.entry->relativePath;
        };
        // Starts from the existing record, so that fields not set below keep their values.
        if (const auto found = std::find_if(records.begin(), records.end(), same); found != records.end())
            record = *found;
        record.warpID = *item.warpID;
        record.relativePath = item.entry->relativePath;
        record.size = item.entry->size;
        record.cachedAt = std::chrono::system_clock::now();
        // Drops every record for this item before adding the new one, so duplicates shrink to one,
        // which moves to the end of the list.
        std::erase_if(records, same);
        records.push_back(record);
        try {
            writeWarpCachedItemRecords(records, environment_.warpRoot);
        } catch (...) {
        }
    } catch (...) {
    }
}

} // namespace tess::fileprovider
