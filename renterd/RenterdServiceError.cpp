#include "renterd/RenterdServiceError.h"

namespace tess {

RenterdServiceError RenterdServiceError::withInteger(Kind kind, std::int64_t value)
{
    RenterdServiceError error(kind);
    error.integer_ = value;
    error.render();
    return error;
}

RenterdServiceError RenterdServiceError::invalidURL(std::string route)
{
    return withText(Kind::invalidURL, std::move(route));
}

RenterdServiceError RenterdServiceError::recoveryAnchorWalletEvidenceIncomplete(std::int64_t expected,
                                                                                std::int64_t found)
{
    RenterdServiceError error(Kind::recoveryAnchorWalletEvidenceIncomplete);
    error.expected_ = expected;
    error.integer_ = found;
    error.render();
    return error;
}

RenterdServiceError RenterdServiceError::httpStatus(std::int64_t statusCode,
                                                    std::optional<std::string> responseText)
{
    RenterdServiceError error(Kind::httpStatus);
    error.integer_ = statusCode;
    error.responseText_ = std::move(responseText);
    error.render();
    return error;
}

RenterdServiceError RenterdServiceError::multipartStageFailed(std::string stage, std::string detail)
{
    RenterdServiceError error(Kind::multipartStageFailed);
    error.first_ = std::move(stage);
    error.second_ = std::move(detail);
    error.render();
    return error;
}

RenterdServiceError RenterdServiceError::terminationSignalFailed(std::int32_t processIdentifier)
{
    return withInteger(Kind::terminationSignalFailed, processIdentifier);
}

RenterdServiceError RenterdServiceError::consensusMaintenanceHelperInterrupted(std::int32_t signal)
{
    return withInteger(Kind::consensusMaintenanceHelperInterrupted, signal);
}

RenterdServiceError
RenterdServiceError::completedPackedSlabsDidNotReachNetwork(std::int64_t completedSlabBuffers)
{
    return withInteger(Kind::completedPackedSlabsDidNotReachNetwork, completedSlabBuffers);
}

RenterdServiceError RenterdServiceError::uploadPackingStateDidNotApply(bool expectedEnabled)
{
    RenterdServiceError error(Kind::uploadPackingStateDidNotApply);
    error.flag_ = expectedEnabled;
    error.render();
    return error;
}

RenterdServiceError RenterdServiceError::keychainFailure(std::int32_t status)
{
    return withInteger(Kind::keychainFailure, status);
}

RenterdServiceError RenterdServiceError::withText(Kind kind, std::string text)
{
    RenterdServiceError error(kind);
    error.first_ = std::move(text);
    error.render();
    return error;
}

RenterdServiceError RenterdServiceError::plain(Kind kind)
{
    RenterdServiceError error(kind);
    error.render();
    return error;
}

void RenterdServiceError::render()
{
    const auto n = std::to_string(integer_);
    switch (kind_) {
    case Kind::invalidURL:
        sentence_ = "Tessellarium built an invalid renterd API URL for " + first_ + ".";
        break;
    case Kind::recoveryAnchorWalletEvidenceIncomplete:
        sentence_ = "Ziz3 Oreve confirmed " + n + " of " + std::to_string(expected_) +
                    " required recovery checkpoint records. Cleanup remains safely blocked.";
        break;
    case Kind::httpStatus:
        if (responseText_ && !asciiTrimmed(*responseText_).empty())
            sentence_ = "renterd returned HTTP status " + n + ": " + *responseText_;
        else
            sentence_ = "renterd returned HTTP status " + n + ".";
        break;
    case Kind::multipartStageFailed:
        sentence_ = first_ + ": " + second_;
        break;
    case Kind::seedGenerationFailed:
        sentence_ = first_.empty() ? "renterd failed to generate a wallet seed." : first_;
        break;
    case Kind::terminationSignalFailed:
        sentence_ = "Tessellarium could not stop renterd process " + n + ".";
        break;
    case Kind::databaseMaintenanceFailed:
    case Kind::persistedStateUnreadable:
    case Kind::storageCleanupFixtureFailed:
        sentence_ = first_;
        break;
    case Kind::consensusMaintenanceHelperInterrupted:
        sentence_ = "Ziz3 Oreve consensus maintenance helper was interrupted by signal " + n + ".";
        break;
    case Kind::completedPackedSlabsDidNotReachNetwork:
        sentence_ =
            "renterd still has " + n +
            " completed packed slab buffer(s) waiting locally. Tessellarium could not flush those full "
            "slabs to the storage network yet.";
        break;
    case Kind::bufferedBackupDataDidNotReachNetwork:
        sentence_ =
            "renterd still has " + first_ +
            " buffered locally in packed slab buffers. Tessellarium will not commit a backup until renterd "
            "confirms the data reached the storage network.";
        break;
    case Kind::requiredObjectPromotionFailed:
        sentence_ = "Tessellarium could not safely move required staged data to Ziz3 Oreve: " + first_;
        break;
    case Kind::warpDataDidNotReachNetwork:
        sentence_ = "Ziz3 Oreve did not report the warped files as fully stored yet: " + first_;
        break;
    case Kind::uploadPackingStateDidNotApply:
        sentence_ =
            flag_ ? "renterd did not report upload packing as enabled after Tessellarium restored the "
                    "normal packed-upload mode."
                  : "renterd did not report upload packing as disabled after Tessellarium updated renterd "
                    "upload settings.";
        break;
    case Kind::unreadableLegacyKeychainSecret:
        sentence_ = "Tessellarium could not read the old keychain value for " + first_ + ".";
        break;
    case Kind::keychainFailure:
        sentence_ = "The macOS keychain returned error " + n + ".";
        break;
    case Kind::accountManagementFailed: {
        auto trimmed = asciiTrimmed(first_);
        sentence_ = trimmed.empty() ? "Tessellarium account management is unavailable." : trimmed;
        break;
    }
    case Kind::missingBundledBinary:
        sentence_ = "The bundled renterd binary is missing from the app resources.";
        break;
    case Kind::missingApplicationSupportDirectory:
        sentence_ = "Tessellarium could not resolve the Application Support directory.";
        break;
    case Kind::invalidResponse:
        sentence_ = "renterd returned an invalid API response.";
        break;
    case Kind::recoveryAnchorWalletHistoryChanged:
        sentence_ =
            "Ziz3 Oreve wallet history changed during the recovery check. Cleanup remains safely blocked "
            "until the next automatic retry.";
        break;
    case Kind::newSeedGenerationRequiresExplicitSetup:
        sentence_ = "Choose New Account before Tessellarium creates a new account.";
        break;
    case Kind::runningProcessNotFound:
        sentence_ =
            "Tessellarium could not find the running renterd process for the current launch configuration.";
        break;
    case Kind::applicationTerminationInProgress:
        sentence_ = "Tessellarium is terminating and renterd network work has been stopped.";
        break;
    case Kind::savedSetupRestoreCancelled:
        sentence_ = "Saved setup preparation was cancelled. The current setup remains active.";
        break;
    case Kind::foregroundUploadAccountsNotReady:
        sentence_ = "Ziz3 Oreve upload accounts did not become ready before Tessellarium's foreground upload "
                    "deadline.";
        break;
    }
}

TessellariumAccountTransientServiceError::TessellariumAccountTransientServiceError(
    std::int64_t statusCode, std::optional<std::string> responseText)
    : statusCode_(statusCode), responseText_(std::move(responseText)),
      sentence_("The Tessellarium account service is temporarily unavailable (HTTP " +
                std::to_string(statusCode_) + ").")
{
}

const char* TessellariumAccountTelemetrySynchronizationError::what() const noexcept
{
    return "The signed account state did not include the recovered wallet's current confirmed balance.";
}

} // namespace tess
