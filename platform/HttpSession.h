#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The program's URL sessions: HTTP/1.1 over a connection per task, read on the main thread (see
// HttpExchange.h for why not Qt's network access manager). Callers see std types only; every callback
// runs on the main thread. A task ends without an error only when the whole answer arrived: a body
// cut off before its announced length or before its last chunk is the error networkConnectionLost.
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

// Whether the text is a URL a session can send to: well formed (no blanks or other characters that
// would need escaping), with a scheme and a host.
bool isValidRequestURL(const std::string& url);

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

struct TaskCallbacks {
    std::function<void(const Response&)> didReceiveResponse;
    std::function<void(std::string_view bytes)> didReceiveData;
    std::function<void(std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend)>
        didSendBodyData;
    // Called exactly once; a null error means the task ended without a transport error (whatever the
    // HTTP status was).
    std::function<void(std::exception_ptr error)> didComplete;
};

struct SessionConfiguration {
    // Longest wait for more data on a task whose request sets no time-out of its own.
    std::chrono::duration<double> timeoutIntervalForRequest{60.0};
    // Longest time a task may take in all. A request that carries a longer time-out of its own gets
    // that longer bound, so a session-wide limit never cuts off a request made to wait longer.
    std::chrono::duration<double> timeoutIntervalForResource{604800.0};
    // Tasks beyond this many to one host wait, in the order they were resumed, for one to end.
    int httpMaximumConnectionsPerHost = 6;
};

class Session;

class Task {
public:
    ~Task();
    std::int64_t taskIdentifier() const;
    // Starts a task that was made suspended. Resuming twice does nothing.
    void resume();
    // Ends the task with URLError cancelled. Safe from any thread; the completion is always delivered
    // later on the main thread, never inside this call.
    void cancel();

private:
    friend class Session;
    struct State;
    explicit Task(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

class Session {
public:
    // Its time-outs run on the installed time source.
    explicit Session(SessionConfiguration configuration);
    // Cancels every running task; their completions are still delivered.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const SessionConfiguration& configuration() const;

    // A suspended task; nothing is sent before resume().
    std::shared_ptr<Task> makeTask(Request request, RequestBody body, TaskCallbacks callbacks);
    void cancelAllTasks();
    std::size_t runningTaskCount() const;

    // From now on both sessions keep their idle connections in one pool, so that a request of one goes
    // over the connection the other's last request left open: a connection whose server thread has just
    // answered is picked up again at less cost than another one's that has been waiting. Each session
    // keeps its own limits and its own tasks. This session's idle connections are closed (and the
    // other's too when its pool keeps fewer than either session may open). Main thread only.
    void shareIdleConnectionsWith(Session& other);

    struct Impl; // shared with its tasks

private:
    std::shared_ptr<Impl> impl_;
};

// For the tests that kill the program around a daemon request, or hold their clock while the daemon
// works: told on the main thread when a task is about to send its request (`sending`), when the answer's
// head has arrived, before any callback of the task sees it (`answered`), and when a task that was told
// as sending has ended, answered or not (`ended`). None by default; install it before the tasks it should
// see start.
enum class ExchangeMoment { sending, answered, ended };
void setExchangeObserverForTesting(std::function<void(ExchangeMoment, const Request&)> observer);

} // namespace tess::http
