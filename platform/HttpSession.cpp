#include "platform/HttpSession.h"

#include "platform/EventLoop.h"
#include "platform/HttpExchange.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkReply>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

namespace tess::http {

namespace {

std::chrono::nanoseconds toNanoseconds(std::chrono::duration<double> seconds)
{
    if (!(seconds.count() > 0))
        return std::chrono::nanoseconds::zero();
    // Bounded so that absurd time-outs cannot overflow the clock arithmetic (about 290 years).
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min(seconds, std::chrono::duration<double>(9.0e9)));
}

std::function<void(ExchangeMoment, const Request&)>& exchangeObserver()
{
    static std::function<void(ExchangeMoment, const Request&)> observer;
    return observer;
}

} // namespace

void setExchangeObserverForTesting(std::function<void(ExchangeMoment, const Request&)> observer)
{
    exchangeObserver() = std::move(observer);
}

bool isValidRequestURL(const std::string& url)
{
    if (detail::HttpExchange::isPlainTarget(url))
        return true;
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && !parsed.scheme().isEmpty() && !parsed.host().isEmpty();
}

struct Session::Impl {
    SessionConfiguration configuration;
    std::atomic<std::int64_t> nextIdentifier{1};
    mutable std::mutex mutex;
    // Running tasks are kept alive by the session, as a URL session keeps its tasks.
    std::map<std::int64_t, std::shared_ptr<Task::State>> running;

    // Main-thread state: connections open per host, and the tasks waiting for one.
    std::map<std::string, int> openConnections;
    std::deque<std::weak_ptr<Task::State>> waitingForConnection;
    // Connections kept open between requests.
    std::shared_ptr<detail::ConnectionPool> idleConnections = std::make_shared<detail::ConnectionPool>();

    void admit(const std::shared_ptr<Task::State>& state);
    void release(const std::string& host);
};

namespace {

// A body of a known length as a device that can be rewound, so that a request whose kept connection
// turned out closed can send it again: the kinds differ only in where their bytes come from.
class RewindableBodyDevice : public QIODevice {
public:
    explicit RewindableBodyDevice(std::int64_t length) : length_(length) {}

    bool isSequential() const override { return false; }
    qint64 size() const override { return length_; }
    bool seek(qint64 position) override
    {
        if (position < 0 || position > length_ || !moveSourceTo(position))
            return false;
        consumed_ = position;
        return QIODevice::seek(position);
    }

protected:
    // Where the next `produce` reads from, `position` bytes into the body.
    virtual bool moveSourceTo(qint64 position) = 0;
    // Up to `wanted` (more than zero) of the body's next bytes; how many, or -1 on failure.
    virtual qint64 produce(char* data, qint64 wanted) = 0;
    void restart() { consumed_ = 0; }

    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 wanted = std::min<qint64>(maxSize, length_ - consumed_);
        if (wanted <= 0)
            return 0;
        const qint64 read = produce(data, wanted);
        if (read > 0)
            consumed_ += read;
        return read;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    std::int64_t length_;
    std::int64_t consumed_ = 0;
};

// One stretch of a file as a device of its own: its size is the stretch's length and reading starts at
// the stretch's offset, so a part of a large file goes out without being read into memory first.
class FileRangeDevice : public RewindableBodyDevice {
public:
    FileRangeDevice(const std::filesystem::path& path, std::int64_t offset, std::int64_t length)
        : RewindableBodyDevice(length), file_(QString::fromStdString(path.string())), offset_(offset)
    {
    }

    bool open(OpenMode mode) override
    {
        if (!file_.open(QIODevice::ReadOnly) || !file_.seek(offset_))
            return false;
        restart();
        return QIODevice::open(mode);
    }
    void close() override
    {
        file_.close();
        QIODevice::close();
    }

protected:
    bool moveSourceTo(qint64 position) override { return file_.seek(offset_ + position); }
    qint64 produce(char* data, qint64 wanted) override { return file_.read(data, wanted); }

private:
    QFile file_;
    std::int64_t offset_;
};

// Zeros as a device: every read fills with zeros, so a filler of tens of megabytes is never held.
class ZeroBytesDevice : public RewindableBodyDevice {
public:
    using RewindableBodyDevice::RewindableBodyDevice;

protected:
    bool moveSourceTo(qint64) override { return true; }
    qint64 produce(char* data, qint64 wanted) override
    {
        std::memset(data, 0, static_cast<std::size_t>(wanted));
        return wanted;
    }
};

} // namespace

struct Task::State : std::enable_shared_from_this<Task::State> {
    std::int64_t identifier = 0;
    std::weak_ptr<Session::Impl> session;
    Request request;
    RequestBody body;
    TaskCallbacks callbacks;

    // Main-thread state.
    bool resumed = false;
    std::optional<detail::HttpExchange::Target> target; // the request's URL, parsed once at start
    std::unique_ptr<detail::HttpExchange> exchange;
    std::unique_ptr<QIODevice> bodyFile;
    std::string hostKey;
    bool holdsConnection = false;
    bool toldSending = false; // the exchange observer was told; it is told of the end too
    // One wake serves both time-outs, due at the nearer of the two: a second wake made and cancelled
    // for every request cost about as much as the first.
    ScheduledWake timeoutWake;
    std::chrono::system_clock::time_point lastActivity;
    std::chrono::nanoseconds idleLimit{0}; // zero: no idle limit
    // The time left to the whole-task limit, counted in the spans the wake waited (so it runs on the
    // time source's span timing, as a wake of its own would); none when there is no such limit.
    std::optional<std::chrono::nanoseconds> resourceLeft;

    // A follow-up (Session::makeFollowUpTask): until its carrier ends it neither times out nor goes on
    // its own. `awaitsCarrier`: resumed and waiting for that end.
    bool followsCarrier = false;
    bool awaitsCarrier = false;
    bool carrierEnded = false;
    // A carrier: the follow-up riding on its connection, and whether the follow-up's head went with
    // this request and then took the connection over.
    std::shared_ptr<State> followUp;
    bool followUpOnConnection = false;
    bool followUpTookConnection = false;
    int answerStatus = 0;
    // Body bytes the current exchange reported sent so far.
    std::int64_t bodyBytesReported = 0;

    // Written from any thread.
    std::atomic<bool> completed{false};
    std::mutex endMutex;
    std::optional<URLErrorCode> requestedEnd;

    bool endRequested()
    {
        std::lock_guard lock(endMutex);
        return requestedEnd.has_value();
    }
    detail::ExchangeEvents exchangeEvents();
    // On a follow-up: its carrier ended; `answered` when with a whole answer of a 2xx status.
    void onCarrierEnded(bool answered);
    // On a follow-up: the carrier's connection, with this request written on it; false when it cannot
    // take it (ended, or its session is gone).
    bool adoptConnection(QTcpSocket* socket, std::string pastAnswer, std::int64_t unsentHeadBytes);
    void beginTimeouts();
    void start();
    void touch();
    void armTimeoutWake(std::chrono::nanoseconds idleDelay);
    void requestEnd(URLErrorCode code);
    void launch();
    void finish(std::exception_ptr error);
    void onFinished(std::optional<URLErrorCode> transportError);
};

namespace {

} // namespace

void Task::State::touch()
{
    lastActivity = tess::now();
}

void Task::State::armTimeoutWake(std::chrono::nanoseconds idleDelay)
{
    auto impl = session.lock();
    if (!impl || completed)
        return;
    const bool idleBounded = idleLimit > std::chrono::nanoseconds::zero();
    if (!idleBounded && !resourceLeft)
        return;
    const auto delay = !idleBounded   ? *resourceLeft
                       : resourceLeft ? std::min(idleDelay, *resourceLeft)
                                      : idleDelay;
    // The wake is this task's own (`timeoutWake`): dropped with the task, it never runs after it, so it
    // reaches the task through a plain pointer (a weak one made it a block of its own, for every request).
    State* const state = this;
    timeoutWake = ScheduledWake::after(delay, [state, delay] {
        auto self = state->weak_from_this().lock();
        if (!self || self->completed)
            return;
        if (!self->session.lock())
            return;
        if (self->resourceLeft) {
            *self->resourceLeft -= delay;
            if (*self->resourceLeft <= std::chrono::nanoseconds::zero()) {
                self->requestEnd(URLErrorCode::timedOut);
                return;
            }
        }
        if (self->idleLimit <= std::chrono::nanoseconds::zero()) {
            self->armTimeoutWake(std::chrono::nanoseconds::zero());
            return;
        }
        const auto idle = tess::now() - self->lastActivity;
        if (idle >= self->idleLimit)
            self->requestEnd(URLErrorCode::timedOut);
        else
            self->armTimeoutWake(self->idleLimit - idle);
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
        std::optional<URLErrorCode> code;
        {
            std::lock_guard lock(self->endMutex);
            code = self->requestedEnd;
        }
        self->finish(std::make_exception_ptr(URLError(*code)));
    });
}

void Task::State::finish(std::exception_ptr error)
{
    if (completed.exchange(true))
        return;
    timeoutWake.cancel();
    exchange.reset();
    bodyFile.reset();
    if (auto impl = session.lock()) {
        {
            std::lock_guard lock(impl->mutex);
            impl->running.erase(identifier);
        }
        if (holdsConnection) {
            holdsConnection = false;
            impl->release(hostKey);
        }
    }
    // A follow-up that took the connection over reads its answer once this end has been delivered: the
    // caller has seen the carrier's outcome first, and an answer that came with the carrier's is taken
    // on this same turn.
    std::shared_ptr<State> readsNext;
    if (auto riding = std::move(followUp)) {
        // A follow-up on a connection whose request failed is never taken as answered, even when it
        // already took the connection over: its answer is never read.
        const bool answered = !error && answerStatus >= 200 && answerStatus <= 299;
        if (followUpTookConnection && !answered)
            riding->requestEnd(URLErrorCode::cancelled);
        else if (!followUpTookConnection)
            riding->onCarrierEnded(answered);
        else
            readsNext = std::move(riding);
    }
    if (toldSending)
        if (const auto& observer = exchangeObserver())
            observer(ExchangeMoment::ended, request);
    auto onComplete = std::move(callbacks.didComplete);
    callbacks = {};
    if (onComplete)
        onComplete(error);
    if (readsNext && !readsNext->completed && readsNext->exchange)
        readsNext->exchange->readAdopted();
}

void Task::State::onFinished(std::optional<URLErrorCode> transportError)
{
    if (completed)
        return;
    std::optional<URLErrorCode> ended;
    {
        std::lock_guard lock(endMutex);
        ended = requestedEnd;
    }
    // An end asked for before the answer came wins over the answer.
    if (ended)
        finish(std::make_exception_ptr(URLError(*ended)));
    else if (transportError)
        finish(std::make_exception_ptr(URLError(*transportError)));
    else
        finish(nullptr);
}

void Session::Impl::admit(const std::shared_ptr<Task::State>& state)
{
    const int limit = std::max(1, configuration.httpMaximumConnectionsPerHost);
    auto& open = openConnections[state->hostKey];
    if (open >= limit) {
        waitingForConnection.push_back(state);
        return;
    }
    ++open;
    state->holdsConnection = true;
    state->launch();
}

void Session::Impl::release(const std::string& host)
{
    // The connection passes to the next task waiting for the same host, else it is given back.
    for (auto waiting = waitingForConnection.begin(); waiting != waitingForConnection.end();) {
        auto state = waiting->lock();
        if (!state || state->completed) {
            waiting = waitingForConnection.erase(waiting);
            continue;
        }
        if (state->hostKey != host) {
            ++waiting;
            continue;
        }
        waitingForConnection.erase(waiting);
        state->holdsConnection = true; // its finish gives the connection back
        // Started from the event loop, never inside the completion of the task that made room.
        std::weak_ptr<Task::State> weak = state;
        eventloop::postToMainThread([weak] {
            if (auto next = weak.lock(); next && !next->completed)
                next->launch();
        });
        return;
    }
    if (auto open = openConnections.find(host); open != openConnections.end() && --open->second <= 0)
        openConnections.erase(open);
}

void Task::State::beginTimeouts()
{
    touch();
    armTimeoutWake(idleLimit);
}

void Task::State::onCarrierEnded(bool answered)
{
    carrierEnded = true;
    if (completed)
        return;
    if (!answered) {
        requestEnd(URLErrorCode::cancelled);
        return;
    }
    if (!awaitsCarrier)
        return; // resumed later, it starts as a task of its own
    awaitsCarrier = false;
    auto impl = session.lock();
    if (!impl || endRequested())
        return;
    beginTimeouts();
    impl->admit(shared_from_this());
}

bool Task::State::adoptConnection(QTcpSocket* socket, std::string pastAnswer, std::int64_t unsentHeadBytes)
{
    auto impl = session.lock();
    if (!impl || completed || !awaitsCarrier || !target || endRequested())
        return false;
    awaitsCarrier = false;
    carrierEnded = true;
    // The exchanges a task runs read its request where it is: the task outlives them.
    exchange = std::make_unique<detail::HttpExchange>(&request, std::string(), nullptr, false,
                                                      exchangeEvents(), impl->idleConnections);
    beginTimeouts();
    // The exchange keeps the target from here on: a task starts one exchange, once.
    exchange->adopt(std::move(*target), socket, std::move(pastAnswer), unsentHeadBytes);
    return true;
}

detail::ExchangeEvents Task::State::exchangeEvents()
{
    // The exchange the events go to is this task's own (`exchange`), which never outlives it: each
    // event reaches the task through a plain pointer, held for the event's length as the task's own
    // shared count (none once the task is on its way out). A weak pointer in each of the five calls
    // made each a block of its own, twice for every upload (its PUT and its read-back).
    State* const state = this;
    const auto alive = [state] { return state->weak_from_this().lock(); };
    detail::ExchangeEvents events;
    events.activity = [alive] {
        if (auto self = alive(); self && !self->completed)
            self->touch();
    };
    events.head = [alive](Response& response) {
        auto self = alive();
        if (!self || self->completed)
            return;
        {
            std::lock_guard lock(self->endMutex);
            if (self->requestedEnd)
                return;
        }
        self->answerStatus = response.statusCode;
        if (const auto& observer = exchangeObserver())
            observer(ExchangeMoment::answered, self->request);
        if (self->callbacks.didReceiveResponse)
            self->callbacks.didReceiveResponse(response);
    };
    events.data = [alive](std::string_view bytes) {
        auto self = alive();
        if (!self || self->completed)
            return;
        {
            std::lock_guard lock(self->endMutex);
            if (self->requestedEnd)
                return;
        }
        if (self->callbacks.didReceiveData)
            self->callbacks.didReceiveData(bytes);
    };
    // Counted afresh for each exchange (a task has one at a time), as each exchange's own count was.
    bodyBytesReported = 0;
    events.sent = [alive](std::int64_t sent, std::int64_t total) {
        auto self = alive();
        if (!self || self->completed)
            return;
        const auto delta = std::max<std::int64_t>(0, sent - self->bodyBytesReported);
        self->bodyBytesReported = sent;
        if (self->callbacks.didSendBodyData)
            self->callbacks.didSendBodyData(delta, sent, total);
    };
    events.finished = [alive](std::optional<URLErrorCode> error) {
        if (auto self = alive())
            self->onFinished(error);
    };
    return events;
}

void Task::State::launch()
{
    auto events = exchangeEvents();
    // The follow-up's head goes behind this request when it waits for it and speaks to the same host.
    std::string followUpHead;
    if (followUp && followUp->awaitsCarrier && !followUp->completed && followUp->target &&
        followUp->hostKey == hostKey && !followUp->endRequested()) {
        followUpHead = detail::requestHeadLines(followUp->request, followUp->target->pathAndQuery,
                                                followUp->target->hostHeader, 2);
        followUpHead += "\r\n";
        followUpOnConnection = true;
        // As the other events: the exchange is this task's own.
        State* const state = this;
        events.handOff = [state](QTcpSocket* socket, std::string pastAnswer, std::int64_t unsentHeadBytes) {
            auto self = state->weak_from_this().lock();
            if (!self || self->completed || !self->followUp || self->endRequested())
                return false;
            self->followUpTookConnection =
                self->followUp->adoptConnection(socket, std::move(pastAnswer), unsentHeadBytes);
            return self->followUpTookConnection;
        };
    }
    std::string bytes;
    bool hasBody = false;
    if (auto* given = std::get_if<std::string>(&body)) {
        // A task is launched once; the exchange keeps the body from here on (a helper upload's body
        // can be tens of megabytes).
        bytes = std::move(*given);
        hasBody = true;
    } else if (bodyFile) {
        hasBody = true;
    }
    std::weak_ptr<detail::ConnectionPool> pool;
    if (auto impl = session.lock())
        pool = impl->idleConnections;
    if (auto* shared = std::get_if<SharedBodyBytes>(&body))
        exchange = std::make_unique<detail::HttpExchange>(&request, shared->bytes, std::move(events),
                                                          std::move(pool));
    else
        exchange = std::make_unique<detail::HttpExchange>(&request, std::move(bytes), bodyFile.get(), hasBody,
                                                          std::move(events), std::move(pool));
    // A follow-up whose head went with its carrier was told of already.
    if (const auto& observer = exchangeObserver(); observer && !toldSending) {
        toldSending = true;
        observer(ExchangeMoment::sending, request);
    }
    if (followUpOnConnection) {
        exchange->setFollowUp(std::move(followUpHead));
        if (const auto& observer = exchangeObserver()) {
            followUp->toldSending = true;
            observer(ExchangeMoment::sending, followUp->request);
        }
    }
    // As in adoptConnection, the exchange keeps the target from here on.
    if (target)
        exchange->start(std::move(*target));
    else
        exchange->start();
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

    // The URL is parsed once per task: a target makes it a valid URL, and only a URL that gives none
    // is asked whether it is valid at all (bad) or just not one this session speaks (unsupported).
    auto parsed = detail::HttpExchange::parseTarget(request.url);
    if (!parsed) {
        const auto code =
            isValidRequestURL(request.url) ? URLErrorCode::unsupportedURL : URLErrorCode::badURL;
        auto self = shared_from_this();
        eventloop::postToMainThread([self, code] { self->finish(std::make_exception_ptr(URLError(code))); });
        return;
    }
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
    }
    if (const auto* range = std::get_if<FileRange>(&body)) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(range->path, ec);
        if (ec) {
            auto self = shared_from_this();
            eventloop::postToMainThread(
                [self] { self->finish(std::make_exception_ptr(URLError(URLErrorCode::fileDoesNotExist))); });
            return;
        }
        auto device = std::make_unique<FileRangeDevice>(range->path, range->offset, range->length);
        // A stretch that reaches past the end of the file cannot be sent as announced.
        if (range->offset < 0 || range->length < 0 ||
            static_cast<std::uint64_t>(range->offset) + static_cast<std::uint64_t>(range->length) > size ||
            !device->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            auto self = shared_from_this();
            eventloop::postToMainThread(
                [self] { self->finish(std::make_exception_ptr(URLError(URLErrorCode::cannotOpenFile))); });
            return;
        }
        bodyFile = std::move(device);
    }
    if (const auto* zeros = std::get_if<ZeroBytes>(&body)) {
        auto device = std::make_unique<ZeroBytesDevice>(zeros->length);
        if (zeros->length < 0 || !device->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            auto self = shared_from_this();
            eventloop::postToMainThread(
                [self] { self->finish(std::make_exception_ptr(URLError(URLErrorCode::cannotOpenFile))); });
            return;
        }
        bodyFile = std::move(device);
    }
    hostKey = detail::HttpExchange::hostKeyOf(parsed->host, parsed->port);
    target = std::move(parsed);

    // Idle limit: the request's own time-out, else the session's. Whole-task limit: the session's, but
    // never shorter than the request's own time-out.
    const auto idle = request.timeoutInterval.value_or(impl->configuration.timeoutIntervalForRequest);
    const auto resource = request.timeoutInterval ? std::max(impl->configuration.timeoutIntervalForResource,
                                                             *request.timeoutInterval)
                                                  : impl->configuration.timeoutIntervalForResource;
    idleLimit = toNanoseconds(idle);
    if (toNanoseconds(resource) > std::chrono::nanoseconds::zero())
        resourceLeft = toNanoseconds(resource);
    if (followsCarrier && !carrierEnded) {
        awaitsCarrier = true;
        return;
    }
    beginTimeouts();
    impl->admit(shared_from_this());
}

Task::Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
Task::~Task() = default;

std::int64_t Task::taskIdentifier() const
{
    return state_->identifier;
}

const Request& Task::originalRequest() const
{
    return state_->request;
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

Session::Session(SessionConfiguration configuration) : impl_(std::make_shared<Impl>())
{
    impl_->configuration = configuration;
    // As many connections stay open as may run side by side: with fewer, a burst of short requests
    // (a restore of many small files) keeps closing connections and opening new ones.
    impl_->idleConnections = std::make_shared<detail::ConnectionPool>(
        static_cast<std::size_t>(std::max(1, configuration.httpMaximumConnectionsPerHost)));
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

std::shared_ptr<Task> Session::makeFollowUpTask(Task& carrier, Request request, TaskCallbacks callbacks)
{
    auto task = makeTask(std::move(request), {}, std::move(callbacks));
    auto& carried = carrier.state_;
    if (!carried->resumed && !carried->followUp && !carried->completed) {
        task->state_->followsCarrier = true;
        carried->followUp = task->state_;
    }
    return task;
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

void Session::shareIdleConnectionsWith(Session& other)
{
    if (other.impl_ == impl_ || other.impl_->idleConnections == impl_->idleConnections)
        return;
    const auto largest =
        static_cast<std::size_t>(std::max({1, configuration().httpMaximumConnectionsPerHost,
                                           other.configuration().httpMaximumConnectionsPerHost}));
    // The other's pool when it keeps enough, so that its connections stay open (a session made again
    // joins its partner's pool as it is).
    if (other.impl_->idleConnections->maximumIdlePerHost() >= largest) {
        impl_->idleConnections = other.impl_->idleConnections;
        return;
    }
    auto pool = std::make_shared<detail::ConnectionPool>(largest);
    impl_->idleConnections = pool;
    other.impl_->idleConnections = std::move(pool);
}

std::size_t Session::runningTaskCount() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->running.size();
}

} // namespace tess::http
