// The pending snapshot's saves over one scan pass of a large tree: every package uploads the next
// files and the journal is saved, as the scan pass does after each package. Two ways side by side in
// the same run: `whole` replaces the journal after every package (as each save did before package
// changes were recorded), `changes` is the program's save (a package appends what it changed). Per tree
// size (10,000, 30,000 and 100,000 files, packages of 500 files) the counters are the journal bytes
// written per package (journal replacements and appended changes) and the save time per file; a save
// whose cost follows the package keeps both flat across the sizes.
//
// TESS_JOURNAL_BENCHMARK_ROOT names the folder the journals are written in (default: the system's
// temporary folder).

#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tess;

constexpr std::size_t kFilesPerPackage = 500;

fs::path benchmarkFolder()
{
    const char* root = std::getenv("TESS_JOURNAL_BENCHMARK_ROOT");
    return fs::path(root ? root : fs::temp_directory_path().string()) / "tess-pending-journal-benchmark";
}

std::uintmax_t sizeOrZero(const fs::path& file)
{
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? 0 : size;
}

ino_t inodeOf(const fs::path& file)
{
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_ino : 0;
}

// A pass over `files` files, folders of a hundred, saved package by package.
void savePass(benchmark::State& bench, bool recordsChanges)
{
    const auto files = static_cast<std::size_t>(bench.range(0));
    const auto folder = benchmarkFolder();
    BackupEnginePendingSnapshotState header;
    header.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    header.firstPendingChangeAt = header.lastScanFinishedAt = header.capturedAt;
    header.sourceRoots = {"/home/user"};
    header.capturedRedundancySettings = {10, 30};
    std::vector<BackupEngineSnapshotEntry> entries;
    entries.reserve(files);
    for (std::size_t i = 0; i < files; ++i) {
        BackupEngineSnapshotEntry entry;
        entry.path = "/home/user/folder-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".txt";
        entry.size = 4096;
        entry.storedSize = 4096;
        entry.modificationTimeNanoseconds = 1'769'847'300'000'000'000 + static_cast<std::int64_t>(i);
        entry.posixPermissions = 0644;
        entry.contentChecksumSHA256 = std::string(64, 'c');
        entries.push_back(std::move(entry));
    }

    double bytesPerPackage = 0;
    double secondsPerFile = 0;
    double replacements = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (auto& entry : entries)
            entry.payloadKey.reset();
        std::set<std::string> keys;
        BackupEnginePendingSnapshot journal([&folder] { return folder / BackupEnginePendingSnapshot::kFileName; }, {});
        const auto file = folder / BackupEnginePendingSnapshot::kFileName;
        const auto changes = folder / BackupEnginePendingSnapshot::kChangesFileName;
        std::uintmax_t written = 0;
        std::size_t packages = 0;
        std::size_t replaced = 0;
        std::chrono::steady_clock::duration saving{};
        bench.ResumeTiming();
        for (std::size_t first = 0; first < files; first += kFilesPerPackage) {
            // The upload gives the package's files their payload keys.
            for (std::size_t i = first; i < std::min(files, first + kFilesPerPackage); ++i) {
                entries[i].payloadKey = "payload_" + std::to_string(1'000'000'000 + i);
                keys.insert(*entries[i].payloadKey);
            }
            header.lastScanFinishedAt += std::chrono::seconds(1);
            header.pendingPayloadKeys.assign(keys.begin(), keys.end());
            const auto journalBefore = inodeOf(file);
            const auto changesBefore = sizeOrZero(changes);
            const auto startedAt = std::chrono::steady_clock::now();
            const auto entryAt = [&entries](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; };
            if (recordsChanges) {
                journal.savePackage(header, files, entryAt);
            } else {
                journal.save(header, files, entryAt);
            }
            saving += std::chrono::steady_clock::now() - startedAt;
            ++packages;
            if (inodeOf(file) != journalBefore) {
                written += sizeOrZero(file);
                ++replaced;
            }
            const auto changesAfter = sizeOrZero(changes);
            if (changesAfter > changesBefore)
                written += changesAfter - changesBefore;
        }
        bytesPerPackage = static_cast<double>(written) / static_cast<double>(packages);
        replacements = static_cast<double>(replaced);
        secondsPerFile = std::chrono::duration<double>(saving).count() / static_cast<double>(files);
    }
    fs::remove_all(folder);
    bench.counters["files"] = static_cast<double>(files);
    bench.counters["packages"] = static_cast<double>((files + kFilesPerPackage - 1) / kFilesPerPackage);
    bench.counters["journalReplacements"] = replacements;
    bench.counters["journalBytesPerPackage"] = bytesPerPackage;
    bench.counters["saveMicrosecondsPerFile"] = secondsPerFile * 1e6;
}

void BM_PendingJournalWholeEachPackage(benchmark::State& bench)
{
    savePass(bench, false);
}

void BM_PendingJournalChanges(benchmark::State& bench)
{
    savePass(bench, true);
}

BENCHMARK(BM_PendingJournalWholeEachPackage)->Arg(10000)->Arg(30000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PendingJournalChanges)->Arg(10000)->Arg(30000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
