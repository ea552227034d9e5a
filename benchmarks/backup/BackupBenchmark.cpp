// A whole backup and restore of a folder through the engine as the program composes and runs it,
// measured phase by phase:
//
//   tessellarium-backup-benchmark [--without-pauses | --only-without-pauses] SOURCE_DIR WORK_DIR
//
// The local daemon starts in WORK_DIR on 127.0.0.1; the program's state lives in WORK_DIR/home. Three
// phases run in order: a full backup of SOURCE_DIR, chosen in the engine's source editor (the customer's
// "back up now": scan passes through the program's runs environment and feed steps, with the upload
// gate, the durable commit and publication), an unchanged second backup, and a restore of the newest
// snapshot through the program's restore browser into WORK_DIR/restore, after which every restored byte
// is compared with SOURCE_DIR. Each phase prints one JSON line on standard output:
//
//   {"phase":"full-backup","wallSeconds":..,"pauseSeconds":..,"preparationWaitSeconds":..,"afterLastUploadSeconds":..,"flushSeconds":..,"cpuSeconds":..,"peakRssBytes":..,"bytes":..}
//
// pauseSeconds is how much of wallSeconds the scan passes spent in their pauses between packages,
// measured around each pause; preparationWaitSeconds how much of it the uploads' turns spent waiting for
// their files' payloads (read, hashed, compressed) to be ready, measured around each wait;
// afterLastUploadSeconds how much of it came after the phase's last verified payload transfer (the
// publication, its durable waits and the recovery checkpoint; 0 in a phase that sent no payload), so that
// the scan and the sending are the rest; flushSeconds how
// much of it the restore spent in its final flush of what it wrote (the wait for the device), measured around
// the flush. cpuSeconds and peakRssBytes are this process's (the engine's); the daemon's own figures for the
// phase go to standard error. bytes is the phase's logical file bytes: the tree's for the backups, the bytes
// compared after the restore. The exit status is 0 only when every phase succeeded and every restored byte
// matched.
//
// Every publication ends with the engine's recovery checkpoint, as in the program: the bundle is sealed
// with the daemon's wallet seed, stored, confirmed on hosts and read back, and its anchor broadcast.
//
// Time here is real time: the benchmark installs no test clock, so the engine's own time source is the
// system clock and the phases are timed through it.
//
// TESS_BENCHMARK_MEMORY_TRACE=FILE writes a line to FILE every 50 ms: seconds since the start, the
// resident size, the allocator's bytes in use and the phase's resident high-water mark (MiB), and the
// engine's activity and finalize texts at that moment, so that a phase's peak, even one shorter than
// a sample, can be given to the step that holds it. With TESS_BENCHMARK_MEMORY_TRACE_ALLOCATOR=0 the
// allocator's column is -1: its walk of a large tree's heap would slow the run several times over. A
// larger number N walks it once every N ms (the lines between say -1), which tells the live heap from
// the free pages the allocator keeps at a cost a million-file run bears.
//
// --without-pauses adds one more phase after the others, `full-no-pauses`: a full backup of the same
// tree into a fresh daemon (in WORK_DIR/no-pauses) by the same composition with the 2 s pause between
// packages at 0, so that the engine's own work shows apart from the pacing the program keeps.
// --only-without-pauses runs that composition alone (full-no-pauses, the unchanged backup, the restore).
//
// --warp measures Zira beside the backup instead (see runWarp): a full backup of SOURCE_DIR, then a
// warp of a copy of it from a fresh daemon's program and the restore of its marker folder in place,
// beside `cp -a` of the tree.
//
// --on-demand WORK_DIR measures warped files opened on demand through the mounted domain instead (see
// runOnDemand): the first open of a large warped file and listings of a folder of small warped files,
// beside the same file and folder on the local disk. It makes its own folder in WORK_DIR (sizes from
// TESS_BENCHMARK_ON_DEMAND_BYTES, default 100,000,000, and TESS_BENCHMARK_ON_DEMAND_ITEMS, default
// 10,000; TESS_BENCHMARK_ON_DEMAND_RUNS runs of each measure, default 5, and
// TESS_BENCHMARK_ON_DEMAND_LISTING_RUNS of the listings, default the same) and exits with 3 where
// /dev/fuse is missing.
//
// TESS_BENCHMARK_CHANGED_BACKUP=1 ends the composition with one more phase, `changed-backup`: a 96 MiB
// file added to SOURCE_DIR (and removed again afterwards), then a backup that publishes a snapshot over
// the earlier one, which a large tree's manifest index holds all the while. SOURCE_DIR must then be a tree
// the benchmark may write to.
//
// TESS_BENCHMARK_HOLD_BEFORE_RESTORE=FILE waits before the restore until FILE exists, so that a heap
// profiler attached meanwhile (heaptrack -p PID) sees the restore's allocations alone.
//
// TESS_BENCHMARK_AFTER_LAST_UPLOAD_LOG=1 prints to standard error, at the end of each phase that sent
// payloads, the activity log's lines from its last verified upload on, each as `after-last-upload
// EPOCH_SECONDS +SECONDS_AFTER TEXT`, then the phase's end: where that time goes, step by step, and the
// wall-clock times to cut a `perf record -k CLOCK_REALTIME` profile at (`perf report --time A,B`).
// With TESS_BENCHMARK_AFTER_LAST_UPLOAD_LOG=phase it prints first, as `phase-log EPOCH_SECONDS
// +SECONDS_FROM_THE_PHASE'S_START TEXT`, every line the phase logged up to its last upload (which the
// store's 200 newest no longer hold), with each run of per-file upload lines cut to its first and last
// line and their count: the span before the first upload shows, and what the sending ran beside.

#include "app/TessellariumAppComposition.h"
#include "app/presentation/TessellariumRestoreBrowserBackupSide.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "core/runtime/Sleep.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/model/BackupEngineLogSource.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/restore/BackupEngineRestoreBrowser.h"
#include "engine/restore/RestoreDurability.h"
#include "engine/runs/BackupEngineScanPassFeedWindow.h"
#include "platform/TimeSource.h"
#include "platform/base/ProcessMemory.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "platform/fileprovider/MountedManager.h"
#include "renterd/RenterdService.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/engine-e2e/DaemonEngineFixtures.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "warp-shared/TessellariumWarpCachedItemsJournal.h"
#include "warp-shared/TessellariumWarpMaterializationState.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"
#include "warp/TessellariumWarpController.h"

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tess;

// ---- Process figures ----

double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The kernel's high-water mark of resident memory (VmHWM), in bytes; 0 when unreadable.
std::int64_t peakResidentBytes(const std::string& process)
{
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::atoll(line.c_str() + 6) * 1024;
    return 0;
}

// The current resident size (VmRSS) and its high-water mark (VmHWM), in bytes; 0 when unreadable.
std::pair<std::int64_t, std::int64_t> residentAndPeakBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::pair<std::int64_t, std::int64_t> sizes{0, 0};
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            sizes.first = std::atoll(line.c_str() + 6) * 1024;
        else if (line.starts_with("VmHWM:"))
            sizes.second = std::atoll(line.c_str() + 6) * 1024;
    return sizes;
}

// Samples the resident size and the allocator's bytes in use on a thread of its own, labelled with the
// engine's texts of the moment (set from the main thread).
class MemoryTrace {
public:
    // Without `allocator`, the allocator's column stays at -1: its walk of the heap holds the allocator's
    // lock for long on a large tree's heap and slows the run several times over.
    // `allocatorEvery`: how often the allocator's column is taken (zero: never).
    MemoryTrace(const char* path, std::chrono::milliseconds allocatorEvery) : out_(path)
    {
        thread_ = std::jthread([this, allocatorEvery](std::stop_token stop) {
            const auto started = std::chrono::steady_clock::now();
            auto lastWalk = started - allocatorEvery;
            while (!stop.stop_requested()) {
                double inUse = -1;
                if (allocatorEvery.count() > 0 &&
                    std::chrono::steady_clock::now() - lastWalk >= allocatorEvery) {
                    lastWalk = std::chrono::steady_clock::now();
                    const auto info = ::mallinfo2();
                    inUse = static_cast<double>(info.uordblks + info.hblkhd) / (1 << 20);
                }
                std::string label;
                {
                    std::lock_guard guard(lock_);
                    label = label_;
                }
                const auto [resident, peak] = residentAndPeakBytes();
                out_ << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
                     << '\t' << static_cast<double>(resident) / (1 << 20) << '\t' << inUse << '\t' << label
                     << '\t' << static_cast<double>(peak) / (1 << 20) << std::endl;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }

    void label(std::string text)
    {
        std::lock_guard guard(lock_);
        label_ = std::move(text);
    }

private:
    std::ofstream out_;
    std::mutex lock_;
    std::string label_;
    std::jthread thread_;
};

// Starts a new high-water mark at the current resident size, so each phase reports its own peak.
void resetPeakResident(const std::string& process)
{
    std::ofstream("/proc/" + process + "/clear_refs") << "5";
}

// When the newest payload transfer since `since` was verified, as the upload's own line in the activity
// log tells ("Verified renterd upload for ..."): after it, a backup publishes and checkpoints. The log
// holds the newest 200 lines, far more than the publication writes after the last upload; nothing when
// no upload was verified since then. The log keeps one of equal lines within a minute, so where the
// last uploads were several parts of one file, the time is the first part's: early, never late.
std::optional<std::chrono::system_clock::time_point>
lastVerifiedUploadSince(std::chrono::system_clock::time_point since)
{
    constexpr std::string_view kVerified = "Verified renterd upload for ";
    for (const auto& entry : TessellariumActivityLogStore::shared().entries()) {
        if (entry.recordedAt < since)
            return std::nullopt;
        if (entry.source == kBackupEngineLogSource && entry.message.starts_with(kVerified))
            return entry.recordedAt;
    }
    return std::nullopt;
}

// The activity log's lines from `since` on, oldest first, then `end`, in seconds since the epoch and
// after `since`.
void printLogSince(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point end)
{
    const auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
    std::vector<const TessellariumActivityLogEntry*> lines;
    for (const auto& entry : TessellariumActivityLogStore::shared().entries()) {
        if (entry.recordedAt < since)
            break;
        lines.push_back(&entry);
    }
    std::cerr << std::fixed;
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
        std::cerr << "after-last-upload " << seconds((*line)->recordedAt.time_since_epoch()) << " +"
                  << seconds((*line)->recordedAt - since) << " " << (*line)->message << std::endl;
    std::cerr << "after-last-upload " << seconds(end.time_since_epoch()) << " +" << seconds(end - since)
              << " end" << std::endl;
    std::cerr << std::defaultfloat;
}

// The activity log's lines as they come, with each run of per-file upload lines cut to its first and
// last line (the store keeps only the newest 200, far fewer than a large tree's upload lines).
class PhaseLogLines {
public:
    PhaseLogLines()
        : subscription_(TessellariumActivityLogStore::shared().subscribeToEntries(
              [this](const TessellariumActivityLogStore::Entries& entries) { take(entries); }))
    {
    }

    void print(std::chrono::system_clock::time_point since, std::chrono::system_clock::time_point until)
    {
        flushRun();
        const auto seconds = [](auto duration) { return std::chrono::duration<double>(duration).count(); };
        std::cerr << std::fixed;
        for (const auto& [at, text] : lines_)
            if (at <= until)
                std::cerr << "phase-log " << seconds(at.time_since_epoch()) << " +" << seconds(at - since)
                          << " " << text << std::endl;
        std::cerr << std::defaultfloat;
    }

private:
    void take(const TessellariumActivityLogStore::Entries& entries)
    {
        if (entries.empty())
            return;
        const auto& newest = entries.front();
        if (newest.recordedAt == lastAt_ && newest.message == lastText_)
            return;
        lastAt_ = newest.recordedAt;
        lastText_ = newest.message;
        const bool perFile = newest.message.starts_with("Uploading ") ||
                             newest.message.starts_with("Verified renterd upload for ");
        if (perFile) {
            if (runCount_ == 0)
                lines_.emplace_back(newest.recordedAt, newest.message);
            ++runCount_;
            runLast_ = {newest.recordedAt, newest.message};
            return;
        }
        flushRun();
        lines_.emplace_back(newest.recordedAt, newest.message);
    }

    void flushRun()
    {
        if (runCount_ > 1)
            lines_.emplace_back(runLast_.first, runLast_.second + " (the last of " +
                                                    std::to_string(runCount_) + " upload lines)");
        runCount_ = 0;
    }

    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> lines_;
    std::chrono::system_clock::time_point lastAt_{};
    std::string lastText_;
    std::size_t runCount_ = 0;
    std::pair<std::chrono::system_clock::time_point, std::string> runLast_;
    Subscription subscription_;
};

class PhaseMeasurement {
public:
    PhaseMeasurement(std::string phase, pid_t daemon) : phase_(std::move(phase)), daemon_(daemon)
    {
        if (const char* log = std::getenv("TESS_BENCHMARK_AFTER_LAST_UPLOAD_LOG");
            log && std::string_view(log) == "phase")
            lines_.emplace();
        resetPeakResident("self");
        resetPeakResident(std::to_string(daemon_));
        startedAt_ = tess::now();
        pausedAtStart_ = scanPassFeedWindowPausedTime();
        preparationWaitAtStart_ = payloadPreparationWaitTime();
        flushedAtStart_ = restoredItemsFlushTime();
        cpuAtStart_ = processCpuSeconds();
        daemonCpuAtStart_ = test::processCpuSecondsOf(daemon_);
    }

    // Ends the measured span; work after it (a check of the phase's result) counts in no figure.
    void stop()
    {
        if (stopped_)
            return;
        stopped_ = true;
        const auto stoppedAt = tess::now();
        wallSeconds_ = std::chrono::duration<double>(stoppedAt - startedAt_).count();
        if (const auto lastUpload = lastVerifiedUploadSince(startedAt_)) {
            afterLastUploadSeconds_ = std::chrono::duration<double>(stoppedAt - *lastUpload).count();
            if (lines_)
                lines_->print(startedAt_, *lastUpload);
            if (const char* log = std::getenv("TESS_BENCHMARK_AFTER_LAST_UPLOAD_LOG"); log && *log)
                printLogSince(*lastUpload, stoppedAt);
        }
        pauseSeconds_ = std::chrono::duration<double>(scanPassFeedWindowPausedTime() - pausedAtStart_).count();
        preparationWaitSeconds_ =
            std::chrono::duration<double>(payloadPreparationWaitTime() - preparationWaitAtStart_).count();
        flushSeconds_ = std::chrono::duration<double>(restoredItemsFlushTime() - flushedAtStart_).count();
        cpuSeconds_ = processCpuSeconds() - cpuAtStart_;
        peakRssBytes_ = peakResidentBytes("self");
        daemonCpuSeconds_ = test::processCpuSecondsOf(daemon_) - daemonCpuAtStart_;
        daemonPeakRssBytes_ = peakResidentBytes(std::to_string(daemon_));
    }

    void finish(std::uint64_t bytes)
    {
        stop();
        nlohmann::ordered_json line;
        line["phase"] = phase_;
        line["wallSeconds"] = wallSeconds_;
        line["pauseSeconds"] = pauseSeconds_;
        line["preparationWaitSeconds"] = preparationWaitSeconds_;
        line["afterLastUploadSeconds"] = afterLastUploadSeconds_;
        line["flushSeconds"] = flushSeconds_;
        line["cpuSeconds"] = cpuSeconds_;
        line["peakRssBytes"] = peakRssBytes_;
        line["bytes"] = bytes;
        std::cout << line.dump() << std::endl;
        nlohmann::ordered_json daemon;
        daemon["phase"] = phase_;
        daemon["daemonCpuSeconds"] = daemonCpuSeconds_;
        daemon["daemonPeakRssBytes"] = daemonPeakRssBytes_;
        std::cerr << daemon.dump() << std::endl;
    }

private:
    std::string phase_;
    pid_t daemon_;
    std::optional<PhaseLogLines> lines_;
    std::chrono::system_clock::time_point startedAt_;
    std::chrono::nanoseconds pausedAtStart_{0};
    double pauseSeconds_ = 0;
    std::chrono::nanoseconds preparationWaitAtStart_{0};
    double preparationWaitSeconds_ = 0;
    double afterLastUploadSeconds_ = 0;
    std::chrono::nanoseconds flushedAtStart_{0};
    double flushSeconds_ = 0;
    double cpuAtStart_ = 0;
    double daemonCpuAtStart_ = 0;
    bool stopped_ = false;
    double wallSeconds_ = 0;
    double cpuSeconds_ = 0;
    std::int64_t peakRssBytes_ = 0;
    double daemonCpuSeconds_ = 0;
    std::int64_t daemonPeakRssBytes_ = 0;
};

// ---- The tree ----

// Logical bytes of the regular files below `root` (links not followed).
std::uint64_t treeFileBytes(const fs::path& root)
{
    std::uint64_t bytes = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->symlink_status().type() == fs::file_type::regular)
            bytes += it->file_size();
    return bytes;
}

bool sameFileBytes(const fs::path& original, const fs::path& restored, std::uint64_t& compared)
{
    const int a = ::open(original.c_str(), O_RDONLY | O_CLOEXEC);
    const int b = ::open(restored.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = a >= 0 && b >= 0;
    static std::array<char, 1 << 20> left;
    static std::array<char, 1 << 20> right;
    while (same) {
        const auto readA = ::read(a, left.data(), left.size());
        std::size_t filled = 0;
        while (readA > 0 && filled < static_cast<std::size_t>(readA)) {
            const auto got = ::read(b, right.data() + filled, static_cast<std::size_t>(readA) - filled);
            if (got <= 0)
                break;
            filled += static_cast<std::size_t>(got);
        }
        if (readA < 0 || filled != static_cast<std::size_t>(std::max<ssize_t>(readA, 0)) ||
            std::memcmp(left.data(), right.data(), filled) != 0) {
            same = false;
            break;
        }
        compared += filled;
        if (readA == 0) {
            char extra;
            same = ::read(b, &extra, 1) == 0;
            break;
        }
    }
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
    return same;
}

// Every item of `source` has its counterpart under `restoredSource`: folders, the same symlink
// targets, regular files with the same bytes. Returns the number of mismatches, each named on stderr.
std::int64_t compareRestoredTree(const fs::path& source, const fs::path& restoredSource, std::uint64_t& compared)
{
    std::int64_t mismatches = 0;
    const auto mismatch = [&](const fs::path& item, const char* what) {
        if (++mismatches <= 20)
            std::cerr << "restored item differs (" << what << "): " << item << std::endl;
    };
    if (!fs::is_directory(restoredSource)) {
        mismatch(restoredSource, "missing root");
        return mismatches;
    }
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path restored = restoredSource / it->path().lexically_relative(source);
        const auto original = it->symlink_status();
        const auto copy = fs::symlink_status(restored);
        if (original.type() != copy.type()) {
            mismatch(it->path(), "kind");
            continue;
        }
        if (fs::is_symlink(original)) {
            if (fs::read_symlink(it->path()) != fs::read_symlink(restored))
                mismatch(it->path(), "link target");
        } else if (fs::is_regular_file(original)) {
            if (!sameFileBytes(it->path(), restored, compared))
                mismatch(it->path(), "bytes");
        }
    }
    return mismatches;
}

// ---- The program's engine over a daemon of its own ----

// The program's engine and daemon service, composed by the same calls the program's entry point makes
// (the engine's entries of the service, the engine's environment and its runs, feed, start-up and
// recovery checkpoints over the service), over the benchmark's daemon with the daemon's wallet seed in
// the program's custody; the daemon is marked live here instead of by a supervisor that launched it.
class Bench {
public:
    // `packageSelectionPause`, when given, replaces the 2 s pause between packages in this composition
    // only (the program has no way to change it), so that the pass's own work is measured alone.
    Bench(fs::path source, fs::path work, std::optional<std::chrono::nanoseconds> packageSelectionPause)
        : source_(std::move(source)), work_(std::move(work))
    {
        home_ = work_ / "home";
        fs::create_directories(home_ / "Application Support");
        ::setenv("TESSELLARIUM_HOME", home_.c_str(), 1);

        RenterdService::Collaborators c;
        c.ownerFreezeIsActive = [] { return false; };
        c.operationGateState = [] { return TessellariumOperationGate::shared().state(); };
        // Made once, as the program's own folder is kept between asks (paths::applicationSupport): every
        // request to the daemon asks for it, and joining the name anew each time cost the benchmark's
        // uploads more than the program's.
        c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(home_ / "Application Support")] {
            return folder;
        };
        c.appendActivityLogEntry = [](const std::string&, const std::string& kind, const std::string& message) {
            if (kind == "error")
                std::cerr << "daemon service: " << message << std::endl;
        };
        // No supervisor launched this daemon, so there is none to restart it.
        c.restartForDurableUploadRecovery = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        c.recoverForBackupObjectRead = [](std::stop_token) -> QCoro::Task<void> { co_return; };
        c.requestWorthwhilePruning = [](const std::string&) {};
        installBackupEngineEntries(c, [this]() -> BackupEngineController& { return *engine_; });
        installInternetUsageEntries(c, TessellariumInternetUsageService::shared());
        service_ = std::make_unique<RenterdService>(serviceSettings_, true, std::move(c));
        auto daemonSettings = test::LocalDaemonProcess::Settings::in(work_ / "daemon");
        daemonSettings.executable = daemonExecutable();
        daemonSettings.testHooks = false;
        daemon_ = test::startDaemonForService(*service_, daemonSettings);
        resetActiveWalletSeedCache();
        storeActiveWalletSeed(normalizedSeedPhrase(daemon_->settings().seed));
        service_->updateLiveState([](RenterdLiveState& s) {
            s.isProcessRunning = s.isApiResponsive = s.isConsensusSynced = true;
        });
        // As the process-wide daemon service does when it is first built.
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [this](TessellariumOperationKind kind) { return service_->ensureNetworkOperationCanStart(kind); });

        // The internet usage policy as on a connected, unmetered desktop: the daemon listens on loopback,
        // and the machine that measures may have no other link.
        auto& internet = TessellariumInternetUsageService::shared();
        auto connected = internet.state.get();
        connected.pathStatus = TessellariumNetworkPathStatus::satisfied;
        connected.isExpensive = connected.isConstrained = false;
        internet.state.set(connected);

        freeze_ = std::make_unique<TessellariumOwnerMutationFreezeGate>(home_ / "no-owner-freeze-marker");
        // Started suspended: no scheduled pass runs beside the measured ones.
        engine_ = std::make_unique<BackupEngineController>(engineSettings_, makeApplicationEngineEnvironment(), *freeze_,
                                                           coordinator_, true);
        installBackupEngineEnvironments(*engine_, *service_, *freeze_, nullptr);
        if (packageSelectionPause)
            engine_->setScanPassFeedEnvironment(
                makeRenterdScanPassFeedEnvironment(*service_, *packageSelectionPause));
        // The folder as the person chooses it in the source editor.
        engine_->addSourceFoldersInEditor({source_});
        engine_->saveSourceFoldersFromEditor();
        if (engine_->sourceFolders().get().size() != 1)
            throw std::runtime_error("The source editor did not take SOURCE_DIR.");
        restore_ = std::make_unique<TessellariumRestoreBrowserBackupSide>(
            *engine_, TessellariumOperationGate::shared(), service_.get(), &TessellariumInternetUsageService::shared());
        if (const char* path = std::getenv("TESS_BENCHMARK_MEMORY_TRACE"); path && *path) {
            const char* allocator = std::getenv("TESS_BENCHMARK_MEMORY_TRACE_ALLOCATOR");
            // Unset or 1: every line; 0: never; N: every N ms.
            const long every = allocator && *allocator ? std::strtol(allocator, nullptr, 10) : 1;
            trace_ = std::make_unique<MemoryTrace>(
                path, std::chrono::milliseconds(every == 1 ? 1 : std::max(every, 0L)));
            traced_ = engine_->liveState().subscribe([this](const BackupEngineLiveState& state) {
                trace_->label(state.activityDescription + " | " + state.currentFinalizeProgressText);
            });
        }
    }

    void traceLabel(const std::string& text)
    {
        if (trace_)
            trace_->label(text);
    }

    ~Bench()
    {
        traced_.cancel();
        trace_.reset();
        waiting_.cancel();
        warp_.reset();
        // The extension's process ends and its file system is unmounted while the daemon still runs.
        mounted_.reset();
        restore_.reset();
        engine_.reset();
        coordinator_.cancelAll();
        TessellariumOperationGate::shared().setNetworkOperationCheck({});
        service_.reset();
        test::drainEventLoop();
        daemon_.reset();
    }

    pid_t daemonProcess() const { return daemon_->pid(); }

    // Scan passes until the tree's snapshot is published, as the program's scheduler runs them: a pass
    // that leaves work queued or staged is followed by another. Returns the published manifest's key,
    // or none when the passes found nothing to back up.
    std::optional<std::string> backUp(const char* phase)
    {
        for (int pass = 1;; ++pass) {
            const auto run = test::runSync(engine_->runCustomerScan());
            if (!run.web3ScanResult)
                throw std::runtime_error(std::string(phase) + ": the run made no scan pass.");
            const auto& result = *run.web3ScanResult;
            switch (result.resultType) {
            case BackupEngineScanPassResultType::published:
                return result.publishedSnapshotSummary->manifestKey;
            case BackupEngineScanPassResultType::noChanges:
                return std::nullopt;
            case BackupEngineScanPassResultType::droppedBelowThreshold:
                throw std::runtime_error(std::string(phase) + ": " +
                                         engine_->liveState().get().lastScanOutcomeDescription.value_or(
                                             "the changes stayed below the upload threshold"));
            case BackupEngineScanPassResultType::staged:
                std::cerr << phase << ": pass " << pass << " staged the snapshot: "
                          << engine_->liveState().get().lastScanOutcomeDescription.value_or("") << std::endl;
                if (pass >= 1000)
                    throw std::runtime_error(std::string(phase) + ": the snapshot stayed staged.");
                // Give the daemon a moment to clear its staged data before the next pass.
                auto pause = sleepFor(std::chrono::milliseconds(100));
                test::runSync(std::move(pause));
                break;
            }
        }
    }

    // Through the restore browser the program builds: the snapshot loaded, everything selected.
    void restoreNewest(const std::string& manifestKey, const fs::path& destination)
    {
        // Where a restore's time goes before its files: the list, the snapshot's load and the rest.
        const auto startedAt = std::chrono::steady_clock::now();
        test::runSync(restore_->browser().refreshBrowserSnapshots());
        const auto listedAt = std::chrono::steady_clock::now();
        test::runSync(restore_->browser().loadBrowserSnapshot(manifestKey));
        const auto loadedAt = std::chrono::steady_clock::now();
        restore_->browser().updateBrowserSelection({"/"});
        (void)test::runSync(restore_->browser().restoreSelectedBrowserItems(destination));
        const auto restoredAt = std::chrono::steady_clock::now();
        const auto seconds = [](auto span) { return std::chrono::duration<double>(span).count(); };
        std::cerr << "restore steps: list " << seconds(listedAt - startedAt) << " s, load "
                  << seconds(loadedAt - listedAt) << " s, restore " << seconds(restoredAt - loadedAt) << " s"
                  << std::endl;
    }

    // The recovery checkpoint of the newest publication: its generation and anchor status.
    std::string recoveryAnchorStatus() const { return engine_->liveState().get().latestRecoveryAnchorStatus; }

    // The program's Zira controller over this engine and daemon, with its shared folder and its
    // on-demand files domain's folder under the program's home.
    void enableWarp() { enableWarp(domainManager_, home_ / "Warped Files"); }

    // The same, with the domain served by `manager` and shown under `domainFolder`.
    void enableWarp(fileprovider::Manager& manager, const fs::path& domainFolder)
    {
        auto services = makeProgramWarpControllerServices(
            [this] { return warpRoot(); }, warpSettings_, TessellariumOperationGate::shared(), coordinator_,
            *freeze_, TessellariumInternetUsageService::shared(), engine_.get(), service_.get(), &manager,
            [](const std::string& source, const std::string& kind, const std::string& message) {
                if (kind == "error")
                    std::cerr << source << ": " << message << std::endl;
            });
        services.fileProviderDomainFolder = [domainFolder] { return domainFolder; };
        warp_ = std::make_unique<TessellariumWarpController>(std::move(services));
        // The time the warp spends in its specified pauses: between readiness passes and before retries.
        waiting_ = warp_->runtimeState.subscribe([this](const TessellariumWarpRuntimeState& state) {
            const bool waiting = state.currentOperationTitle == "Waiting for Ziz3 Oreve";
            if (waiting && !waitingSince_)
                waitingSince_ = tess::now();
            if (!waiting && waitingSince_) {
                waitingTime_ += tess::now() - *waitingSince_;
                waitingSince_.reset();
            }
        });
    }

    // The program's Zira controller with the domain served for real: registering it starts the
    // extension's process (`extension`), which mounts the domain's file system at `mountPoint`.
    fileprovider::MountedManager& enableMountedWarp(const fs::path& extension, const fs::path& mountPoint)
    {
        mounted_ = std::make_unique<fileprovider::MountedManager>(fileprovider::MountOptions{
            extension, mountPoint, warpRoot(), home_ / "FileProviderCache", home_ / "Diagnostics",
            /*programSocket=*/{}});
        enableWarp(*mounted_, mountPoint / "Warped Files");
        return *mounted_;
    }

    fs::path home() const { return home_; }
    fs::path warpRoot() const { return home_ / "group" / "Zira"; }
    TessellariumWarpController& warp() { return *warp_; }

    // The daemon's address and password where the on-demand files extension reads them, as the
    // program's supervisor leaves them for it after a launch.
    void shareDaemonConnectionWithTheExtension()
    {
        const auto configuration = service_->currentLaunchConfiguration();
        writeWarpConnectionSnapshot(configuration, service_->localAPIPassword(configuration), tess::now(),
                                    warpRoot());
    }

    void warpFolder(const fs::path& folder) { (void)test::runSync(warp_->warpFolder(folder)); }
    void restoreInPlace(const fs::path& marker)
    {
        (void)test::runSync(warp_->restoreMarkerFolder(marker, true));
    }
    double warpWaitingSeconds() const { return std::chrono::duration<double>(waitingTime_).count(); }

    // What the bucket stores, in object bytes (payloads, manifests and checkpoints alike).
    std::int64_t storedBytes(const std::string& bucket)
    {
        const auto configuration = service_->currentLaunchConfiguration();
        const auto objects = test::runSync(service_->objectTransfer().listAllObjects(
            "", bucket, configuration, service_->localAPIPassword(configuration), false));
        std::int64_t bytes = 0;
        for (const auto& object : objects)
            bytes += object.size;
        return bytes;
    }

private:
    static fs::path daemonExecutable()
    {
        if (const char* path = std::getenv("TESS_LOCAL_DAEMON"); path && *path)
            return path;
        return TESS_LOCAL_DAEMON_EXECUTABLE;
    }

    fs::path source_;
    fs::path work_;
    fs::path home_;
    test::MemorySettings serviceSettings_;
    test::MemorySettings engineSettings_;
    std::unique_ptr<RenterdService> service_;
    std::unique_ptr<test::LocalDaemonProcess> daemon_;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> freeze_;
    TessellariumMaintenanceCoordinator coordinator_;
    std::unique_ptr<BackupEngineController> engine_;
    std::unique_ptr<TessellariumRestoreBrowserBackupSide> restore_;
    std::unique_ptr<MemoryTrace> trace_;
    Subscription traced_;
    test::MemorySettings warpSettings_;
    fileprovider::InProcessManager domainManager_;
    std::unique_ptr<fileprovider::MountedManager> mounted_;
    std::unique_ptr<TessellariumWarpController> warp_;
    Subscription waiting_;
    std::optional<std::chrono::system_clock::time_point> waitingSince_;
    std::chrono::nanoseconds waitingTime_{0};
};

// One composition over a daemon of its own in `work`: a full backup (phase `fullPhase`), then, unless
// `fullOnly`, the unchanged backup and the restores.
int runPhases(const fs::path& source, const fs::path& work, std::uint64_t treeBytes,
              const std::string& fullPhase, std::optional<std::chrono::nanoseconds> packageSelectionPause,
              bool fullOnly)
{
    Bench bench(source, work, packageSelectionPause);

    PhaseMeasurement full(fullPhase, bench.daemonProcess());
    const auto published = bench.backUp(fullPhase.c_str());
    if (!published)
        throw std::runtime_error(fullPhase + ": the first pass found nothing to back up.");
    full.finish(treeBytes);
    // A publication is complete only with its recovery checkpoint stored and its anchor broadcast.
    const auto anchor = bench.recoveryAnchorStatus();
    std::cerr << fullPhase << ": recovery anchor " << anchor << std::endl;
    if (anchor != "broadcasted" && anchor != "confirmed")
        throw std::runtime_error(fullPhase + ": the snapshot's recovery anchor is " + anchor + ".");
    if (fullOnly)
        return 0;

    bench.traceLabel("unchanged-backup");
    PhaseMeasurement unchanged("unchanged-backup", bench.daemonProcess());
    const auto again = bench.backUp("unchanged-backup");
    unchanged.finish(treeBytes);
    if (again)
        throw std::runtime_error("unchanged-backup: the unchanged tree published another snapshot, " + *again + ".");

    const fs::path destination = work / "restore";
    if (const char* hold = std::getenv("TESS_BENCHMARK_HOLD_BEFORE_RESTORE"); hold && *hold) {
        std::cerr << "restore: holding until " << hold << " exists (process " << ::getpid() << ")" << std::endl;
        while (!fs::exists(hold))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bench.traceLabel("restore");
    PhaseMeasurement restoring("restore", bench.daemonProcess());
    bench.restoreNewest(*published, destination);
    // The comparison is not part of the restore's figures.
    restoring.stop();
    const auto restoredAt = tess::now();
    std::uint64_t compared = 0;
    const auto mismatches = compareRestoredTree(source, destination / source.relative_path(), compared);
    const std::chrono::duration<double> comparison = tess::now() - restoredAt;
    std::cerr << "restore: compared " << compared << " bytes in " << comparison.count() << " s" << std::endl;
    restoring.finish(compared);
    if (mismatches > 0) {
        std::cerr << "restore: " << mismatches << " restored item(s) differ from the source." << std::endl;
        return 2;
    }
    if (compared != treeBytes) {
        std::cerr << "restore: compared " << compared << " bytes, the tree holds " << treeBytes << "." << std::endl;
        return 2;
    }
    // TESS_BENCHMARK_RESTORES=N restores the same snapshot N times in all (restore-2, ...), each into a
    // folder of its own, compared and removed: a restore's figures move with the load, and one backup is
    // minutes.
    const char* restores = std::getenv("TESS_BENCHMARK_RESTORES");
    const int count = restores != nullptr ? std::atoi(restores) : 1;
    for (int again = 2; again <= count; ++again) {
        const std::string phase = "restore-" + std::to_string(again);
        const fs::path into = work / phase;
        PhaseMeasurement repeated(phase, bench.daemonProcess());
        bench.restoreNewest(*published, into);
        repeated.stop();
        std::uint64_t repeatedBytes = 0;
        const auto differing = compareRestoredTree(source, into / source.relative_path(), repeatedBytes);
        repeated.finish(repeatedBytes);
        if (differing > 0 || repeatedBytes != treeBytes) {
            std::cerr << phase << ": " << differing << " restored item(s) differ from the source."
                      << std::endl;
            return 2;
        }
        fs::remove_all(into);
    }
    if (const char* changed = std::getenv("TESS_BENCHMARK_CHANGED_BACKUP");
        changed && std::string_view(changed) == "1") {
        // Larger than the upload gate (two slabs), so that the change is published at once.
        const fs::path added = source / "changed-backup-added.bin";
        constexpr std::size_t addedBytes = 96u << 20;
        {
            // Written a piece at a time: a buffer of the whole file, alive through the backup below, would
            // count in the phase's peak as if the program held it.
            std::ofstream out(added, std::ios::binary | std::ios::trunc);
            std::mt19937_64 random(86);
            std::string piece(1u << 20, '\0');
            for (std::size_t written = 0; written < addedBytes; written += piece.size()) {
                for (std::size_t at = 0; at + 8 <= piece.size(); at += 8) {
                    const std::uint64_t word = random();
                    std::memcpy(piece.data() + at, &word, 8);
                }
                out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            }
            if (!out.flush())
                throw std::runtime_error("changed-backup: the added file could not be written.");
        }
        bench.traceLabel("changed-backup");
        PhaseMeasurement changing("changed-backup", bench.daemonProcess());
        std::optional<std::string> publishedOver;
        try {
            publishedOver = bench.backUp("changed-backup");
        } catch (...) {
            fs::remove(added);
            throw;
        }
        changing.finish(treeBytes + addedBytes);
        fs::remove(added);
        if (!publishedOver)
            throw std::runtime_error("changed-backup: the changed tree published no snapshot.");
    }
    return 0;
}

// `cp -a` of the tree into `into`, timed with the processor time of the copy.
void copyTree(const fs::path& source, const fs::path& into, const char* phase)
{
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const auto startedAt = std::chrono::steady_clock::now();
    const std::string command = "cp -a '" + source.string() + "' '" + into.string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error(std::string(phase) + ": cp -a failed.");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    if (phase) {
        nlohmann::ordered_json line;
        line["phase"] = phase;
        line["wallSeconds"] = wall;
        line["cpuSeconds"] = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                             seconds(before.ru_stime);
        std::cout << line.dump() << std::endl;
    }
}

// Zira beside the backup: the tree backed up in a daemon of its own (full-backup, with the bytes the
// backup bucket then stores); a copy of the tree warped from a fresh daemon's program (warp: the time
// outside the warp's specified pauses is wallSeconds - pauseSeconds, and uploadedBytes what the Zira
// bucket then stores); the marker folder restored in place (restore-in-place, every byte compared with the
// tree) beside `cp -a` of the same tree (cp-a).
int runWarp(const fs::path& source, const fs::path& work, std::uint64_t treeBytes)
{
    {
        Bench bench(source, work / "backup", std::nullopt);
        PhaseMeasurement full("full-backup", bench.daemonProcess());
        if (!bench.backUp("full-backup"))
            throw std::runtime_error("full-backup: the first pass found nothing to back up.");
        full.finish(treeBytes);
        std::cout << nlohmann::ordered_json{{"phase", "full-backup"},
                                            {"uploadedBytes",
                                             bench.storedBytes(RenterdObjectTransfer::kBackupBucket)}}
                         .dump()
                  << std::endl;
    }
    // The warped copy is made before any clock starts, outside the backup's folder.
    const fs::path tree = work / "warp-tree" / source.filename();
    fs::create_directories(tree.parent_path());
    copyTree(source, tree, nullptr);
    fs::create_directories(work / "warp" / "no-backup-source");
    Bench bench(work / "warp" / "no-backup-source", work / "warp", std::nullopt);
    bench.enableWarp();
    PhaseMeasurement warping("warp", bench.daemonProcess());
    bench.warpFolder(tree);
    warping.stop();
    const double waiting = bench.warpWaitingSeconds();
    warping.finish(treeBytes);
    std::cout << nlohmann::ordered_json{{"phase", "warp"},
                                        {"waitingSeconds", waiting},
                                        {"uploadedBytes",
                                         bench.storedBytes(RenterdObjectTransfer::kWarpBucket)}}
                     .dump()
              << std::endl;

    PhaseMeasurement restoring("restore-in-place", bench.daemonProcess());
    bench.restoreInPlace(tree);
    restoring.stop();
    std::uint64_t compared = 0;
    const auto mismatches = compareRestoredTree(source, tree, compared);
    restoring.finish(compared);
    copyTree(source, work / "cp-a", "cp-a");
    if (mismatches > 0 || compared != treeBytes) {
        std::cerr << "restore-in-place: " << mismatches << " item(s) differ; compared " << compared << " of "
                  << treeBytes << " bytes." << std::endl;
        return 2;
    }
    return 0;
}

// ---- On-demand files through the mounted domain ----

// A whole-number knob of the on-demand mode from the environment, or `fallback`.
std::int64_t onDemandSetting(const char* name, std::int64_t fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    const auto value = std::atoll(text);
    if (value <= 0)
        throw std::runtime_error(std::string(name) + " must be a positive number.");
    return value;
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void writeWhole(const fs::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        throw std::runtime_error("Could not write " + file.string() + ".");
}

// Bytes that do not compress, from a generator of its own seed.
std::string incompressibleBytes(std::size_t size, std::uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        const auto word = generator();
        std::memcpy(bytes.data() + at, &word, 8);
    }
    for (; at < size; ++at)
        bytes[at] = static_cast<char>(generator());
    return bytes;
}

// Opens `file` and reads it to its end; returns the bytes read.
std::uint64_t readToEnd(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Could not open " + file.string() + ": " + std::strerror(errno) + ".");
    static std::array<char, 1 << 20> buffer;
    std::uint64_t total = 0;
    for (;;) {
        const auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd);
            throw std::runtime_error("Could not read " + file.string() + ": " + reason + ".");
        }
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return total;
}

// The share of `file`'s pages in the page cache now, from 0 to 1 (mincore over a read-only map).
double cachedShare(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    struct stat status {};
    ::fstat(fd, &status);
    double share = 1;
    if (status.st_size > 0) {
        void* map = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            const long page = ::sysconf(_SC_PAGESIZE);
            std::vector<unsigned char> pages((static_cast<std::size_t>(status.st_size) + page - 1) / page);
            if (::mincore(map, static_cast<std::size_t>(status.st_size), pages.data()) == 0)
                share = static_cast<double>(std::count_if(pages.begin(), pages.end(),
                                                          [](unsigned char p) { return (p & 1) != 0; })) /
                        static_cast<double>(pages.size());
            ::munmap(map, static_cast<std::size_t>(status.st_size));
        }
    }
    ::close(fd);
    return share;
}

// Asks the kernel to drop `file`'s clean pages from the page cache (no privilege, no other file
// touched); returns the share still cached afterwards.
double dropCachedPages(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    return cachedShare(file);
}

// The same for every regular file below `folder` (the daemon's stored data and the program's state),
// without forcing their writes first: pages still being written stay. It stays on `folder`'s own file
// system: a mount below it (the domain's) is never entered, since opening its files would fetch them.
// Returns the bytes of the files.
std::uint64_t dropCachedPagesBelow(const fs::path& folder)
{
    struct stat top {};
    if (::lstat(folder.c_str(), &top) != 0)
        return 0;
    std::uint64_t bytes = 0;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0 || status.st_dev != top.st_dev) {
            it.disable_recursion_pending();
            continue;
        }
        if (!S_ISREG(status.st_mode))
            continue;
        if (const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
            bytes += it->file_size(ignored);
        }
    }
    return bytes;
}

struct Listing {
    std::int64_t items = 0;
    std::uint64_t bytes = 0;
};

// Every name of `folder` and its status (as `ls -l` takes it: the item itself, links not followed).
Listing listWithStatus(const fs::path& folder)
{
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr)
        throw std::runtime_error("Could not list " + folder.string() + ": " + std::strerror(errno) + ".");
    Listing listing;
    const int fd = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat status {};
        if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const std::string reason = std::strerror(errno);
            ::closedir(directory);
            throw std::runtime_error("Could not stat " + (folder / entry->d_name).string() + ": " + reason +
                                     ".");
        }
        ++listing.items;
        listing.bytes += static_cast<std::uint64_t>(status.st_size);
    }
    ::closedir(directory);
    return listing;
}

double secondsOf(const std::function<void()>& work)
{
    const auto startedAt = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
}

void printComparison(const std::string& phase, const std::vector<double>& runs, std::uint64_t bytes,
                     std::int64_t items, const std::string& peer, const std::vector<double>& peerRuns,
                     const nlohmann::ordered_json& notes = {})
{
    nlohmann::ordered_json line;
    line["phase"] = phase;
    line["wallSeconds"] = medianOf(runs);
    line["runs"] = runs;
    if (bytes > 0)
        line["bytes"] = bytes;
    if (items > 0)
        line["items"] = items;
    line["peer"] = peer;
    line["peerWallSeconds"] = medianOf(peerRuns);
    line["peerRuns"] = peerRuns;
    line["ratio"] = medianOf(runs) / medianOf(peerRuns);
    for (const auto& [key, value] : notes.items())
        line[key] = value;
    std::cout << line.dump() << std::endl;
}

// Warped files opened on demand through the mounted domain, beside the same files on the local disk.
// A folder of one large file of incompressible bytes (large.bin) and a subfolder of small files
// (items/) is made in WORK_DIR/local; a copy of it is warped from a fresh daemon's program and the
// domain is mounted by the extension's own process. Then:
//   on-demand-first-listing  the first listing with status of items/ through the mount, beside
//                            listings of the local folder (warm: only the kernel's own caches);
//   on-demand-listing        later listings through the mount (its caches warm), beside the same;
//   on-demand-first-open     the open and whole read of large.bin through the mount while the domain
//                            holds no copy (each run after the program's cache pass evicted the last)
//                            and the daemon's files are out of the page cache, beside reading the
//                            local file with its pages dropped from the page cache.
// Each line gives the median of its runs and their ratio (ours / the peer's).
int runOnDemand(const fs::path& work)
{
    if (!fs::exists("/dev/fuse")) {
        std::cerr << "tessellarium-backup-benchmark: /dev/fuse is missing: the on-demand file system "
                     "cannot be mounted here."
                  << std::endl;
        return 3;
    }
    const auto fileBytes =
        static_cast<std::size_t>(onDemandSetting("TESS_BENCHMARK_ON_DEMAND_BYTES", 100'000'000));
    const auto itemCount = onDemandSetting("TESS_BENCHMARK_ON_DEMAND_ITEMS", 10'000);
    const auto runs = onDemandSetting("TESS_BENCHMARK_ON_DEMAND_RUNS", 5);
    // A listing of a large warped folder may take minutes: its runs can be fewer than the opens'.
    const auto listingRuns = onDemandSetting("TESS_BENCHMARK_ON_DEMAND_LISTING_RUNS", runs);

    // The folder, on the disk before any clock starts.
    const fs::path local = work / "local" / "on-demand";
    fs::create_directories(local / "items");
    writeWhole(local / "large.bin", incompressibleBytes(fileBytes, 89));
    std::uint64_t itemBytes = 0;
    for (std::int64_t index = 0; index < itemCount; ++index) {
        char name[32];
        std::snprintf(name, sizeof name, "item-%05lld.txt", static_cast<long long>(index));
        const auto bytes = incompressibleBytes(1'000 + static_cast<std::size_t>(index % 97),
                                               1'000'000 + static_cast<std::uint64_t>(index));
        writeWhole(local / "items" / name, bytes);
        itemBytes += bytes.size();
    }
    const fs::path tree = work / "warp-tree" / "on-demand";
    fs::create_directories(tree.parent_path());
    copyTree(local, tree, nullptr);
    if (const int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }

    fs::create_directories(work / "warp" / "no-backup-source");
    Bench bench(work / "warp" / "no-backup-source", work / "warp", std::nullopt);
    const fs::path mountPoint = bench.home() / "CloudStorage" / "Tessellarium-Tessellarium";
    auto& manager = bench.enableMountedWarp(TESS_FILE_PROVIDER_EXECUTABLE, mountPoint);
    bench.shareDaemonConnectionWithTheExtension();
    const auto warpStarted = std::chrono::steady_clock::now();
    const auto manifest = test::runSync(bench.warp().warpFolder(tree));
    std::cerr << "on-demand: warped " << fileBytes + itemBytes << " bytes in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - warpStarted).count() << " s"
              << std::endl;
    bench.warp().ensureFileProviderDomainRegistered();
    const fs::path mounted = fileProviderDomainItemURL(tree.string(), mountPoint / "Warped Files");
    if (!test::driveEventLoopUntilWithin(
            [&] { return manager.isMounted() && fs::exists(mounted / "large.bin"); },
            std::chrono::minutes(2)))
        throw std::runtime_error("The on-demand domain was never mounted at " + mountPoint.string() + ".");

    // Listings: the first through the mount once, then `runs` more; the local folder `runs` times.
    const auto expectListing = [&](const Listing& listing, const char* where) {
        if (listing.items != itemCount || listing.bytes != itemBytes)
            throw std::runtime_error(std::string(where) + " listed " + std::to_string(listing.items) +
                                     " items of " + std::to_string(listing.bytes) +
                                     " bytes, the folder holds " + std::to_string(itemCount) + " of " +
                                     std::to_string(itemBytes) + ".");
    };
    Listing listing;
    const double firstListing = secondsOf([&] { listing = listWithStatus(mounted / "items"); });
    expectListing(listing, "the mount");
    std::vector<double> mountListings;
    std::vector<double> localListings;
    std::cerr << "on-demand: first listing through the mount " << firstListing << " s" << std::endl;
    for (std::int64_t run = 0; run < listingRuns; ++run) {
        localListings.push_back(secondsOf([&] { listing = listWithStatus(local / "items"); }));
        expectListing(listing, "the local folder");
        mountListings.push_back(secondsOf([&] { listing = listWithStatus(mounted / "items"); }));
        std::cerr << "on-demand: listing " << run + 1 << " through the mount " << mountListings.back()
                  << " s, on the local disk " << localListings.back() << " s" << std::endl;
        expectListing(listing, "the mount");
    }
    printComparison("on-demand-first-listing", {firstListing}, 0, itemCount, "local-listing", localListings,
                    {{"peerCache", "warm"}});
    printComparison("on-demand-listing", mountListings, 0, itemCount, "local-listing", localListings,
                    {{"peerCache", "warm"}});

    // First opens: each while the domain holds no copy of the file.
    std::vector<double> opens;
    std::vector<double> localReads;
    double mostCachedAfterDrop = 0;
    const fs::path file = mounted / "large.bin";
    for (std::int64_t run = 0; run < runs; ++run) {
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0 || status.st_blocks != 0)
            throw std::runtime_error("on-demand-first-open: the mount already holds a copy of large.bin.");
        // The daemon reads the stored bytes from the device, as at a first open after they were
        // written; the local file is read the same way below.
        dropCachedPagesBelow(work / "warp");
        std::uint64_t read = 0;
        opens.push_back(secondsOf([&] { read = readToEnd(file); }));
        std::cerr << "on-demand: first open " << run + 1 << " through the mount " << opens.back() << " s"
                  << std::endl;
        std::uint64_t compared = 0;
        if (read != fileBytes || !sameFileBytes(local / "large.bin", file, compared) || compared != fileBytes)
            throw std::runtime_error(
                "on-demand-first-open: the bytes read through the mount differ from the file.");

        mostCachedAfterDrop = std::max(mostCachedAfterDrop, dropCachedPages(local / "large.bin"));
        localReads.push_back(secondsOf([&] { read = readToEnd(local / "large.bin"); }));
        if (read != fileBytes)
            throw std::runtime_error("on-demand-first-open: the local file read short.");

        // The program's cache pass evicts the copy (any age is due), once the open's display ended and
        // the extension's record of the copy is dated before now.
        if (!test::driveEventLoopUntilWithin(
                [&] {
                    const auto state = readMaterializationState(bench.warpRoot());
                    if (state && state->isActive)
                        return false;
                    // The journal may be between its writer's steps: read it again on the next turn.
                    std::vector<TessellariumWarpSharedCachedItemRecord> records;
                    try {
                        records = loadWarpCachedItemRecords(bench.warpRoot());
                    } catch (const std::exception&) {
                        return false;
                    }
                    for (const auto& record : records)
                        if (record.relativePath == (tree / "large.bin").string() &&
                            record.cachedAt < tess::now())
                            return true;
                    return false;
                },
                std::chrono::minutes(2)))
            throw std::runtime_error(
                "on-demand-first-open: the open never ended or left no record of its copy.");
        const auto report = test::runSync(bench.warp().maintainMaterializedCache(
            0, manifest.warpID, (tree / "large.bin").string(), false, 0));
        if (report.evictedCleanCount != 1) {
            std::string reasons;
            for (const auto& reason : report.failureDescriptions)
                reasons += " " + reason;
            throw std::runtime_error("on-demand-first-open: the cache pass evicted " +
                                     std::to_string(report.evictedCleanCount) + " copies." + reasons);
        }
    }
    printComparison("on-demand-first-open", opens, fileBytes, 0, "local-read", localReads,
                    {{"daemonCache", "dropped"},
                     {"peerCache", mostCachedAfterDrop < 0.01 ? "dropped" : "partly warm"},
                     {"peerCachedShareAfterDrop", mostCachedAfterDrop}});
    return 0;
}

enum class Pauses { kept, alsoWithout, onlyWithout };

int run(const fs::path& source, const fs::path& work, Pauses pauses)
{
    const std::uint64_t treeBytes = treeFileBytes(source);
    if (pauses == Pauses::onlyWithout)
        return runPhases(source, work, treeBytes, "full-no-pauses", std::chrono::nanoseconds(0), false);
    if (const int status = runPhases(source, work, treeBytes, "full-backup", std::nullopt, false);
        status != 0)
        return status;
    if (pauses == Pauses::kept)
        return 0;
    // The same tree into a fresh daemon, with the pauses between packages at 0.
    return runPhases(source, work / "no-pauses", treeBytes, "full-no-pauses", std::chrono::nanoseconds(0),
                     true);
}

} // namespace

int main(int argc, char** argv)
{
    // The allocator's choices of the program's entry point, so that the memory measured is the program's.
    configureProcessAllocator(argv);
    // The daemon service's sessions deliver their callbacks on the main thread's Qt event loop.
    QCoreApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "--on-demand") == 0) {
        try {
            fs::create_directories(argv[2]);
            const fs::path work = fs::canonical(argv[2]);
            if (!fs::is_empty(work))
                throw std::runtime_error(
                    "WORK_DIR must be empty: the folder, the daemon and the program's state go there.");
            return runOnDemand(work);
        } catch (const std::exception& error) {
            std::cerr << "tessellarium-backup-benchmark: " << error.what() << std::endl;
            return 1;
        }
    }
    Pauses pauses = Pauses::kept;
    int first = 1;
    const bool warps = argc == 4 && std::strcmp(argv[1], "--warp") == 0;
    if (argc == 4 && std::strcmp(argv[1], "--without-pauses") == 0)
        pauses = Pauses::alsoWithout;
    else if (argc == 4 && std::strcmp(argv[1], "--only-without-pauses") == 0)
        pauses = Pauses::onlyWithout;
    if (argc == 4 && (pauses != Pauses::kept || warps))
        first = 2;
    if (argc - first != 2) {
        std::cerr << "usage: tessellarium-backup-benchmark [--without-pauses | --only-without-pauses | "
                     "--warp] SOURCE_DIR "
                     "WORK_DIR\n       tessellarium-backup-benchmark --on-demand WORK_DIR"
                  << std::endl;
        return 64;
    }
    try {
        const fs::path source = fs::canonical(argv[first]);
        if (!fs::is_directory(source))
            throw std::runtime_error("SOURCE_DIR is not a folder.");
        fs::create_directories(argv[first + 1]);
        const fs::path work = fs::canonical(argv[first + 1]);
        if (!fs::is_empty(work))
            throw std::runtime_error("WORK_DIR must be empty: the daemon, the program's state and the restore go there.");
        const auto relative = work.lexically_relative(source);
        if (!relative.empty() && *relative.begin() != "..")
            throw std::runtime_error("WORK_DIR must not be inside SOURCE_DIR.");
        if (warps)
            return runWarp(source, work, treeFileBytes(source));
        return run(source, work, pauses);
    } catch (const std::exception& error) {
        std::cerr << "tessellarium-backup-benchmark: " << error.what() << std::endl;
        return 1;
    }
}
