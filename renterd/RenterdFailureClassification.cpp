/*
 * Answers questions about a failure held in an exception_ptr: whether it is a cancellation,
 * whether it may pass on a retry, and what text describes it. An exception_ptr cannot be inspected
 * directly, so the helpers rethrow it and copy out the type they look for. The text functions
 * build on the cancellation test, and the price test builds on the text. A null pointer is a valid
 * argument and yields false, an empty string or nullopt.
 */
#include "renterd/RenterdFailureClassification.h"

#include "core/runtime/Cancellation.h"
#include "platform/HttpSession.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace tess {

namespace {

// Matched in this order against the lower-cased text of a status 500; any one suffices.
constexpr std::array<std::string_view, 15> kTransientDaemonPhrases = {
    "database is closed",
    "database is locked",
    "upload manager is shutting down",
    "manager is shutting down",
    "account requires resync",
    "requires sync",
    "not enough funds (5)",
    "file contract revision parent has invalid merkle proof",
    "failed to broadcast contract revision",
    "prices expired",
    "prices are invalid",
    "failed to upload packed slab",
    "couldn't upload packed slab",
    "failed to upload object",
    "couldn't upload object",
};

// Works byte by byte. The unsigned char parameter matters because std::tolower is undefined for
// the negative values a plain char can hold.
std::string lowercased(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Rethrows the error and catches it as E, so a class derived from E matches too, copied down to
// its E part. The returned pointer aims into holder and is valid while the caller keeps holder
// alive. Null means no error or another type.
template <class E> const E* as(const std::exception_ptr& error, std::unique_ptr<E>& holder)
{
    if (!error)
        return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        holder = std::make_unique<E>(e);
        return holder.get();
    } catch (...) {
        return nullptr;
    }
}

std::optional<RenterdServiceError> serviceError(const std::exception_ptr& error)
{
    std::unique_ptr<RenterdServiceError> holder;
    if (const auto* e = as(error, holder))
        return *e;
    return std::nullopt;
}

std::optional<http::URLErrorCode> urlErrorCode(const std::exception_ptr& error)
{
    std::unique_ptr<http::URLError> holder;
    if (const auto* e = as(error, holder))
        return e->code();
    return std::nullopt;
}

bool isCancellationError(const std::exception_ptr& error)
{
    std::unique_ptr<CancellationError> holder;
    return as(error, holder) != nullptr;
}

// Gives what() unchanged, possibly blank. A thrown value outside std::exception has no message and
// gives an empty string.
std::string localizedDescription(const std::exception_ptr& error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

// Supplies the part after the dot in defaultErrorRendering. The switch has no default, so a
// compiler that checks enum switches can point out a kind added without a name.
const char* serviceErrorKindName(RenterdServiceError::Kind kind)
{
    using K = RenterdServiceError::Kind;
    switch (kind) {
    case K::invalidURL:
        return "invalidURL";
    case K::recoveryAnchorWalletEvidenceIncomplete:
        return "recoveryAnchorWalletEvidenceIncomplete";
    case K::httpStatus:
        return "httpStatus";
    case K::multipartStageFailed:
        return "multipartStageFailed";
    case K::seedGenerationFailed:
        return "seedGenerationFailed";
    case K::terminationSignalFailed:
        return "terminationSignalFailed";
    case K::databaseMaintenanceFailed:
        return "databaseMaintenanceFailed";
    case K::consensusMaintenanceHelperInterrupted:
        return "consensusMaintenanceHelperInterrupted";
    case K::completedPackedSlabsDidNotReachNetwork:
        return "completedPackedSlabsDidNotReachNetwork";
    case K::bufferedBackupDataDidNotReachNetwork:
        return "bufferedBackupDataDidNotReachNetwork";
    case K::requiredObjectPromotionFailed:
        return "requiredObjectPromotionFailed";
    case K::warpDataDidNotReachNetwork:
        return "warpDataDidNotReachNetwork";
    case K::uploadPackingStateDidNotApply:
        return "uploadPackingStateDidNotApply";
    case K::unreadableLegacyKeychainSecret:
        return "unreadableLegacyKeychainSecret";
    case K::keychainFailure:
        return "keychainFailure";
    case K::accountManagementFailed:
        return "accountManagementFailed";
    case K::persistedStateUnreadable:
        return "persistedStateUnreadable";
    case K::storageCleanupFixtureFailed:
        return "storageCleanupFixtureFailed";
    case K::missingBundledBinary:
        return "missingBundledBinary";
    case K::missingApplicationSupportDirectory:
        return "missingApplicationSupportDirectory";
    case K::invalidResponse:
        return "invalidResponse";
    case K::recoveryAnchorWalletHistoryChanged:
        return "recoveryAnchorWalletHistoryChanged";
    case K::newSeedGenerationRequiresExplicitSetup:
        return "newSeedGenerationRequiresExplicitSetup";
    case K::runningProcessNotFound:
        return "runningProcessNotFound";
    case K::applicationTerminationInProgress:
        return "applicationTerminationInProgress";
    case K::savedSetupRestoreCancelled:
        return "savedSetupRestoreCancelled";
    case K::foregroundUploadAccountsNotReady:
        return "foregroundUploadAccountsNotReady";
    }
    return "unknown";
}

// Turns a type_info name into readable text without the leading namespace: tess::CancellationError
// becomes CancellationError. A name that cannot be demangled is used as it is.
std::string demangled(const char* name)
{
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                std::free);
    std::string result = status == 0 && text ? std::string(text.get()) : std::string(name);
    if (result.rfind("tess::", 0) == 0)
        result.erase(0, 6);
    return result;
}

} // namespace

// A stop can surface in three forms: a CancellationError, a service error saying the application
// is terminating, or a URL error with the cancelled code.
bool isCancellationLikeError(const std::exception_ptr& error)
{
    if (isCancellationError(error))
        return true;
    if (const auto e = serviceError(error);
        e && e->is(RenterdServiceError::Kind::applicationTerminationInProgress))
        return true;
    return urlErrorCode(error) == http::URLErrorCode::cancelled;
}

// Names the error by type or code instead of by message, for example
// "RenterdServiceError.httpStatus". The two known types come first because the generic branch
// would give their class name and lose the kind or code.
std::string defaultErrorRendering(const std::exception_ptr& error)
{
    if (!error)
        return {};
    if (const auto e = serviceError(error))
        return std::string("RenterdServiceError.") + serviceErrorKindName(e->kind());
    if (const auto code = urlErrorCode(error))
        return "URLError(" + std::to_string(static_cast<int>(*code)) + ")";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangled(typeid(e).name());
    } catch (...) {
        // Reached for thrown values outside std::exception; a thrown int is rendered as "int".
        if (const auto* type = abi::__cxa_current_exception_type())
            return demangled(type->name());
        return {};
    }
}

// Nullopt means there is nothing to show: no error, a cancellation, or no usable text. A message
// that is blank after trimming gives way to the type rendering.
std::optional<std::string> errorDescriptionUnlessCancelled(const std::exception_ptr& error)
{
    if (!error || isCancellationLikeError(error))
        return std::nullopt;
    if (auto description = trimmedWhitespaceAndNewlines(localizedDescription(error)); !description.empty())
        return description;
    if (auto rendering = trimmedWhitespaceAndNewlines(defaultErrorRendering(error)); !rendering.empty())
        return rendering;
    return std::nullopt;
}

bool isTransientURLError(const std::exception_ptr& error)
{
    if (const auto e = serviceError(error); e && e->is(RenterdServiceError::Kind::httpStatus))
        return false;
    const auto code = urlErrorCode(error);
    if (!code)
        return false;
    using C = http::URLErrorCode;
    switch (*code) {
    case C::timedOut:
    case C::cannotFindHost:
    case C::cannotConnectToHost:
    case C::networkConnectionLost:
    case C::dnsLookupFailed:
    case C::resourceUnavailable:
    case C::notConnectedToInternet:
        return true;
    default:
        return false;
    }
}

// Lower-casing the text makes the search ignore case as long as the table stays lower case:
// "Prices Expired" matches "prices expired", but a phrase with a capital in the table could never
// match.
bool isTransientRenterdErrorText(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return false;
    const auto lower = lowercased(*text);
    return std::any_of(kTransientDaemonPhrases.begin(), kTransientDaemonPhrases.end(),
                       [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

// Tests connection failures first, then accounts not yet ready, then the HTTP status. Other error
// types are not transient.
bool isTransientRenterdFailure(const std::exception_ptr& error)
{
    if (isTransientURLError(error))
        return true;
    const auto e = serviceError(error);
    if (!e)
        return false;
    if (e->is(RenterdServiceError::Kind::foregroundUploadAccountsNotReady))
        return true;
    if (!e->is(RenterdServiceError::Kind::httpStatus))
        return false;
    switch (e->statusCode()) {
    case 502:
    case 503:
    case 504:
        return true;
    // A 500 alone says too little, so its response text must hold a known phrase; 502, 503 and 504
    // pass on the code alone.
    case 500:
        return isTransientRenterdErrorText(e->responseText());
    default:
        return false;
    }
}

// Looks at the text alone, so it can be true where isTransientRenterdFailure is false, as for a
// 400 whose description contains "prices expired".
bool isExpiredOrInvalidHostPriceError(const std::exception_ptr& error)
{
    // For a cancellation the first call gives nullopt and the raw what() is searched instead.
    const auto text =
        lowercased(errorDescriptionUnlessCancelled(error).value_or(localizedDescription(error)));
    return text.find("prices expired") != std::string::npos ||
           text.find("prices are invalid") != std::string::npos;
}

} // namespace tess
