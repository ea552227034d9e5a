#pragma once

#include "platform/base/AsciiText.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace tess {

// The error of the daemon service and of every component that acts on the daemon. what() is the one
// sentence callers log and show.
class RenterdServiceError : public std::exception {
public:
    enum class Kind {
        invalidURL,
        recoveryAnchorWalletEvidenceIncomplete,
        httpStatus,
        multipartStageFailed,
        seedGenerationFailed,
        terminationSignalFailed,
        databaseMaintenanceFailed,
        consensusMaintenanceHelperInterrupted,
        completedPackedSlabsDidNotReachNetwork,
        bufferedBackupDataDidNotReachNetwork,
        requiredObjectPromotionFailed,
        warpDataDidNotReachNetwork,
        uploadPackingStateDidNotApply,
        unreadableLegacyKeychainSecret,
        keychainFailure,
        accountManagementFailed,
        persistedStateUnreadable,
        storageCleanupFixtureFailed,
        missingBundledBinary,
        missingApplicationSupportDirectory,
        invalidResponse,
        recoveryAnchorWalletHistoryChanged,
        newSeedGenerationRequiresExplicitSetup,
        runningProcessNotFound,
        applicationTerminationInProgress,
        savedSetupRestoreCancelled,
        foregroundUploadAccountsNotReady,
    };

    static RenterdServiceError invalidURL(std::string route);
    static RenterdServiceError recoveryAnchorWalletEvidenceIncomplete(std::int64_t expected,
                                                                      std::int64_t found);
    static RenterdServiceError httpStatus(std::int64_t statusCode, std::optional<std::string> responseText);
    static RenterdServiceError multipartStageFailed(std::string stage, std::string detail);
    static RenterdServiceError terminationSignalFailed(std::int32_t processIdentifier);
    static RenterdServiceError consensusMaintenanceHelperInterrupted(std::int32_t signal);
    static RenterdServiceError completedPackedSlabsDidNotReachNetwork(std::int64_t completedSlabBuffers);
    static RenterdServiceError uploadPackingStateDidNotApply(bool expectedEnabled);
    static RenterdServiceError keychainFailure(std::int32_t status);
    // The cases that carry one text: seedGenerationFailed, databaseMaintenanceFailed,
    // bufferedBackupDataDidNotReachNetwork, requiredObjectPromotionFailed, warpDataDidNotReachNetwork,
    // unreadableLegacyKeychainSecret, accountManagementFailed, persistedStateUnreadable,
    // storageCleanupFixtureFailed.
    static RenterdServiceError withText(Kind kind, std::string text);
    // A database maintenance step that failed, in the step's own words.
    static RenterdServiceError databaseMaintenanceFailure(std::string text)
    {
        return withText(Kind::databaseMaintenanceFailed, std::move(text));
    }
    // The cases without a payload.
    static RenterdServiceError plain(Kind kind);

    Kind kind() const { return kind_; }
    const std::string& text() const { return first_; } // the route, stage or text of the case
    const std::string& detail() const { return second_; }
    std::int64_t statusCode() const { return integer_; }
    const std::optional<std::string>& responseText() const { return responseText_; }
    std::int64_t integer() const { return integer_; } // pid, signal, slab count, status
    std::int64_t expected() const { return expected_; }
    std::int64_t found() const { return integer_; }
    bool flag() const { return flag_; }

    bool is(Kind kind) const { return kind_ == kind; }
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    explicit RenterdServiceError(Kind kind) : kind_(kind) {}
    void render();
    // A case whose sentence carries one number.
    static RenterdServiceError withInteger(Kind kind, std::int64_t value);

    Kind kind_;
    std::string first_;
    std::string second_;
    std::int64_t integer_ = 0;
    std::int64_t expected_ = 0;
    bool flag_ = false;
    std::optional<std::string> responseText_;
    std::string sentence_;
};

// Errors of the account service whose texts live beside the daemon's.
class TessellariumAccountTransientServiceError : public std::exception {
public:
    enum class Kind { httpStatus };
    TessellariumAccountTransientServiceError(std::int64_t statusCode,
                                             std::optional<std::string> responseText);
    Kind kind() const { return Kind::httpStatus; }
    std::int64_t statusCode() const { return statusCode_; }
    const std::optional<std::string>& responseText() const { return responseText_; }
    const char* what() const noexcept override { return sentence_.c_str(); }

private:
    std::int64_t statusCode_;
    std::optional<std::string> responseText_;
    std::string sentence_;
};

class TessellariumAccountTelemetrySynchronizationError : public std::exception {
public:
    enum class Kind { serverWalletBalanceBehindAuthoritativeState };
    Kind kind() const { return Kind::serverWalletBalanceBehindAuthoritativeState; }
    const char* what() const noexcept override;
};

} // namespace tess
