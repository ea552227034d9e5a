/*
 * Shrinks the daemon's consensus database with a bundled helper program and checks that wallet,
 * contracts and stored objects are still there afterwards. A run passes cheap skip tests, waits
 * for the operation gate, takes a baseline from the live daemon, stops it, keeps a copy of the
 * database, lets the helper work on a detached thread, restarts the daemon and compares it with
 * the baseline. If the helper or a check fails, the copy goes back and the daemon is started
 * again. Gate, active flag and live state are shared with the rest of the service, so each exit
 * has to leave them released.
 */
#include "renterd/maintenance/RenterdConsensusDatabaseMaintenance.h"

#include "core/BackupEngineError.h"
#include "core/HastingsAmounts.h"
#include "core/SaturatingArithmetic.h"
#include "core/TessellariumOperationGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/Paths.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/account/TessellariumAccountState.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "renterd/livestate/RenterdLiveState.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "renterd/records/RenterdJSON.h"
#include "renterd/records/RenterdObjectRecords.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdStateRecords.h"
#include "renterd/supervisor/RenterdConsensusMaintenanceProcessBox.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <mutex>

namespace tess {

namespace fs = std::filesystem;

namespace {

using Report = RenterdConsensusDatabaseMaintenanceReport;
using Kind = TessellariumOperationKind;


// Bytes that are not valid UTF-8 become replacement characters, so helper output can go into an
// error message as it is. Output of nothing but whitespace becomes empty, which is what makes the
// exit-status fallback text apply.
std::string trimmedUTF8(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).trimmed().toStdString();
}

// Adapts the child process to the interface the process box holds, so that whoever has the box can
// end the helper without knowing how it was launched. Ending it here means SIGTERM; the harder
// SIGKILL is left to the timeout path of the helper run.
class HelperProcess final : public RenterdMaintenanceProcess {
public:
    explicit HelperProcess(std::shared_ptr<ChildProcess> process) : process_(std::move(process)) {}
    bool isRunning() const override { return process_->isRunning(); }
    void terminate() override { process_->sendSignal(SIGTERM); }
    std::int32_t processIdentifier() const override { return process_->processIdentifier(); }

private:
    // Shared with the function that waits for the helper, so a terminate call coming through the
    // box still has a valid process object while that function is finishing.
    std::shared_ptr<ChildProcess> process_;
};

// Counts contracts that are rated good and are not known to be in a state other than active; a
// missing state counts as active. Good/active, good/no state, good/pending and bad/active together
// give 2. The same count is taken before and after the run, so both sides of the comparison follow
// one rule.
std::int64_t usableContractCount(const std::vector<RenterdContractResponse>& contracts)
{
    std::int64_t usable = 0;
    for (const auto& contract : contracts)
        if (contract.usability == "good" && (!contract.state || *contract.state == "active"))
            ++usable;
    return usable;
}

// Clamps before the cast: converted directly, -1 would turn into 18446744073709551615 and show up
// as an enormous size or height.
std::uint64_t nonNegative(std::int64_t value)
{
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Builds the report of a run that changed nothing. Start and finish are the same instant, the
// three sizes are equal and the wallet address is the same before and after, so a reader comparing
// the fields sees no change. Height and address come from the live state, not from a new request;
// an unknown height is reported as 0.
Report skipReport(const RenterdLiveState& live, std::string reason, std::string description, std::uint64_t size)
{
    Report report;
    report.startedAt = report.finishedAt = tess::now();
    report.didSkip = true;
    report.skipReason = std::move(reason);
    report.retainedBlocks = 20000;
    report.tipHeight = live.blockHeight ? nonNegative(*live.blockHeight) : 0;
    report.sizeBeforeBytes = report.sizeAfterPruneBytes = report.sizeAfterBytes = size;
    report.walletAddressBefore = report.walletAddressAfter = live.walletAddress;
    report.verificationDescription = std::move(description);
    return report;
}

} // namespace

// The error_code overload turns a missing or unreadable path into a plain false, so callers get
// this service's own error and not a filesystem exception.
fs::path consensusMaintenanceHelperExecutable()
{
    const auto helper = paths::resourcesDirectory() / "BundledDuv3Ozodozu" / "tessellarium-consensus-maintenance";
    std::error_code error;
    if (!fs::is_regular_file(helper, error))
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not find the bundled Ziz3 Oreve database maintenance helper.");
    return helper;
}

// Runs the helper once and blocks until it ends, so it belongs on a worker thread. With a block ID
// it does the index check and ignores retainedBlocks; without one it prunes and compacts and
// ignores indexCheckHeight. The box holds the process for the duration, which lets another thread
// terminate it. Timeout, death by signal, non-zero exit and unreadable output each end in an
// exception.
RenterdConsensusMaintenanceHelperReport
runConsensusMaintenanceHelper(const fs::path& helper, const fs::path& database, std::uint64_t retainedBlocks,
                              std::uint64_t indexCheckHeight, const std::optional<std::string>& indexCheckBlockID,
                              RenterdConsensusMaintenanceProcessBox& box, double timeoutSeconds)
{
    ChildProcessLaunch launch;
    launch.executable = helper;
    if (indexCheckBlockID)
        launch.arguments = {"-db", database.string(), "-check-index-height", std::to_string(indexCheckHeight),
                            "-check-index-id", *indexCheckBlockID};
    else
        launch.arguments = {"-db", database.string(), "-retain-blocks", std::to_string(retainedBlocks)};
    // Standard output arrives through the process's reader while the helper runs; standard error goes
    // to an anonymous file, so neither stream can fill up and stall the helper.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> errors(std::tmpfile(), &std::fclose);
    if (!errors)
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not prepare the consensus maintenance helper's error output.");
    // The reader callback holds its own reference to this buffer, so a chunk that arrives after a
    // timeout has ended this function still finds valid memory. The mutex is needed because chunks
    // may be appended while the text is being copied out.
    auto output = std::make_shared<std::pair<std::mutex, std::string>>();
    ChildProcessStandardStreams streams;
    streams.errorDescriptor = ::fileno(errors.get());
    auto process = ChildProcess::launch(
        launch,
        [output](std::string_view chunk) {
            std::lock_guard guard(output->first);
            output->second.append(chunk);
        },
        {}, streams);
    auto boxed = std::make_shared<HelperProcess>(process);
    box.store(boxed);
    const std::string mode = indexCheckBlockID ? "recovery index check" : "maintenance";
    // Converts seconds to milliseconds with a floor of one second: 0.25 gives 250 and is raised to
    // 1000, while 90 gives 90000.
    const auto limit = std::max<std::int64_t>(1000, static_cast<std::int64_t>(timeoutSeconds * 1000));
    // A timeout escalates in steps: terminate through the box, up to seven seconds for the helper
    // to close the database and leave, then SIGKILL if it is still running. The box is cleared
    // before the throw so that it no longer refers to this process.
    if (!process->waitUntilExit(std::chrono::milliseconds(limit))) {
        box.terminate();
        process->waitUntilExit(std::chrono::seconds(7));
        if (process->isRunning())
            process->sendSignal(SIGKILL);
        box.clear(boxed);
        throw RenterdServiceError::databaseMaintenanceFailure("Ziz3 Oreve consensus " + mode + " helper timed out.");
    }
    // The exit can be noticed before the last chunk of standard output has been delivered. Without
    // this wait the JSON could be cut short and a successful run reported as unparsable.
    process->waitForEndOfOutput(std::chrono::seconds(5));
    box.clear(boxed);
    std::string errorBytes;
    // Reading has to start at the beginning of the file, wherever the helper's writes left the
    // position.
    std::rewind(errors.get());
    for (int c; (c = std::fgetc(errors.get())) != EOF;)
        errorBytes.push_back(static_cast<char>(c));
    const std::string errorText = trimmedUTF8(errorBytes);
    // Tested before the exit status, because a helper ended by a signal, as on cancellation, gets
    // its own kind of error. Treated as an ordinary non-zero status, an interruption during
    // shutdown could not be told from a real failure.
    if (process->terminationReason() == ChildProcessTerminationReason::uncaughtSignal)
        throw RenterdServiceError::consensusMaintenanceHelperInterrupted(process->terminationStatus());
    if (process->terminationStatus() != 0)
        throw RenterdServiceError::databaseMaintenanceFailure(!errorText.empty() ? errorText
                                                    : "Ziz3 Oreve consensus maintenance helper exited with status " +
                                                          std::to_string(process->terminationStatus()) + ".");
    std::string outputBytes;
    {
        std::lock_guard guard(output->first);
        outputBytes = output->second;
    }
    // Exit status 0 alone is not success: the output must also decode into a report, because the
    // caller takes its final sizes and heights from it. The raw text goes into the error to show
    // what the helper printed instead.
    try {
        return decodeRenterdJSON<RenterdConsensusMaintenanceHelperReport>(outputBytes);
    } catch (const std::exception&) {
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not parse consensus maintenance helper output: " +
                                 trimmedUTF8(outputBytes));
    }
}

RenterdConsensusDatabaseMaintenance::RenterdConsensusDatabaseMaintenance(Needs needs, TessellariumOperationGate& gate,
                                                                         Options options)
    : status(std::string()), needs_(std::move(needs)), gate_(gate), options_(std::move(options))
{
    // The default is a function and not a path, so the lookup happens when a run needs the helper.
    // A missing helper then fails that run, inside the block that restarts the daemon, and does
    // not fail construction.
    if (!options_.helperExecutable)
        options_.helperExecutable = [] { return consensusMaintenanceHelperExecutable(); };
}

RenterdConsensusDatabaseMaintenance::RenterdConsensusDatabaseMaintenance(Needs needs, TessellariumOperationGate& gate)
    : RenterdConsensusDatabaseMaintenance(std::move(needs), gate, Options{})
{
}

// Moves the visible progress on. The gate's text is touched only while the gate's active operation
// is this maintenance, so a stage change cannot overwrite the detail of another kind of operation.
void RenterdConsensusDatabaseMaintenance::setStage(const std::string& statusText, const std::string& detail,
                                                   const std::string& customerDetail)
{
    status.set(statusText);
    if (gate_.state().activeKind == Kind::ziz3OreveDatabaseMaintenance)
        gate_.updateOperationDetail(Kind::ziz3OreveDatabaseMaintenance, detail, customerDetail);
}

// Entry point: decides whether a run is worthwhile, admits it through the gate and turns its
// outcome into status, log and live state. A skip returns a report with didSkip set; a failure is
// recorded and then rethrown, so the caller sees it too. Once admitted, a run finishes the gate on
// each way out.
QCoro::Task<RenterdConsensusDatabaseMaintenanceReport>
RenterdConsensusDatabaseMaintenance::performLocalDatabaseMaintenance(bool force, bool isBackgroundMaintenance,
                                                                     std::stop_token token)
{
    if (needs_.isOwnerFreezeActive())
        throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                             "Ziz3 Oreve database maintenance is unavailable while the exact Fresh "
                                             "Installation transaction preserves owner state.");
    const std::string busy = "Another local Ziz3 Oreve database maintenance operation is already active.";
    // An unforced run settles the cheap questions before asking for the gate, so a missing or
    // small database neither waits for other operations nor changes the status. A size equal to
    // the threshold goes on. A forced run leaves these tests out but still meets the active check
    // behind the gate.
    if (!force) {
        if (needs_.isLocalDatabaseMaintenanceActive())
            throw RenterdServiceError::databaseMaintenanceFailure(busy);
        const fs::path consensus = needs_.renterdDataDirectory() / "consensus.db";
        std::error_code error;
        if (!fs::exists(consensus, error))
            co_return skipReport(needs_.liveState.get(), "consensus.db does not exist",
                                 "Skipped safely because there is no local Ziz3 Oreve database to optimize.", 0);
        const auto size = consensusDatabaseFileSize(consensus);
        if (size < kSizeThresholdBytes)
            co_return skipReport(needs_.liveState.get(), "consensus.db is below the maintenance threshold",
                                 "Skipped safely because the local Ziz3 Oreve database is already small enough.",
                                 size);
    }
    auto begin = gate_.beginOperation(Kind::ziz3OreveDatabaseMaintenance,
                                      "Checking Ziz3 Oreve database before local maintenance.",
                                      "1 of 5: Checking Ziz3 Oreve data.", isBackgroundMaintenance, true, token);
    co_await begin;
    // Asked again because another maintenance may have become active while this one waited for
    // admission. The gate is already held here, so it has to be finished before throwing.
    if (needs_.isLocalDatabaseMaintenanceActive()) {
        gate_.finish(Kind::ziz3OreveDatabaseMaintenance);
        throw RenterdServiceError::databaseMaintenanceFailure(busy);
    }
    needs_.setLocalDatabaseMaintenanceActive(true);
    Report report;
    // Taken after admission, so time spent waiting for the gate does not count towards the run.
    report.startedAt = tess::now();
    report.retainedBlocks = options_.retainedBlocks;
    // The exception is stored, not handled on the spot, so that success and failure both pass
    // through the line that clears the active flag.
    std::exception_ptr failure;
    try {
        auto run = runAdmitted(report, token);
        report = co_await run;
    } catch (...) {
        failure = std::current_exception();
    }
    // The admitted run clears the flag itself once the daemon may start again. This covers the
    // ways out before that point, such as an unsynced chain, too little disk space or a stop that
    // throws.
    needs_.setLocalDatabaseMaintenanceActive(false);
    if (failure) {
        std::string description = "cancelled";
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            description = error.what();
        } catch (...) {
        }
        // Both conditions are needed. A failed check that happens to coincide with quitting is
        // still recorded as an error, and an interruption while the app is not quitting is
        // reported as a failure as well. Only an expected interruption during shutdown gets the
        // milder text and leaves the last error alone.
        const bool quitting = needs_.didPrepareForApplicationTermination() &&
                              isExpectedMaintenanceInterruption(failure, true);
        if (quitting) {
            status.set("Interrupted by app shutdown; verification will retry after launch.");
            needs_.liveState.update([](RenterdLiveState& state) {
                state.currentOperationDescription = "Ziz3 Oreve database maintenance will verify after launch.";
            });
            needs_.logAction("Ziz3 Oreve database maintenance verification stopped safely with the app and will "
                               "retry after launch.");
        } else {
            status.set("Failed: " + description);
            needs_.liveState.update([](RenterdLiveState& state) {
                state.currentOperationDescription = "Ziz3 Oreve database maintenance failed.";
            });
            needs_.recordLastError(description);
            needs_.logAction("Ziz3 Oreve database maintenance failed: " + description);
        }
        gate_.finish(Kind::ziz3OreveDatabaseMaintenance);
        std::rethrow_exception(failure);
    }
    gate_.finish(Kind::ziz3OreveDatabaseMaintenance);
    co_return report;
}

// The maintenance itself, entered with the gate held and the active flag set. Everything up to the
// stop only reads from the daemon and the disk, so a refusal there leaves the daemon running.
// After the stop, the failure paths must put the database back and start the daemon themselves,
// because the caller only cleans up flag, gate and status.
QCoro::Task<RenterdConsensusDatabaseMaintenanceReport>
RenterdConsensusDatabaseMaintenance::runAdmitted(Report report, std::stop_token token)
{
    status.set("Checking Ziz3 Oreve database.");
    needs_.liveState.update(
        [](RenterdLiveState& state) { state.currentOperationDescription = "Maintaining Ziz3 Oreve database..."; });
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    const fs::path directory = fs::path(configuration.dataDirectoryPath).lexically_normal();
    const fs::path consensus = directory / "consensus.db";
    const fs::path metadata = directory / "db" / "db.sqlite";
    std::error_code missing;
    if (!fs::is_regular_file(consensus, missing))
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not find renterd's consensus.db file.");
    if (!fs::is_regular_file(metadata, missing))
        throw RenterdServiceError::databaseMaintenanceFailure("Tessellarium could not find renterd's db.sqlite file.");
    const auto size = consensusDatabaseFileSize(consensus);
    report.sizeBeforeBytes = size;

    auto readState = needs_.client.getConsensusState(configuration.httpAddress, password, token);
    const auto before = co_await readState;
    // The freeze may have begun while the request was under way, so the test made at entry is
    // repeated before anything is changed.
    if (needs_.isOwnerFreezeActive())
        throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                             "Ziz3 Oreve database maintenance is unavailable while the exact Fresh "
                                             "Installation transaction preserves owner state.");
    if (!before.synced)
        throw RenterdServiceError::databaseMaintenanceFailure("Ziz3 Oreve database maintenance requires synced Sia consensus.");
    // The height query runs the sqlite3 tool on a worker thread; the main thread keeps serving.
    auto readHeight = sqliteConsensusHeight(metadata, token);
    const auto sqlHeight = co_await readHeight;
    report.tipHeight = before.blockHeight;
    report.sqlConsensusHeight = sqlHeight;
    // SQLite may trail consensus by one block, but not more. At consensus height 500, a SQLite
    // height of 499 gives 500 < 500 and passes; 498 gives 499 < 500 and is refused as 2 blocks
    // behind. Pruning further ahead could remove blocks renterd has yet to process into SQLite.
    if (sqlHeight + 1 < before.blockHeight)
        throw RenterdServiceError::databaseMaintenanceFailure("Ziz3 Oreve database maintenance skipped because renterd SQLite chain state is " +
                                 std::to_string(before.blockHeight - sqlHeight) +
                                 " block(s) behind consensus. Wait for renterd to finish processing before pruning "
                                 "old blocks.");
    // Room for the copy kept until the run is verified and for the compacted copy the helper writes.
    const auto free = temporaryDiskCapacity(consensus);
    // Twice the database size plus headroom: a 3 GB file needs 6 GB and the headroom. The
    // additions saturate because a wrapped sum would come out small and let the run start on a
    // disk that is too full.
    const auto required = saturatingAdd(saturatingAdd(size, size), kCompactionHeadroomBytes);
    if (free < required) {
        // Too little space is a deferral, not an error: the report is returned, the daemon keeps
        // running and the caller finishes normally. The start time and the heights just read
        // replace the ones the skip report filled in from the clock and the live state.
        auto deferral = skipReport(needs_.liveState.get(), "insufficient temporary disk space",
                                   "Skipped safely: " + fileStyleByteCount(free) + " free; " +
                                       fileStyleByteCount(required) + " required for atomic compaction.",
                                   size);
        deferral.startedAt = report.startedAt;
        deferral.tipHeight = before.blockHeight;
        deferral.sqlConsensusHeight = sqlHeight;
        lastReport.set(deferral);
        status.set(deferral.verificationDescription);
        needs_.logAction("Ziz3 Oreve database maintenance deferred without stopping Ziz3 Oreve: " +
                           fileStyleByteCount(free) + " free; " + fileStyleByteCount(required) +
                           " required for safe atomic compaction.");
        co_return deferral;
    }
    // The baseline has to be read while the daemon still answers. Address, contract count and
    // usable count are what the checks after the restart compare against.
    auto readWallet = needs_.client.getWalletState(configuration.httpAddress, password, token);
    const auto walletBefore = co_await readWallet;
    auto readContracts = needs_.client.getContracts(configuration.httpAddress, password, token);
    const auto contractsBefore = co_await readContracts;
    report.walletAddressBefore = walletBefore.address;
    report.walletConfirmedBalanceBeforeHastings = walletBefore.confirmed;
    report.activeContractCountBefore = static_cast<std::int64_t>(contractsBefore.size());
    report.goodContractCountBefore = usableContractCount(contractsBefore);
    needs_.logAction("Starting Ziz3 Oreve database maintenance: consensus.db " + fileStyleByteCount(size) +
                       ", tip " + std::to_string(before.blockHeight) + ", SQLite chain " + std::to_string(sqlHeight) +
                       ", retain " + std::to_string(options_.retainedBlocks) + " blocks.");

    setStage("Stopping Ziz3 Oreve safely.", "Stopping Ziz3 Oreve before local database maintenance.",
             "2 of 5: Stopping Ziz3 Oreve safely.");
    // From here on the database file may be touched. The copy and the helper both come after this
    // await, so neither works on a file the daemon has open.
    auto stop = needs_.stopRenterd(true);
    co_await stop;

    setStage("Pruning and compacting consensus.db.",
             "Pruning old public consensus blocks and compacting the local database.",
             "3 of 5: Optimizing Ziz3 Oreve data.");
    // The helper prunes the database in place before it compacts it: the database as it was stays
    // beside it until the daemon has passed every check on the result.
    const fs::path previous = consensus.string() + ".tessellarium-previous";
    RenterdConsensusMaintenanceHelperReport helperReport;
    try {
        // Looked up inside the try, so that a helper that cannot be found still leads to the
        // daemon being started again.
        const auto helper = options_.helperExecutable();
        std::error_code ignored;
        // A copy left by an earlier run has to go first, because copy_file without options fails
        // when its target exists.
        fs::remove(previous, ignored);
        fs::copy_file(consensus, previous);
        RenterdConsensusMaintenanceProcessBox box;
        // Declared after the box, so it is destroyed before it: its destructor waits for a
        // callback running on another thread, and the callback cannot reach a box that is gone.
        // Cancelling the token this way ends the helper process, which the blocking wait on the
        // worker would not notice by itself.
        std::stop_callback stopHelper(token, [&box] { box.terminate(); });
        auto run = runDetached(
            [helper, consensus, retained = options_.retainedBlocks, timeout = options_.helperTimeoutSeconds, &box] {
                return runConsensusMaintenanceHelper(helper, consensus, retained, 0, std::nullopt, box, timeout);
            });
        helperReport = co_await run;
    } catch (...) {
        const auto failure = std::current_exception();
        // The helper replaces the database only after its own checks; whatever it left, the copy from
        // before goes back.
        std::error_code ignored;
        if (fs::is_regular_file(previous, ignored))
            fs::rename(previous, consensus, ignored);
        // The flag is dropped before the daemon is started, the same order as on the other paths
        // here that bring it back. The original exception then goes on to the caller, which
        // records it.
        needs_.setLocalDatabaseMaintenanceActive(false);
        needs_.startRenterdAfterMaintenance();
        std::rethrow_exception(failure);
    }

    needs_.setLocalDatabaseMaintenanceActive(false);
    setStage("Restarting Ziz3 Oreve.", "Restarting Ziz3 Oreve from the compacted consensus database.",
             "4 of 5: Restarting Ziz3 Oreve.");
    needs_.startRenterdAfterMaintenance();

    setStage("Verifying Ziz3 Oreve after local database maintenance.",
             "Verifying Ziz3 Oreve after local database maintenance.", "5 of 5: Checking Ziz3 Oreve after maintenance.");
    // Holds the first failed check until the handler has been left, since restoring has to
    // co_await and C++ does not allow that inside a catch block.
    std::exception_ptr verificationFailure;
    try {
        auto wait = waitForSyncedDaemon(token);
        const auto consensusAfter = co_await wait;
        // The program's own start of the daemon ends with its first refresh pass; the checks wait for it,
        // so that the run reports back on a daemon the program already shows as running.
        const auto startDeadline = tess::now() + options_.responsiveWait;
        // Has a deadline of its own, counted from the moment the daemon reported synced, so the
        // time spent on syncing does not use it up.
        while (needs_.isPreparingLaunch() || needs_.isStartupTaskRunning()) {
            if (tess::now() >= startDeadline)
                throw RenterdServiceError::databaseMaintenanceFailure(
                    "Ziz3 Oreve did not become responsive after consensus database maintenance.");
            co_await sleepFor(std::chrono::milliseconds(100), token);
        }
        auto readWalletAfter = needs_.client.getWalletState(configuration.httpAddress, password, token);
        const auto walletAfter = co_await readWalletAfter;
        auto readContractsAfter = needs_.client.getContracts(configuration.httpAddress, password, token);
        const auto contractsAfter = co_await readContractsAfter;
        report.walletAddressAfter = walletAfter.address;
        report.walletConfirmedBalanceAfterHastings = walletAfter.confirmed;
        report.activeContractCountAfter = static_cast<std::int64_t>(contractsAfter.size());
        report.goodContractCountAfter = usableContractCount(contractsAfter);
        if (walletAfter.address != walletBefore.address)
            throw RenterdServiceError::databaseMaintenanceFailure("Wallet address changed after Ziz3 Oreve database maintenance.");
        // Contracts formed in the meantime are fine; only a lower total than the baseline fails.
        if (*report.activeContractCountAfter < *report.activeContractCountBefore)
            throw RenterdServiceError::databaseMaintenanceFailure("Active contract count decreased after Ziz3 Oreve database maintenance.");
        const auto required = std::max<std::int64_t>(needs_.liveState.get().requiredUploadShardCount, 1);
        // The floor is the smaller of what uploads need and what was usable before. With 30
        // required and 50 before, 35 afterwards passes and 29 fails. With 30 required and 20
        // before, 20 is enough, so a shortage that already existed is not blamed on the
        // maintenance.
        if (report.goodContractCountAfter < std::min(required, report.goodContractCountBefore))
            throw RenterdServiceError::databaseMaintenanceFailure("Usable contract count dropped after Ziz3 Oreve database maintenance (" +
                                     std::to_string(report.goodContractCountBefore) + " before, " +
                                     std::to_string(report.goodContractCountAfter) + " after, " +
                                     std::to_string(required) + " required).");
        // The object counts go into the report but are not compared with anything; the check is
        // that both buckets can be listed at all, since a failing listing throws.
        auto listBackup = needs_.listBackupObjects("", token);
        report.backupObjectCountAfter = static_cast<std::int64_t>((co_await listBackup).size());
        auto listWarp = needs_.listAllObjects("", "tessellarium-warped", configuration, password,
                                                                 false, token);
        report.warpObjectCountAfter = static_cast<std::int64_t>((co_await listWarp).size());
        // The recovery anchors still waiting in the wallet must stay readable.
        auto readPending = needs_.client.sendDaemonRequest("GET", "/api/bus/wallet/pending", std::nullopt, 30.0,
                                                    configuration.httpAddress, password, std::nullopt, token);
        // Parsing without exceptions yields a discarded value for bad JSON, which is neither array
        // nor null and so is rejected below. A JSON null is accepted as no pending entries and
        // counted as 0.
        const auto pending = nlohmann::json::parse((co_await readPending).body, nullptr, false);
        if (!pending.is_array() && !pending.is_null())
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        report.recoveryAnchorPayloadCountAfter = pending.is_array() ? static_cast<std::int64_t>(pending.size()) : 0;
        const auto confirmedAfter = normalizedHastings(walletAfter.confirmed);
        const auto spendableAfter = normalizedHastings(walletAfter.spendable);
        if (!confirmedAfter || !spendableAfter)
            throw RenterdServiceError::databaseMaintenanceFailure("Ziz3 Oreve returned an invalid wallet balance after database maintenance.");
        // What the checks read is what the program shows from now on: the restarted daemon answers, its
        // chain is synced, and its wallet and contracts are the ones just read. One publication.
        auto state = needs_.liveState.get();
        state.isProcessRunning = true;
        state.isApiResponsive = true;
        state.isConsensusSynced = true;
        state.blockHeight = static_cast<std::int64_t>(consensusAfter.blockHeight);
        state.hasLoadedWalletState = true;
        state.walletAddress = walletAfter.address;
        state.walletConfirmedBalanceHastings = *confirmedAfter;
        state.walletSpendableBalanceHastings = *spendableAfter;
        state.walletScanHeight = static_cast<std::int64_t>(walletAfter.scanHeight);
        if (auto account = state.accountState.applying(TessellariumAccountStateUpdate::confirmedWalletBalance(*confirmedAfter));
            account != state.accountState)
            state.accountState = std::move(account);
        const auto usability = summarizeContractUsability(contractsAfter);
        state.activeContractCount = usability.totalCount;
        state.goodContractCount = usability.goodCount;
        state.pendingContractCount = usability.pendingCount;
        state.confirmedActiveContractCount = usability.activeStateCount;
        state.activeContractWindowStartHeights = usability.windowStartHeights;
        // No co_await lies between taking the copy of the live state and setting it here, so the
        // coroutine does not give way to other updates that this write would then overwrite.
        needs_.liveState.set(std::move(state));
        // Runs last, with the new live state already published. An exception from it restores the
        // previous database just as a built-in check would.
        if (options_.additionalVerification) {
            auto extra = options_.additionalVerification(token);
            co_await extra;
        }
    } catch (...) {
        verificationFailure = std::current_exception();
    }
    if (verificationFailure) {
        // Any exception from the checks, a cancellation included, leads here. Trouble while
        // restoring is only logged, so the caller receives the reason the run failed and not the
        // follow-up error.
        auto restore = restorePreviousDatabase(consensus, previous, token);
        std::optional<std::string> restoreFailure;
        try {
            co_await restore;
        } catch (const std::exception& error) {
            restoreFailure = error.what();
        }
        if (restoreFailure)
            needs_.logAction("Ziz3 Oreve could not be brought back on its previous consensus database: " +
                               *restoreFailure);
        std::rethrow_exception(verificationFailure);
    }
    std::error_code ignored;
    // The copy is given up only after the last check has passed. A failed removal is ignored
    // because the next run removes the leftover before it makes its own copy.
    fs::remove(previous, ignored);

    report.finishedAt = tess::now();
    report.didRun = true;
    // The helper's own figures replace those gathered before the stop, since it measured the
    // database it really worked on. Signed sizes are clamped at zero on the way in.
    report.tipHeight = helperReport.tipHeight;
    report.retainedBlocks = helperReport.retainedBlocks;
    report.pruneBelowHeight = helperReport.pruneBelowHeight;
    report.sizeBeforeBytes = nonNegative(helperReport.sizeBeforeBytes);
    report.sizeAfterPruneBytes = nonNegative(helperReport.sizeAfterPruneBytes);
    report.sizeAfterBytes = nonNegative(helperReport.sizeAfterBytes);
    report.reclaimedBytes = nonNegative(helperReport.reclaimedBytes);
    report.helperDurationSeconds = helperReport.durationSeconds;
    report.didBoltCheck = helperReport.didCheck;
    report.hostAvailabilityVerified = true;
    report.storageSurfacesVerified = true;
    report.verificationDescription =
        "Synced consensus, wallet address, wallet balance visibility, active contracts, usable host contracts, "
        "backup bucket access, Zira bucket access, and recovery-anchor access verified after restart.";
    lastReport.set(report);
    status.set("Verified: " + report.verificationDescription);
    // Brings the remaining live state up to date, unless the run was cancelled, the app is
    // quitting or the freeze has begun. The result is already verified and published, so a failed
    // refresh does not turn the run into a failure.
    if (!token.stop_requested() && !needs_.didPrepareForApplicationTermination() && !needs_.isOwnerFreezeActive()) {
        try {
            auto refreshing = needs_.requestLiveStateRefresh(true, token);
            co_await refreshing;
        } catch (...) {
            // A pass reports what it found in the record; the next scheduled one tries again.
        }
    }
    needs_.logAction("Ziz3 Oreve database maintenance finished: consensus.db " +
                       fileStyleByteCount(report.sizeBeforeBytes) + " -> " + fileStyleByteCount(report.sizeAfterBytes) +
                       ", reclaimed " + fileStyleByteCount(report.reclaimedBytes) + ", retained " +
                       std::to_string(report.retainedBlocks) + " blocks.");
    co_return report;
}

// Waits in two phases, first for any answer at all and then for a synced chain, so the error says
// which of the two was missing. Each phase has a full responsiveWait of its own: with 120 seconds,
// a daemon that answers after 100 still has 120 more to sync. Returns the state that reported
// synced.
QCoro::Task<RenterdConsensusStateResponse> RenterdConsensusDatabaseMaintenance::waitForSyncedDaemon(std::stop_token token)
{
    const auto configuration = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(configuration);
    // The captures live in the lambda object and not in the coroutine's frame, so the lambda must
    // stay a named local that outlives both awaited polls. The failure text is taken by value for
    // the same reason: the argument's temporary is gone before the poll ends.
    const auto poll = [&](std::string failure, bool needsSync) -> QCoro::Task<RenterdConsensusStateResponse> {
        const auto deadline = tess::now() + options_.responsiveWait;
        while (true) {
            try {
                auto read = needs_.client.getConsensusState(configuration.httpAddress, password, token);
                const auto state = co_await read;
                if (!needsSync || state.synced)
                    co_return state;
            } catch (const CancellationError&) {
                // Cancellation must get out; swallowed like the other errors, it would be taken
                // for a daemon that is not answering yet. Those other errors are expected while
                // the daemon starts and simply lead to another attempt.
                throw;
            } catch (...) {
            }
            // Checked after the attempt, so at least one request is made even with a wait of zero.
            if (tess::now() >= deadline)
                throw RenterdServiceError::databaseMaintenanceFailure(failure);
            co_await sleepFor(std::chrono::milliseconds(500), token);
        }
    };
    auto responsive = poll("Ziz3 Oreve did not become responsive after consensus database maintenance.", false);
    co_await responsive;
    auto synced = poll("Ziz3 Oreve did not report synced consensus after consensus database maintenance.", true);
    co_return co_await synced;
}

// Swaps the kept copy back in after a failed verification and waits until the daemon runs synced
// on it. Without a copy it returns at once and leaves the daemon as it is. The paths are taken by
// value so that they stay valid across the suspensions.
QCoro::Task<void> RenterdConsensusDatabaseMaintenance::restorePreviousDatabase(fs::path database, fs::path previous,
                                                                               std::stop_token token)
{
    std::error_code error;
    if (!fs::is_regular_file(previous, error))
        co_return;
    // Set again because the run cleared it before the restart, and the daemon is about to be
    // stopped a second time.
    needs_.setLocalDatabaseMaintenanceActive(true);
    auto stop = needs_.stopRenterd(true);
    try {
        co_await stop;
        // The rename replaces the compacted file and uses up the copy, so it has to wait until the
        // daemon has stopped.
        fs::rename(previous, database);
    } catch (...) {
        // Whether the stop or the rename failed, the daemon is started again on whichever database
        // is in place, and the caller logs the error.
        needs_.setLocalDatabaseMaintenanceActive(false);
        needs_.startRenterdAfterMaintenance();
        throw;
    }
    needs_.setLocalDatabaseMaintenanceActive(false);
    needs_.logAction("Ziz3 Oreve failed its checks on the compacted consensus database; the previous database "
                       "was put back.");
    needs_.startRenterdAfterMaintenance();
    // A daemon that does not come back synced makes this throw, so the caller logs the restore as
    // failed even though the file was already put back.
    auto wait = waitForSyncedDaemon(token);
    co_await wait;
}

} // namespace tess
