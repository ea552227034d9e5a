#pragma once

#include "engine/controller/BackupEngineLiveState.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// A backup run as three stages (scan, package and hand to Ziz3 Oreve, finalize), built from the engine's
// and the daemon's published states. Pure: the clock is an argument.

enum class BackupEngineWorkflowStep { scanSources, packageFiles, finalizeSnapshot };
enum class BackupEngineWorkflowStageCondition { setupNeeded, active, completed, waiting, paused };
enum class BackupEngineWorkflowTintRole { secondary, info, warning, success, danger };

struct BackupEngineWorkflowFact {
    std::string label;
    std::string value;
    bool operator==(const BackupEngineWorkflowFact&) const = default;
};

struct BackupEngineWorkflowStagePresentation {
    BackupEngineWorkflowStep step = BackupEngineWorkflowStep::scanSources;
    std::string title;
    std::string state;
    BackupEngineWorkflowStageCondition condition = BackupEngineWorkflowStageCondition::waiting;
    std::string summary;
    bool isCurrent = false;
    BackupEngineWorkflowTintRole tintRole = BackupEngineWorkflowTintRole::secondary;
    std::optional<std::string> primaryProgressLabel;
    std::optional<double> primaryProgressFraction;
    std::optional<std::string> primaryProgressText;
    std::optional<std::string> secondaryProgressLabel;
    std::optional<double> secondaryProgressFraction;
    std::optional<std::string> secondaryProgressText;
    std::vector<BackupEngineWorkflowFact> facts;
    std::optional<std::string> attentionText;
    bool operator==(const BackupEngineWorkflowStagePresentation&) const = default;
};

struct BackupEngineWorkflowPresentation {
    BackupEngineWorkflowStep currentStep = BackupEngineWorkflowStep::scanSources;
    BackupEngineWorkflowStageCondition currentStageCondition = BackupEngineWorkflowStageCondition::waiting;
    std::string currentStageTitle;
    std::string currentStageState;
    std::string currentStageSummary;
    BackupEngineWorkflowTintRole currentStageTintRole = BackupEngineWorkflowTintRole::secondary;
    std::vector<BackupEngineWorkflowStagePresentation> stages;
    bool operator==(const BackupEngineWorkflowPresentation&) const = default;
};

// What the workflow reads: the engine's published record, whether a pending snapshot exists (the engine
// keeps that beside its record) and the daemon's record.
struct BackupEngineWorkflowInputs {
    const BackupEngineLiveState& engine;
    bool pendingSnapshotExists = false;
    const RenterdLiveState& daemon;
};

struct BackupEngineWorkflowProgress {
    double fraction = 0;
    std::string text;
    bool operator==(const BackupEngineWorkflowProgress&) const = default;
};

namespace workflow {

bool hasFinishedCurrentFlow(const BackupEngineLiveState& engine);
bool hasUnfinishedFlowWork(const BackupEngineWorkflowInputs& in);
bool isPackagingQueuedPayloads(const BackupEngineLiveState& engine);
bool hasActiveUploadFlow(const BackupEngineWorkflowInputs& in);
BackupEngineWorkflowStep workflowStep(const BackupEngineWorkflowInputs& in, bool hasAnySourceFolder);
std::string workflowBadge(const BackupEngineWorkflowInputs& in, std::size_t sourceFolderCount);
std::optional<BackupEngineWorkflowProgress> packageProgress(const BackupEngineLiveState& engine);
std::optional<BackupEngineWorkflowProgress> networkCommitProgress(const BackupEngineWorkflowInputs& in);
// How far the storage compaction has got; none while no compaction runs.
std::optional<double> compactionProgressFraction(const BackupEngineLiveState& engine);
std::optional<std::string> recentFlowSpeedText(const BackupEngineLiveState& engine,
                                               std::chrono::system_clock::time_point now);
std::optional<std::string> localTransferSpeedText(const BackupEngineLiveState& engine,
                                                  std::chrono::system_clock::time_point now);
std::string uploadPercentText(const BackupEngineLiveState& engine);

// Texts the stages share.
std::string percentText(std::optional<double> fraction);
std::string durationText(double seconds);
std::string countText(std::int64_t count, const std::string& noun);
std::string filesPartsBytesText(std::int64_t files, std::int64_t parts, std::uint64_t bytes,
                                const std::string& emptyText);
// File-style byte counts limited to megabytes and gigabytes.
std::string megabyteGigabyteByteCount(std::uint64_t bytes);
std::string dateText(std::optional<std::chrono::system_clock::time_point> date);

} // namespace workflow

BackupEngineWorkflowPresentation makeWorkflowPresentation(std::size_t sourceFolderCount,
                                                          const BackupEngineWorkflowInputs& in,
                                                          std::chrono::system_clock::time_point now);

// The newest moment the engine confirmed the folders protected: the last backup, or a later scan that
// found nothing to change.
std::optional<std::chrono::system_clock::time_point> latestProtectionConfirmation(const BackupEngineLiveState& engine);

} // namespace tess
