#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <string>

namespace tess {

class BackupEngineRunsEnvironment;
struct RenterdNetworkSpendDelta;
struct RenterdNetworkUsageAndSpendingSnapshot;

// "(contract setup 1.0000 SC, uploads 0.5000 SC)": the categories that changed, in coins; a fixed
// sentence between parentheses when none did.
std::string contractSpendDeltaText(const RenterdNetworkSpendDelta& delta);

// The daemon's usage and spending before paid work; none when it could not be read.
using BackupEngineStorageCostBaseline = std::shared_ptr<const RenterdNetworkUsageAndSpendingSnapshot>;

// The cost lines around one piece of paid work: the baseline taken before it, and the line written after
// it against that baseline. Empty: no line is written.
struct BackupEngineStorageCostLog {
    std::function<QCoro::Task<BackupEngineStorageCostBaseline>()> takeBaseline;
    std::function<QCoro::Task<void>(std::string label, BackupEngineStorageCostBaseline baseline, bool failed)> write;
    explicit operator bool() const { return takeBaseline && write; }
};

// Writes the "renterd Billing" line for the work named by the label: what it spent since the baseline
// against the daemon's figures now (with none, the figures alone as a baseline line), or that the
// daemon gave no figures.
QCoro::Task<void> logStorageCostSnapshot(std::shared_ptr<BackupEngineRunsEnvironment> environment,
                                         std::string label, BackupEngineStorageCostBaseline baseline,
                                         bool failed);

// The engine's own: the figures the runs environment installed at the time reads, and its "renterd
// Billing" lines.
BackupEngineStorageCostLog
engineStorageCostLog(std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment);

} // namespace tess
