#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// What one HTTP exchange carries, apart from the sessions that run exchanges: the request, its body,
// the answer's head and the URL loading system's errors. The exchange itself (HttpExchange.h) and the
// sessions (HttpSession.h) both speak in these.
namespace tess::http {

inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";

// The URL loading system's error codes, which the failure classification of the daemon client tests.
enum class URLErrorCode : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    userAuthenticationRequired = -1013,
    dataNotAllowed = -1020,
    fileDoesNotExist = -1100,
    secureConnectionFailed = -1200,
    cannotOpenFile = -3001,
};

class URLError : public std::exception {
public:
    explicit URLError(URLErrorCode code);
    URLErrorCode code() const { return code_; }
    int rawCode() const { return static_cast<int>(code_); }
    const char* domain() const { return kURLErrorDomain; }
    // The platform's own description ("cancelled" for a cancelled task, "Could not connect to the
    // server." for a refused connection, ...); callers match on some of these texts.
    const char* what() const noexcept override;

private:
    URLErrorCode code_;
};

// The URL error code for one of Qt's network error values (QNetworkReply::NetworkError as an int).
// Errors that only report the HTTP status of a received answer map to none: they are answers, not
// failures.
std::optional<URLErrorCode> urlErrorCodeForNetworkError(int qtNetworkError, bool hasHttpStatus);

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string url;
    std::string method = "GET";
    std::vector<Header> headers;
    // Longest wait for more data; the session's request time-out when absent.
    std::optional<std::chrono::duration<double>> timeoutInterval;

    // Replaces a header of the same name (compared without case).
    void setHeader(std::string name, std::string value);
    std::optional<std::string> header(std::string_view name) const;
    bool operator==(const Request&) const = default;
};

// A stretch of a file sent as the body, read as it goes out.
struct FileRange {
    std::filesystem::path path;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    bool operator==(const FileRange&) const = default;
};

// Bytes a body is sent from where they are, without a copy of its own: the caller keeps them for a
// try of its own later, and they must not change while a task sends them.
struct SharedBodyBytes {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    bool operator==(const SharedBodyBytes&) const = default;
};

// A body of `length` zero bytes, made as it goes out: a filler of tens of megabytes is never held.
struct ZeroBytes {
    std::int64_t length = 0;
    bool operator==(const ZeroBytes&) const = default;
};

// No body, the bytes of a body (its own, or shared with the caller), a file streamed as the body, a
// stretch of one, or zeros.
using RequestBody =
    std::variant<std::monostate, std::string, std::filesystem::path, FileRange, SharedBodyBytes, ZeroBytes>;

struct Response {
    std::string url;
    int statusCode = 0;
    // -1 when the answer does not announce its length.
    std::int64_t expectedContentLength = -1;
    std::vector<Header> headers;

    std::optional<std::string> header(std::string_view name) const;
    bool operator==(const Response&) const = default;
};

} // namespace tess::http
