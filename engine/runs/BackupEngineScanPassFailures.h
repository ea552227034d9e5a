#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tess {

class BackupEngineRunScheduling;
class BackupEngineRunsEnvironment;

// The error a failed stage of a scan pass leaves with: a stopped scan, a task cancellation and the
// errors listed as passing (a changed file, for the scan and its queue) go on unchanged; every other
// error becomes stageFailed with the stage's title and the error's description.
std::exception_ptr scanPassStageError(std::exception_ptr error, const std::string& stageTitle,
                                      bool passesFileChangedDuringBackup = false);

// The error a failed package upload leaves the pass with. A refusal of the internet usage policy is
// said as such; a cancellation (and any transfer cut off because the program is stopping) stays a
// cancellation and is recorded nowhere; a changed file stops the flow with the rescan text; every
// other failure stops the flow with its sentence, is recorded once as an automatic failure, and
// leaves as it came (an engine error) or as stageFailed "FIFO payload upload".
// What that classification needs of the engine.
struct BackupEngineScanPassUploadFailureNeeds {
    // The internet usage policy and whether the daemon is stopping with the program.
    std::function<std::shared_ptr<BackupEngineRunsEnvironment>()> runsEnvironment;
    // Whether the engine is stopping with the program.
    std::function<bool()> isPreparingForTermination;
    std::function<void(const std::string& message)> stopRunPresentation;
    std::function<void(const std::string& message, bool isAutomatic)> recordOperationFailure;
};
std::exception_ptr scanPassUploadFailure(const BackupEngineScanPassUploadFailureNeeds& needs,
                                         std::exception_ptr error,
                                         const std::optional<std::string>& firstPackagePath);

} // namespace tess
