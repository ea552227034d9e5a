/*
 * Sorts a caught error, passed around as an exception_ptr, by throwing it again and catching it by
 * type. The small helpers in the unnamed namespace pull out a service error, a URL error code or a
 * cancellation, and the public tests combine those answers into "cancelled", "passing" or
 * "lasting". Text for people comes from a chain: the error's own sentence first, then its type and
 * case. The price test searches that text, while the test of a status 500 searches the daemon's
 * reply. Nothing is kept between calls; the only shared data are constant tables.
 */
#include "renterd/client/RenterdFailureClassification.h"

#include "core/RawValueTable.h"
#include "core/runtime/Cancellation.h"
#include "platform/HttpSession.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdText.h"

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

// Returns a pointer into the caller's holder, so it is valid only as long as the holder lives. The
// copy is needed because the caught reference should not be used once its handler has ended. An
// error derived from E matches too, but only its E part is copied. Null is turned away first,
// since rethrowing a null exception_ptr is undefined.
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

// Returned by value because the holder, and the copy in it, ends with this call.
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

using ServiceErrorKind = RenterdServiceError::Kind;

// Each case of the service error as its name reads in a failure description.
constexpr RawValueEntry<ServiceErrorKind> kServiceErrorKindNames[] = {
    {ServiceErrorKind::invalidURL, "invalidURL"},
    {ServiceErrorKind::recoveryAnchorWalletEvidenceIncomplete, "recoveryAnchorWalletEvidenceIncomplete"},
    {ServiceErrorKind::httpStatus, "httpStatus"},
    {ServiceErrorKind::multipartStageFailed, "multipartStageFailed"},
    {ServiceErrorKind::seedGenerationFailed, "seedGenerationFailed"},
    {ServiceErrorKind::terminationSignalFailed, "terminationSignalFailed"},
    {ServiceErrorKind::databaseMaintenanceFailed, "databaseMaintenanceFailed"},
    {ServiceErrorKind::consensusMaintenanceHelperInterrupted, "consensusMaintenanceHelperInterrupted"},
    {ServiceErrorKind::completedPackedSlabsDidNotReachNetwork, "completedPackedSlabsDidNotReachNetwork"},
    {ServiceErrorKind::bufferedBackupDataDidNotReachNetwork, "bufferedBackupDataDidNotReachNetwork"},
    {ServiceErrorKind::requiredObjectPromotionFailed, "requiredObjectPromotionFailed"},
    {ServiceErrorKind::warpDataDidNotReachNetwork, "warpDataDidNotReachNetwork"},
    {ServiceErrorKind::uploadPackingStateDidNotApply, "uploadPackingStateDidNotApply"},
    {ServiceErrorKind::unreadableLegacyKeychainSecret, "unreadableLegacyKeychainSecret"},
    {ServiceErrorKind::keychainFailure, "keychainFailure"},
    {ServiceErrorKind::accountManagementFailed, "accountManagementFailed"},
    {ServiceErrorKind::persistedStateUnreadable, "persistedStateUnreadable"},
    {ServiceErrorKind::storageCleanupFixtureFailed, "storageCleanupFixtureFailed"},
    {ServiceErrorKind::missingBundledBinary, "missingBundledBinary"},
    {ServiceErrorKind::missingApplicationSupportDirectory, "missingApplicationSupportDirectory"},
    {ServiceErrorKind::invalidResponse, "invalidResponse"},
    {ServiceErrorKind::recoveryAnchorWalletHistoryChanged, "recoveryAnchorWalletHistoryChanged"},
    {ServiceErrorKind::newSeedGenerationRequiresExplicitSetup, "newSeedGenerationRequiresExplicitSetup"},
    {ServiceErrorKind::runningProcessNotFound, "runningProcessNotFound"},
    {ServiceErrorKind::applicationTerminationInProgress, "applicationTerminationInProgress"},
    {ServiceErrorKind::savedSetupRestoreCancelled, "savedSetupRestoreCancelled"},
    {ServiceErrorKind::foregroundUploadAccountsNotReady, "foregroundUploadAccountsNotReady"},
};

// A kind without a row in the table still gets a name, so its rendering reads
// "RenterdServiceError.unknown"; a new kind needs a row to be told apart in messages.
std::string_view serviceErrorKindName(ServiceErrorKind kind)
{
    const auto* entry = rawValueTableEntry(kServiceErrorKindNames, kind);
    return entry ? entry->raw : "unknown";
}

// The demangler allocates its text with malloc, hence std::free as the deleter. When it reports a
// failure the mangled name is used as it is. Only a leading "tess::" (6 characters) is cut, so a
// name nested in another namespace keeps its full path.
std::string demangled(const char* name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                std::free);
    std::string result = status == 0 && text ? std::string(text.get()) : std::string(name);
    if (result.rfind("tess::", 0) == 0)
        result.erase(0, 6);
    return result;
}

} // namespace

bool isCancellationLikeError(const std::exception_ptr& error)
{
    if (isCancellationError(error))
        return true;
    if (const auto e = serviceError(error);
        e && e->is(RenterdServiceError::Kind::applicationTerminationInProgress))
        return true;
    // An error that is no URL error gives an empty optional, which never equals a code, so the
    // answer is then false.
    return urlErrorCode(error) == http::URLErrorCode::cancelled;
}

std::string defaultErrorRendering(const std::exception_ptr& error)
{
    if (!error)
        return {};
    // The service and URL errors are tried before the general case below, which knows only the
    // type and would lose the kind or code.
    if (const auto e = serviceError(error))
        return "RenterdServiceError." + std::string(serviceErrorKindName(e->kind()));
    if (const auto code = urlErrorCode(error))
        return "URLError(" + std::to_string(static_cast<int>(*code)) + ")";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // typeid of a reference to a polymorphic class gives the type that was thrown, so a
        // derived exception is named as itself and not as std::exception.
        return demangled(typeid(e).name());
    } catch (...) {
        // Reached for thrown values outside std::exception, such as an int. The ABI call knows the
        // type only while a handler is running, so it has to stay inside this catch block.
        if (const auto* type = abi::__cxa_current_exception_type())
            return demangled(type->name());
        return {};
    }
}

std::optional<std::string> errorDescriptionUnlessCancelled(const std::exception_ptr& error)
{
    if (!error || isCancellationLikeError(error))
        return std::nullopt;
    // Trimming comes before the emptiness test, so a what() of "  " counts as no sentence and the
    // type and case are used instead.
    if (auto description = asciiTrimmed(localizedDescription(error)); !description.empty())
        return description;
    if (auto rendering = asciiTrimmed(defaultErrorRendering(error)); !rendering.empty())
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
    // Only codes that say the daemon was not reached, or the connection did not last, count as
    // passing. Any other code, cancelled included, falls to false, so a new code is treated as
    // lasting until it is listed here.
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

// Looks for each phrase anywhere in the text, so "Worker: Database is LOCKED, try later" matches
// "database is locked". Only the text is lower-cased, so a phrase added to the table must be
// written in lower case to match at all.
bool isTransientRenterdErrorText(const std::optional<std::string>& text)
{
    if (!text || text->empty())
        return false;
    const auto lower = asciiLowercased(*text);
    return std::any_of(kTransientDaemonPhrases.begin(), kTransientDaemonPhrases.end(),
                       [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

bool isInvalidRenterdResponseFailure(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const RenterdServiceError& e) {
        return e.is(RenterdServiceError::Kind::invalidResponse);
    } catch (...) {
        return false;
    }
}

// Goes from the connection to the answer: URL errors first, then the service error's kind, and the
// status code only for an httpStatus error.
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
    // A 500 alone does not tell a passing fault from a lasting one, so its text decides: "database
    // is locked" gives true, while an empty text or an unlisted phrase gives false.
    case 500:
        return isTransientRenterdErrorText(e->responseText());
    default:
        return false;
    }
}

bool isExpiredOrInvalidHostPriceError(const std::exception_ptr& error)
{
    // A cancellation-like error has no description, so its raw what() is searched instead. The
    // type plays no part here: any error whose sentence holds one of the two phrases counts.
    const auto text =
        asciiLowercased(errorDescriptionUnlessCancelled(error).value_or(localizedDescription(error)));
    return text.find("prices expired") != std::string::npos ||
           text.find("prices are invalid") != std::string::npos;
}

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

} // namespace tess
