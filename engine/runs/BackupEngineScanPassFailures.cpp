/*
 * Turns the exception that ended a step of a scan pass into the one the pass leaves with.
 * scanPassStageError just maps the error, while scanPassUploadFailure also stops the run's
 * presentation and records the failure through the callbacks it is given. Both test for
 * cancellation before they treat an error as a failure, and that order keeps a stopped run from
 * being reported as a failed one.
 */
#include "engine/runs/BackupEngineScanPassFailures.h"

#include "core/BackupEngineError.h"
#include "core/runtime/Cancellation.h"
#include "engine/publication/RenterdUploadErrorClassification.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/internet/TessellariumInternetUsageService.h"

namespace tess {

std::exception_ptr scanPassStageError(std::exception_ptr error, const std::string& stageTitle,
                                      bool passesFileChangedDuringBackup)
{
    // A stopping program or a cancelled pass is not a failed stage: the daemon service's refusal while
    // the program quits and a cancelled request stay what they are, so that the run is taken for
    // stopped, not for a failure that the next start would still show.
    if (isCancellationLikeError(error))
        return error;
    // This text stays for an exception that matches neither typed handler, because the last
    // handler is empty.
    std::string description = "An unknown error occurred.";
    try {
        // Rethrowing gives access to the type behind the pointer, so error must not be null.
        // Handlers are tried in order: the engine's own type has to stay ahead of the general
        // ones.
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        if (engineError.kind() == BackupEngineError::Kind::sourceScanStopped)
            return error;
        if (passesFileChangedDuringBackup &&
            engineError.kind() == BackupEngineError::Kind::fileChangedDuringBackup)
            return error;
        description = engineError.sentence();
    } catch (const std::exception& failure) {
        description = failure.what();
    } catch (...) {
    }
    return std::make_exception_ptr(BackupEngineError::stageFailed(stageTitle, description));
}

namespace {

// Empty text counts as blank too: "" and " \n" give true, " a" gives false.
bool isBlankScanPassText(const std::string& text)
{
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

} // namespace

std::exception_ptr scanPassUploadFailure(const BackupEngineScanPassUploadFailureNeeds& needs,
                                         std::exception_ptr error,
                                         const std::optional<std::string>& firstPackagePath)
{
    const auto environment = needs.runsEnvironment();
    if (isCancellationLikeError(error)) {
        const auto internet = environment->internetUsageState();
        if (internet.blocksAutomaticTransfers()) {
            try {
                // Called for the exception it throws: that refusal replaces the cancellation.
                // Neither callback runs on this path.
                ensureAutomaticTransfersAllowed(internet, "Backup");
            } catch (...) {
                return std::current_exception();
            }
            return error;
        }
    }
    // Tells a real CancellationError from an error that merely resembles one. The second kind
    // counts as a cancellation just while the program is stopping; otherwise it goes on below as
    // an upload failure.
    bool isTaskCancellation = false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        isTaskCancellation = true;
    } catch (...) {
    }
    // A transfer cut off because the program is stopping is not the upload's failure.
    const bool isStopping =
        needs.isPreparingForTermination() || environment->didRenterdPrepareForApplicationTermination();
    if (isTaskCancellation || (isStopping && isCancellationLikeError(error)))
        return std::make_exception_ptr(CancellationError());

    bool isEngineError = false;
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& engineError) {
        isEngineError = true;
        if (engineError.kind() == BackupEngineError::Kind::fileChangedDuringBackup) {
            needs.stopRunPresentation(
                "A protected file changed during the scan. Tessellarium will scan again automatically.");
            return error;
        }
        // A stage failure that already has a title and text is shown as it is. With blank text it
        // falls through, so that the message built below is shown instead.
        if (engineError.isTitledStageFailure() && !isBlankScanPassText(engineError.message())) {
            needs.stopRunPresentation(engineError.message());
            needs.recordOperationFailure(engineError.message(), true);
            return error;
        }
    } catch (...) {
    }
    const auto message = payloadUploadFailureMessage(firstPackagePath, error);
    needs.stopRunPresentation(message);
    needs.recordOperationFailure(message, true);
    // An engine error keeps its kind for the caller; wrapping it here would hide that behind
    // stageFailed.
    if (isEngineError)
        return error;
    return std::make_exception_ptr(BackupEngineError::stageFailed("FIFO payload upload", message));
}

} // namespace tess
