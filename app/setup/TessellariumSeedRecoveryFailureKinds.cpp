/*
 * Sorts a caught exception into what a seed recovery does next: try again later, or show a
 * particular notice. The functions taking an exception_ptr rethrow it inside a try block to get
 * its concrete type back, then decide by its kind, status, code or text. A type or kind that none
 * of them names falls to a fixed default answer. Wording is consulted only where the kind alone
 * does not settle the matter. No state is kept between calls.
 */
#include "app/setup/TessellariumSeedRecoveryFailureKinds.h"

#include "core/BackupEngineError.h"
#include "engine/startup/BackupEngineMessageClassification.h"
#include "platform/HttpSession.h"
#include "renterd/RenterdServiceError.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tess {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    // The size test must come first: std::equal reads as many characters from b as a holds, so a
    // shorter b would be read past its end.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char can hold for
               // non-ASCII bytes, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Lists the codes worth another attempt; a code not listed counts as lasting, so a newly added one
// is not retried until it is named here.
bool isTransientURLCode(http::URLErrorCode code)
{
    using C = http::URLErrorCode;
    switch (code) {
    case C::timedOut:
    case C::cannotFindHost:
    case C::cannotConnectToHost:
    case C::networkConnectionLost:
    case C::dnsLookupFailed:
    case C::resourceUnavailable:
    case C::notConnectedToInternet:
    case C::dataNotAllowed:
    case C::secureConnectionFailed:
        return true;
    default:
        return false;
    }
}

} // namespace

bool isTransientNetworkFailureText(const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The phrases must stay in lower case, since they are sought in the lowered copy: "The request
    // Timed Out." matches through "timed out".
    for (const char* phrase : {"network connection was lost", "internet connection appears to be offline",
                               "could not connect to the server", "cannot connect to host", "timed out",
                               "secure connection", "certificate"})
        if (lower.find(phrase) != std::string::npos)
            return true;
    return false;
}

bool isTransientSeedRecoveryFailure(const std::exception_ptr& error)
{
    // std::rethrow_exception requires a non-null pointer; no error means nothing to wait out.
    if (!error)
        return false;
    if (isRecoveryConfirmationPendingError(error))
        return true;
    try {
        std::rethrow_exception(error);
    } catch (const BackupEngineError& e) {
        using K = BackupEngineError::Kind;
        // The daemon still preparing (its wallet scan unfinished when the anchor wait's bound came) is
        // waited out as a daemon that is not ready is.
        // Another run holding the gate, or an upload attempt that ran out of time, passes as well: the
        // recovery comes back once it has.
        if (e.kind() == K::ziz3OrevePreparationPending || e.kind() == K::renterdNotReady ||
            e.kind() == K::recoveryCheckpointConfirmationPending || e.kind() == K::uploadAttemptTimedOut ||
            e.kind() == K::backupAlreadyRunning || e.kind() == K::restoreAlreadyRunning)
            return true;
        // The kind does not say whether a failed stage will pass, so its title decides. "internet
        // usage" matches in any case, while the busy title must match exactly.
        if (e.kind() == K::stageFailed)
            return equalsIgnoringCase(e.stageTitle(), "Internet usage") || e.stageTitle() == "Tessellarium busy";
        return false;
    } catch (const RenterdServiceError& e) {
        using K = RenterdServiceError::Kind;
        switch (e.kind()) {
        case K::httpStatus: {
            const auto status = e.statusCode();
            // 503 is retried and 404 is not; there is no upper bound on the server-side range.
            return status == 408 || status == 409 || status == 425 || status == 429 || status >= 500;
        }
        // The account service out of reach for now; any other refusal of it stays.
        case K::accountManagementFailed:
            return isTransientNetworkFailureText(e.text());
        // A daemon that answered nonsense, was not found running, or a program that is ending: the
        // next attempt meets another daemon.
        case K::invalidResponse:
        case K::runningProcessNotFound:
        case K::applicationTerminationInProgress:
        case K::foregroundUploadAccountsNotReady:
            return true;
        default:
            return false;
        }
    } catch (const http::URLError& e) {
        return isTransientURLCode(e.code());
    } catch (...) {
        // An exception of another type is lasting even when its message mentions a time-out, as
        // its text is not read here.
        return false;
    }
}

TessellariumSeedRecoveryNoticeKind seedRecoveryCheckpointFailureKind(const std::exception_ptr& error)
{
    if (isRecoveryConfirmationPendingError(error))
        return TessellariumSeedRecoveryNoticeKind::waitingForCheckpoint;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const BackupEngineError& e) {
        if (e.kind() == BackupEngineError::Kind::recoveryCheckpointConfirmationPending)
            return TessellariumSeedRecoveryNoticeKind::waitingForCheckpoint;
    } catch (...) {
    }
    // Reached by a null error, another kind of engine error and an unrelated exception type alike.
    return TessellariumSeedRecoveryNoticeKind::waitingForZiz3Oreve;
}

bool isNewerRecoveryCheckpointUnavailableFailure(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const BackupEngineError& e) {
        return e.kind() == BackupEngineError::Kind::newerRecoveryCheckpointUnavailable;
    } catch (...) {
    }
    return false;
}

// Does not test whether the failure is transient: a time-out passed in here comes out as
// restoreFailed, so isTransientSeedRecoveryFailure has to be asked separately.
TessellariumSeedRecoveryNoticeKind finalSeedRecoveryFailureKind(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const BackupEngineError& e) {
        if (e.kind() == BackupEngineError::Kind::noConfirmedRecoveryCheckpoint)
            return TessellariumSeedRecoveryNoticeKind::noCheckpoint;
    } catch (...) {
    }
    return TessellariumSeedRecoveryNoticeKind::restoreFailed;
}

} // namespace tess
