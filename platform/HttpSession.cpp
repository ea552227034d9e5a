#include "platform/HttpSession.h"

#include "platform/EventLoop.h"
#include "platform/TimeSource.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace tess::http {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string> findHeader(const std::vector<Header>& headers, std::string_view name)
{
    for (const auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name))
            return value;
    return std::nullopt;
}

std::chrono::nanoseconds toNanoseconds(std::chrono::duration<double> seconds)
{
    if (!(seconds.count() > 0))
        return std::chrono::nanoseconds::zero();
    // Bounded so that absurd time-outs cannot overflow the clock arithmetic (about 290 years).
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min(seconds, std::chrono::duration<double>(9.0e9)));
}

} // namespace

URLError::URLError(URLErrorCode code) : code_(code) {}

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
    case URLErrorCode::unknown:
        break;
    }
    return "An unknown network error occurred.";
}

std::optional<URLErrorCode> urlErrorCodeForNetworkError(int qtNetworkError, bool hasHttpStatus)
{
    using E = QNetworkReply::NetworkError;
    const auto error = static_cast<E>(qtNetworkError);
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
    if (statusOnly && hasHttpStatus)
        return std::nullopt;
    if (error == E::AuthenticationRequiredError)
        return URLErrorCode::userAuthenticationRequired;
    return URLErrorCode::badServerResponse;
}

bool isValidRequestURL(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.host().isEmpty();
}

void Request::setHeader(std::string name, std::string value)
{
    std::erase_if(headers, [&](const Header& h) { return equalsIgnoringCase(h.first, name); });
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

struct Session::Impl {
    SessionConfiguration configuration;
    std::unique_ptr<QNetworkAccessManager> manager;
    std::atomic<std::int64_t> nextIdentifier{1};
    mutable std::mutex mutex;
    // Running tasks are kept alive by the session, as a URL session keeps its tasks.
    std::map<std::int64_t, std::shared_ptr<Task::State>> running;
};

struct Task::State : std::enable_shared_from_this<Task::State> {
    std::int64_t identifier = 0;
    std::weak_ptr<Session::Impl> session;
    Request request;
    RequestBody body;
    TaskCallbacks callbacks;

    // Main-thread state.
    bool resumed = false;
    bool responseDelivered = false;
    QPointer<QNetworkReply> reply;
    std::unique_ptr<QFile> bodyFile;
    ScheduledWake idleTimer;
    ScheduledWake resourceTimer;
    std::chrono::system_clock::time_point lastActivity;
    std::chrono::nanoseconds idleLimit{0};

    // Written from any thread.
    std::atomic<bool> completed{false};
    std::mutex endMutex;
    std::optional<URLErrorCode> requestedEnd;

    void start();
    void touch();
    void armIdleTimer(std::chrono::nanoseconds delay);
    void requestEnd(URLErrorCode code);
    void deliverResponseIfKnown();
    void finish(std::exception_ptr error);
    void onFinished();
};

namespace {

constexpr qint64 kReplyReadBufferSize = 1024 * 1024;

} // namespace

void Task::State::touch()
{
    lastActivity = tess::now();
}

void Task::State::armIdleTimer(std::chrono::nanoseconds delay)
{
    auto impl = session.lock();
    if (!impl || completed)
        return;
    std::weak_ptr<State> weak = weak_from_this();
    idleTimer = ScheduledWake::after(delay, [weak] {
        auto self = weak.lock();
        if (!self || self->completed)
            return;
        if (!self->session.lock())
            return;
        const auto idle = tess::now() - self->lastActivity;
        if (idle >= self->idleLimit)
            self->requestEnd(URLErrorCode::timedOut);
        else
            self->armIdleTimer(self->idleLimit - idle);
    });
}

void Task::State::requestEnd(URLErrorCode code)
{
    {
        std::lock_guard lock(endMutex);
        if (requestedEnd || completed)
            return;
        requestedEnd = code;
    }
    auto self = shared_from_this();
    eventloop::postToMainThread([self] {
        if (self->completed)
            return;
        if (self->reply) {
            self->reply->abort(); // finished() follows and carries the requested end
            if (!self->completed)
                self->onFinished();
        } else {
            std::optional<URLErrorCode> code;
            {
                std::lock_guard lock(self->endMutex);
                code = self->requestedEnd;
            }
            self->finish(std::make_exception_ptr(URLError(*code)));
        }
    });
}

void Task::State::deliverResponseIfKnown()
{
    if (responseDelivered || !reply)
        return;
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return;
    responseDelivered = true;
    Response response;
    response.url = reply->url().toString().toStdString();
    response.statusCode = status.toInt();
    const auto length = reply->header(QNetworkRequest::ContentLengthHeader);
    response.expectedContentLength = length.isValid() ? length.toLongLong() : -1;
    for (const auto& [name, value] : reply->rawHeaderPairs())
        response.headers.emplace_back(name.toStdString(), value.toStdString());
    if (callbacks.didReceiveResponse)
        callbacks.didReceiveResponse(response);
}

void Task::State::finish(std::exception_ptr error)
{
    if (completed.exchange(true))
        return;
    idleTimer.cancel();
    resourceTimer.cancel();
    if (reply) {
        reply->disconnect();
        reply->deleteLater();
        reply = nullptr;
    }
    bodyFile.reset();
    if (auto impl = session.lock()) {
        std::lock_guard lock(impl->mutex);
        impl->running.erase(identifier);
    }
    auto onComplete = std::move(callbacks.didComplete);
    callbacks = {};
    if (onComplete)
        onComplete(error);
}

void Task::State::onFinished()
{
    if (completed || !reply)
        return;
    std::optional<URLErrorCode> ended;
    {
        std::lock_guard lock(endMutex);
        ended = requestedEnd;
    }
    if (!ended) {
        deliverResponseIfKnown();
        if (reply->bytesAvailable() > 0) {
            const auto rest = reply->readAll();
            if (callbacks.didReceiveData)
                callbacks.didReceiveData(
                    std::string_view(rest.constData(), static_cast<std::size_t>(rest.size())));
        }
    }
    if (completed || !reply)
        return;
    std::exception_ptr error;
    if (ended) {
        error = std::make_exception_ptr(URLError(*ended));
    } else {
        const bool hasStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        if (auto code = urlErrorCodeForNetworkError(static_cast<int>(reply->error()), hasStatus))
            error = std::make_exception_ptr(URLError(*code));
    }
    finish(error);
}

void Task::State::start()
{
    auto impl = session.lock();
    if (!impl || completed)
        return;
    {
        std::lock_guard lock(endMutex);
        if (requestedEnd)
            return; // the queued end delivers the completion
    }

    QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!isValidRequestURL(request.url)) {
        auto self = shared_from_this();
        eventloop::postToMainThread(
            [self] { self->finish(std::make_exception_ptr(URLError(URLErrorCode::badURL))); });
        return;
    }
    QNetworkRequest networkRequest(url);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                QNetworkRequest::ManualRedirectPolicy);
    networkRequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    networkRequest.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    networkRequest.setTransferTimeout(0); // our own timers decide
    for (const auto& [name, value] : request.headers)
        networkRequest.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

    const QByteArray verb = QByteArray::fromStdString(request.method);
    QNetworkReply* started = nullptr;
    if (const auto* path = std::get_if<std::filesystem::path>(&body)) {
        std::error_code ec;
        if (!std::filesystem::exists(*path, ec)) {
            auto self = shared_from_this();
            eventloop::postToMainThread(
                [self] { self->finish(std::make_exception_ptr(URLError(URLErrorCode::fileDoesNotExist))); });
            return;
        }
        bodyFile = std::make_unique<QFile>(QString::fromStdString(path->string()));
        if (!bodyFile->open(QIODevice::ReadOnly)) {
            auto self = shared_from_this();
            eventloop::postToMainThread(
                [self] { self->finish(std::make_exception_ptr(URLError(URLErrorCode::cannotOpenFile))); });
            return;
        }
        networkRequest.setHeader(QNetworkRequest::ContentLengthHeader, QVariant::fromValue(bodyFile->size()));
        started = impl->manager->sendCustomRequest(networkRequest, verb, bodyFile.get());
    } else if (const auto* bytes = std::get_if<std::string>(&body)) {
        started = impl->manager->sendCustomRequest(networkRequest, verb, QByteArray::fromStdString(*bytes));
    } else if (request.method == "GET") {
        started = impl->manager->get(networkRequest);
    } else {
        started = impl->manager->sendCustomRequest(networkRequest, verb);
    }
    reply = started;
    // Without a bound Qt's network thread reads the whole answer ahead into memory whenever the main
    // thread is slower than the socket, so a download streamed to a file could still sit in memory in
    // full. With one, the socket waits until the main thread has taken what came.
    started->setReadBufferSize(kReplyReadBufferSize);

    std::weak_ptr<State> weak = weak_from_this();
    QObject::connect(started, &QNetworkReply::metaDataChanged, started, [weak] {
        if (auto self = weak.lock(); self && !self->completed) {
            self->touch();
            self->deliverResponseIfKnown();
        }
    });
    QObject::connect(started, &QNetworkReply::readyRead, started, [weak] {
        auto self = weak.lock();
        if (!self || self->completed || !self->reply)
            return;
        {
            std::lock_guard lock(self->endMutex);
            if (self->requestedEnd)
                return;
        }
        self->touch();
        self->deliverResponseIfKnown();
        const auto chunk = self->reply->readAll();
        if (!chunk.isEmpty() && self->callbacks.didReceiveData)
            self->callbacks.didReceiveData(
                std::string_view(chunk.constData(), static_cast<std::size_t>(chunk.size())));
    });
    auto lastSent = std::make_shared<std::int64_t>(0);
    QObject::connect(started, &QNetworkReply::uploadProgress, started,
                     [weak, lastSent](qint64 sent, qint64 total) {
                         auto self = weak.lock();
                         if (!self || self->completed)
                             return;
                         self->touch();
                         if (sent <= 0 && total <= 0)
                             return; // Qt's report for a request without a body
                         const auto delta = std::max<std::int64_t>(0, sent - *lastSent);
                         *lastSent = sent;
                         if (self->callbacks.didSendBodyData)
                             self->callbacks.didSendBodyData(delta, sent, total);
                     });
    QObject::connect(started, &QNetworkReply::finished, started, [weak] {
        if (auto self = weak.lock())
            self->onFinished();
    });

    // Idle limit: the request's own time-out, else the session's. Whole-task limit: the session's, but
    // never shorter than the request's own time-out.
    const auto idle = request.timeoutInterval.value_or(impl->configuration.timeoutIntervalForRequest);
    const auto resource = request.timeoutInterval ? std::max(impl->configuration.timeoutIntervalForResource,
                                                             *request.timeoutInterval)
                                                  : impl->configuration.timeoutIntervalForResource;
    touch();
    idleLimit = toNanoseconds(idle);
    if (idleLimit > std::chrono::nanoseconds::zero())
        armIdleTimer(idleLimit);
    if (toNanoseconds(resource) > std::chrono::nanoseconds::zero()) {
        resourceTimer = ScheduledWake::after(toNanoseconds(resource), [weak] {
            if (auto self = weak.lock())
                self->requestEnd(URLErrorCode::timedOut);
        });
    }
}

Task::Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
Task::~Task() = default;

std::int64_t Task::taskIdentifier() const
{
    return state_->identifier;
}

void Task::resume()
{
    auto state = state_;
    if (state->resumed)
        return;
    state->resumed = true;
    if (QThread::currentThread() == QCoreApplication::instance()->thread())
        state->start();
    else
        eventloop::postToMainThread([state] { state->start(); });
}

void Task::cancel()
{
    state_->requestEnd(URLErrorCode::cancelled);
}

bool Task::isCompleted() const
{
    return state_->completed;
}

Session::Session(SessionConfiguration configuration) : impl_(std::make_shared<Impl>())
{
    impl_->configuration = configuration;
    impl_->manager = std::make_unique<QNetworkAccessManager>();
    // Answers and credentials are never kept between requests.
    impl_->manager->setCookieJar(nullptr);
    impl_->manager->setAutoDeleteReplies(false);
}

Session::~Session()
{
    std::vector<std::shared_ptr<Task::State>> states;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [id, state] : impl_->running)
            states.push_back(state);
    }
    // Complete every task now: its caller must not wait for a session that is gone.
    for (auto& state : states) {
        {
            std::lock_guard lock(state->endMutex);
            if (!state->requestedEnd)
                state->requestedEnd = URLErrorCode::cancelled;
        }
        if (state->reply) {
            state->reply->disconnect();
            state->reply->abort();
        }
        state->finish(std::make_exception_ptr(URLError(*state->requestedEnd)));
    }
}

const SessionConfiguration& Session::configuration() const
{
    return impl_->configuration;
}

std::shared_ptr<Task> Session::makeTask(Request request, RequestBody body, TaskCallbacks callbacks)
{
    auto state = std::make_shared<Task::State>();
    state->identifier = impl_->nextIdentifier++;
    state->session = impl_;
    state->request = std::move(request);
    state->body = std::move(body);
    state->callbacks = std::move(callbacks);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->running.emplace(state->identifier, state);
    }
    return std::shared_ptr<Task>(new Task(state));
}

void Session::cancelAllTasks()
{
    std::vector<std::shared_ptr<Task::State>> states;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& [id, state] : impl_->running)
            states.push_back(state);
    }
    for (auto& state : states)
        state->requestEnd(URLErrorCode::cancelled);
}

std::size_t Session::runningTaskCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->running.size();
}

} // namespace tess::http
