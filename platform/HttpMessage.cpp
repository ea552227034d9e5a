/*
 * Turns Qt's network errors into URL error codes, gives those codes their texts, and looks up and
 * replaces headers by name without regard to case. A failed exchange passes through in two steps:
 * the Qt value becomes a URLErrorCode or none, and a code wrapped in a URLError yields its text
 * through what(). None means there is no failure to report, so the caller goes on with the answer
 * it has. Requests and responses share one header lookup, so both follow the same matching rule.
 */
#include "platform/HttpMessage.h"

#include "platform/base/AsciiText.h"

#include <QNetworkReply>

#include <algorithm>

namespace tess::http {

namespace {

// The first match in list order wins, so a name the server sent twice yields its earlier value.
// The result is a copy, and a header present with an empty value stays distinct from an absent
// one, which gives nullopt.
std::optional<std::string> findHeader(const std::vector<Header>& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (asciiCaseInsensitiveEqual(key, name))
            return value;
    return std::nullopt;
}

} // namespace

URLError::URLError(URLErrorCode code) : code_(code) {}

// Each text is a string literal, so the pointer stays valid after the exception is gone and
// nothing is allocated here.
const char* URLError::what() const noexcept
{
    switch (code_) {
    case URLErrorCode::cancelled:
        return "cancelled";
    case URLErrorCode::badURL:
        return "The URL is not valid.";
    case URLErrorCode::timedOut:
        return "The request timed out.";
    case URLErrorCode::unsupportedURL:
        return "The URL is not supported.";
    case URLErrorCode::cannotFindHost:
        return "A server with the specified hostname could not be found.";
    case URLErrorCode::cannotConnectToHost:
        return "Could not connect to the server.";
    case URLErrorCode::networkConnectionLost:
        return "The network connection was lost.";
    case URLErrorCode::dnsLookupFailed:
        return "The DNS lookup of the server failed.";
    case URLErrorCode::httpTooManyRedirects:
        return "The server redirected the request too many times.";
    case URLErrorCode::resourceUnavailable:
        return "The requested resource is unavailable.";
    case URLErrorCode::notConnectedToInternet:
        return "The Internet connection appears to be offline.";
    case URLErrorCode::badServerResponse:
        return "The server returned a bad response.";
    case URLErrorCode::userAuthenticationRequired:
        return "The server requires authentication.";
    case URLErrorCode::dataNotAllowed:
        return "A data connection is not currently allowed.";
    case URLErrorCode::fileDoesNotExist:
        return "The file to send does not exist.";
    case URLErrorCode::secureConnectionFailed:
        return "A secure connection to the server could not be made.";
    case URLErrorCode::cannotOpenFile:
        return "The file to send could not be opened.";
    // Leaves the switch for the shared text below, which also serves a value that matches no case.
    case URLErrorCode::unknown:
        break;
    }
    return "An unknown network error occurred.";
}

std::optional<URLErrorCode> urlErrorCodeForNetworkError(int qtNetworkError, bool hasHttpStatus)
{
    using E = QNetworkReply::NetworkError;
    const auto error = static_cast<E>(qtNetworkError);
    // The cases listed here are decided without looking at hasHttpStatus: a connection lost after
    // the head arrived is still a failure, not an answer.
    switch (error) {
    case E::NoError:
        return std::nullopt;
    case E::ConnectionRefusedError:
        return URLErrorCode::cannotConnectToHost;
    case E::RemoteHostClosedError:
        return URLErrorCode::networkConnectionLost;
    case E::HostNotFoundError:
        return URLErrorCode::cannotFindHost;
    case E::TimeoutError:
        return URLErrorCode::timedOut;
    case E::OperationCanceledError:
        return URLErrorCode::cancelled;
    case E::SslHandshakeFailedError:
        return URLErrorCode::secureConnectionFailed;
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
        return URLErrorCode::notConnectedToInternet;
    case E::BackgroundRequestNotAllowedError:
        return URLErrorCode::dataNotAllowed;
    case E::TooManyRedirectsError:
        return URLErrorCode::httpTooManyRedirects;
    case E::InsecureRedirectError:
        return URLErrorCode::badServerResponse;
    case E::ProxyConnectionRefusedError:
        return URLErrorCode::cannotConnectToHost;
    case E::ProxyConnectionClosedError:
        return URLErrorCode::networkConnectionLost;
    case E::ProxyNotFoundError:
        return URLErrorCode::cannotFindHost;
    case E::ProxyTimeoutError:
        return URLErrorCode::timedOut;
    // Stays an error even when a status came with it, unlike AuthenticationRequiredError, which
    // has no case here and goes through the status test below.
    case E::ProxyAuthenticationRequiredError:
        return URLErrorCode::userAuthenticationRequired;
    case E::UnknownProxyError:
        return URLErrorCode::cannotConnectToHost;
    case E::ProtocolUnknownError:
        return URLErrorCode::unsupportedURL;
    case E::ProtocolFailure:
        return URLErrorCode::badServerResponse;
    case E::UnknownNetworkError:
        return URLErrorCode::unknown;
    default:
        break;
    }
    // Content, server and request errors only describe an HTTP status the server sent: the answer is
    // handed to the caller as it is. Without a status they mean a broken answer.
    const bool statusOnly = (qtNetworkError >= 201 && qtNetworkError <= 299) ||
                            (qtNetworkError >= 401 && qtNetworkError <= 499) ||
                            error == E::ProtocolInvalidOperationError;
    // Must come before the authentication test: a 401 answer (Qt value 204) with its status
    // reaches the caller as an answer, and only without one becomes userAuthenticationRequired.
    // Likewise 203, content not found, gives none with a status and badServerResponse without.
    if (statusOnly && hasHttpStatus)
        return std::nullopt;
    if (error == E::AuthenticationRequiredError)
        return URLErrorCode::userAuthenticationRequired;
    return URLErrorCode::badServerResponse;
}

void Request::setHeader(std::string name, std::string value)
{
    // Drops every match, not just the first, and has to run before name is moved from below. With
    // Accept, X-A and accept in the list, setting ACCEPT leaves X-A, ACCEPT: the new header goes
    // to the end, in the caller's spelling.
    std::erase_if(headers, [&](const Header& h) { return asciiCaseInsensitiveEqual(h.first, name); });
    headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Request::header(std::string_view name) const
{
    return findHeader(headers, name);
}

std::optional<std::string> Response::header(std::string_view name) const
{
    return findHeader(headers, name);
}

} // namespace tess::http
