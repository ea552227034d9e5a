#include "platform/BlockingHttpExchange.h"

#include "platform/HttpExchange.h"
#include "platform/base/AsciiText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tess::http {

namespace blocking_exchange {

// Reads of the head and of a body without an announced length go through this much at a time.
constexpr std::size_t kReadPiece = 64 * 1024;
// A body handed to a sink is received this much at a time.
constexpr std::size_t kSinkPiece = 256 * 1024;
// A body received in place gets at least this much more room at a time.
constexpr std::size_t kGrowth = 1024 * 1024;
// New connections waiting for their first answer from one host at a time: fewer than a small server's
// queue of connections it has not accepted yet holds (five by the HTTP library's default; the local
// daemon asks for the system's limit, a server started otherwise may not).
constexpr int kOpeningAtOnce = 4;
// A kept connection per exchange that may run side by side (the restore's file window and a few more).
constexpr std::size_t kKeptPerHost = 16;

// Idle connections by "host:port", for the next blocking exchange to the same host.
class KeptConnections {
public:
    static KeptConnections& shared()
    {
        static KeptConnections* kept = new KeptConnections(); // lives to the process's end
        return *kept;
    }

    struct Turn {
        // A kept connection, or -1: the caller opens a new one and holds one of the host's openings.
        int socket = -1;
        bool ended = false;
    };

    // A kept connection with nothing unread on it (one the server closed, or that holds bytes, is
    // dropped) when `keptToo`, else a place among the connections being opened to the host: at most
    // kOpeningAtOnce at a time, as a burst of new connections overflows a server's queue of connections
    // not accepted yet and a dropped one is only tried again a second later. Waits for either; `ended`
    // (read whenever wakeAll() is called) ends the wait.
    Turn take(const std::string& host, bool keptToo, const std::atomic<bool>& ended)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (ended.load())
                return {-1, true};
            auto& sockets = idle_[host];
            if (keptToo && !sockets.empty()) {
                const int socket = sockets.back();
                sockets.pop_back();
                lock.unlock();
                pollfd probe{socket, POLLIN, 0};
                if (::poll(&probe, 1, 0) == 0)
                    return {socket, false};
                ::close(socket);
                lock.lock();
                continue;
            }
            if (opening_[host] < kOpeningAtOnce) {
                opening_[host] += 1;
                return {-1, false};
            }
            changed_.wait(lock);
        }
    }

    // The connection opened for a take() was accepted (its answer began) or is given up.
    void opened(const std::string& host)
    {
        {
            std::lock_guard guard(mutex_);
            opening_[host] -= 1;
        }
        changed_.notify_all();
    }

    void put(const std::string& host, int socket)
    {
        {
            std::lock_guard guard(mutex_);
            auto& sockets = idle_[host];
            if (sockets.size() >= kKeptPerHost) {
                ::close(socket);
                return;
            }
            sockets.push_back(socket);
        }
        changed_.notify_all();
    }

    void wakeAll() { changed_.notify_all(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<int>> idle_;
    std::map<std::string, int> opening_;
};

std::optional<in_addr> numericIPv4(const std::string& host)
{
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1)
        return std::nullopt;
    return address;
}

// Connects the socket to the address; false when it does not connect.
bool connectTo(int socket, const in_addr& address, std::uint16_t port)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr = address;
    int result = 0;
    do {
        result = ::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return false;
    // The head goes out in one write; an answer's first bytes are not held back either.
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

std::chrono::nanoseconds nanosecondsOf(std::chrono::duration<double> span)
{
    if (span.count() <= 0)
        return std::chrono::nanoseconds::zero();
    // Beyond about 290 years a span does not fit; such a limit is no limit.
    if (span.count() > 9.0e9)
        return std::chrono::nanoseconds::max();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(span);
}

std::int64_t ticksOf(TimeSource::TimePoint at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::int64_t ticksNow()
{
    return ticksOf(tess::now());
}

} // namespace blocking_exchange

namespace be = blocking_exchange;

std::shared_ptr<BlockingExchange> BlockingExchange::make(Request request)
{
    return make(std::make_shared<const Request>(std::move(request)));
}

std::shared_ptr<BlockingExchange> BlockingExchange::make(std::shared_ptr<const Request> request)
{
    if (!request || !asciiCaseInsensitiveEqual(request->method, "GET"))
        return nullptr;
    auto target = detail::HttpExchange::parseTarget(request->url);
    if (!target || !be::numericIPv4(target->host))
        return nullptr;
    return std::make_shared<BlockingExchange>(std::move(request), std::move(target->host), target->port,
                                              std::move(target->hostHeader), std::move(target->pathAndQuery));
}

std::vector<std::shared_ptr<BlockingExchange>>
BlockingExchange::makeForPaths(std::shared_ptr<const Request> model, std::vector<std::string> pathsAndQueries)
{
    std::vector<std::shared_ptr<BlockingExchange>> exchanges;
    if (!model || !asciiCaseInsensitiveEqual(model->method, "GET"))
        return exchanges;
    auto target = detail::HttpExchange::plainTarget(model->url);
    if (!target || !be::numericIPv4(target->host))
        return exchanges;
    // A plain URL is its origin followed by its path and query as they are written.
    const std::string_view origin =
        std::string_view(model->url).substr(0, model->url.size() - target->pathAndQuery.size());
    exchanges.reserve(pathsAndQueries.size());
    for (auto& path : pathsAndQueries) {
        if (!detail::HttpExchange::isPlainPathAndQuery(path))
            break;
        auto exchange = std::make_shared<BlockingExchange>(model, target->host, target->port,
                                                           target->hostHeader, std::move(path));
        exchange->origin_ = origin;
        exchanges.push_back(std::move(exchange));
    }
    return exchanges;
}

BlockingExchange::BlockingExchange(std::shared_ptr<const Request> request, std::string host,
                                   std::uint16_t port, std::string hostHeader, std::string pathAndQuery)
    : requestShare_(std::move(request)), request_(*requestShare_), host_(std::move(host)), port_(port),
      hostHeader_(std::move(hostHeader)), pathAndQuery_(std::move(pathAndQuery)),
      hostKey_(host_ + ":" + std::to_string(port_))
{
}

BlockingExchange::~BlockingExchange()
{
    idleTimer_.cancel();
    closeSocket();
}

void BlockingExchange::touch()
{
    lastActivity_.store(be::ticksNow(), std::memory_order_relaxed);
}

void BlockingExchange::end(URLErrorCode code)
{
    std::lock_guard guard(mutex_);
    if (ended_)
        return;
    ended_ = code;
    endedFlag_ = true;
    // Wakes a blocked connect, send or receive; the descriptor stays open until run() lets it go.
    if (socket_ >= 0)
        ::shutdown(socket_, SHUT_RDWR);
    be::KeptConnections::shared().wakeAll();
}

void BlockingExchange::limitWaits(WaitLimits limits)
{
    if (!limits.now)
        limits.now = [] { return std::chrono::steady_clock::now(); };
    if (!limits.waitReadable)
        limits.waitReadable = [](int socket, std::chrono::nanoseconds within) {
            const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(within).count();
            pollfd probe{socket, POLLIN, 0};
            int ready = 0;
            do {
                ready = ::poll(
                    &probe, 1,
                    static_cast<int>(std::min<std::int64_t>(milliseconds, std::numeric_limits<int>::max())));
            } while (ready < 0 && errno == EINTR);
            // An error of the socket is for the receive to report.
            return ready != 0;
        };
    waitLimits_ = std::move(limits);
}

void BlockingExchange::awaitBytes(int socket)
{
    if (!waitLimits_)
        return;
    const auto& limits = *waitLimits_;
    auto within = std::chrono::nanoseconds::max();
    const auto at = limits.now();
    if (limits.withoutData > std::chrono::nanoseconds::zero())
        within = std::min(within, limits.withoutData - (at - lastBytesAt_));
    if (limits.sinceStart > std::chrono::nanoseconds::zero())
        within = std::min(within, limits.sinceStart - (at - waitStartedAt_));
    if (within == std::chrono::nanoseconds::max())
        return;
    // The end shuts the socket: the receive that follows reports the exchange's end as any end does.
    if (within <= std::chrono::nanoseconds::zero() || !limits.waitReadable(socket, within))
        end(URLErrorCode::timedOut);
}

void BlockingExchange::closeSocket()
{
    std::lock_guard guard(mutex_);
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

std::chrono::nanoseconds BlockingExchange::startLimits(std::chrono::duration<double> idleLimit,
                                                       std::chrono::duration<double> resourceLimit,
                                                       TimeSource::TimePoint startedAt, std::int64_t ticks)
{
    const auto idle = request_.timeoutInterval.value_or(idleLimit);
    const auto resource =
        request_.timeoutInterval ? std::max(resourceLimit, *request_.timeoutInterval) : resourceLimit;
    idleLimit_ = be::nanosecondsOf(idle);
    resourceLimit_ = be::nanosecondsOf(resource);
    startedAt_ = startedAt;
    lastActivity_.store(ticks, std::memory_order_relaxed);
    auto first = std::chrono::nanoseconds::max();
    for (const auto limit : {idleLimit_, resourceLimit_})
        if (limit > std::chrono::nanoseconds::zero())
            first = std::min(first, limit);
    return first;
}

bool BlockingExchange::limitPassed(TimeSource::TimePoint now, std::int64_t ticks,
                                   std::chrono::nanoseconds& next)
{
    const auto sinceStart = std::chrono::duration_cast<std::chrono::nanoseconds>(now - startedAt_);
    if (resourceLimit_ > std::chrono::nanoseconds::zero() && sinceStart >= resourceLimit_) {
        end(URLErrorCode::timedOut);
        return true;
    }
    next = std::chrono::nanoseconds::max();
    if (idleLimit_ > std::chrono::nanoseconds::zero()) {
        const auto idle = std::chrono::nanoseconds(ticks - lastActivity_.load(std::memory_order_relaxed));
        if (idle >= idleLimit_) {
            end(URLErrorCode::timedOut);
            return true;
        }
        next = idleLimit_ - idle;
    }
    if (resourceLimit_ > std::chrono::nanoseconds::zero())
        next = std::min(next, resourceLimit_ - sinceStart);
    return false;
}

void BlockingExchange::armTimeouts(const std::shared_ptr<BlockingExchange>& exchange,
                                   std::chrono::duration<double> idleLimit,
                                   std::chrono::duration<double> resourceLimit)
{
    exchange->self_ = exchange;
    const auto now = tess::now();
    const auto first = exchange->startLimits(idleLimit, resourceLimit, now, be::ticksOf(now));
    if (first != std::chrono::nanoseconds::max())
        exchange->armIdle(first);
}

void BlockingExchange::armIdle(std::chrono::nanoseconds delay)
{
    std::weak_ptr<BlockingExchange> weak = self_;
    idleTimer_ = ScheduledWake::after(delay, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        const auto now = tess::now();
        auto next = std::chrono::nanoseconds::max();
        if (!self->limitPassed(now, be::ticksOf(now), next))
            self->armIdle(next);
    });
}

// The exchanges one wake keeps the limits of, and which of them have had theirs pass (the wake's
// thread only).
struct BlockingExchange::TogetherWake {
    std::vector<std::weak_ptr<BlockingExchange>> exchanges;
    std::vector<bool> passed;
};

void BlockingExchange::armTimeoutsTogether(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges,
                                           const std::vector<TimeoutLimits>& limits)
{
    if (exchanges.empty())
        return;
    auto together = std::make_shared<TogetherWake>();
    together->exchanges.reserve(exchanges.size());
    together->passed.assign(exchanges.size(), false);
    const auto now = tess::now();
    const auto ticks = be::ticksOf(now);
    auto first = std::chrono::nanoseconds::max();
    for (std::size_t index = 0; index < exchanges.size(); ++index) {
        const auto& limit = limits.at(index);
        first =
            std::min(first, exchanges[index]->startLimits(limit.idleLimit, limit.resourceLimit, now, ticks));
        together->exchanges.push_back(exchanges[index]);
    }
    if (first != std::chrono::nanoseconds::max())
        armTogether(together, first);
}

void BlockingExchange::armTogether(const std::shared_ptr<TogetherWake>& together,
                                   std::chrono::nanoseconds delay)
{
    const auto holder = together->exchanges.front().lock();
    if (!holder)
        return;
    holder->idleTimer_ = ScheduledWake::after(delay, [together] {
        if (together->exchanges.front().expired())
            return;
        const auto now = tess::now();
        const auto ticks = be::ticksOf(now);
        auto next = std::chrono::nanoseconds::max();
        for (std::size_t index = 0; index < together->exchanges.size(); ++index) {
            if (together->passed[index])
                continue;
            const auto exchange = together->exchanges[index].lock();
            auto its = std::chrono::nanoseconds::max();
            if (!exchange || exchange->limitPassed(now, ticks, its))
                together->passed[index] = true;
            else
                next = std::min(next, its);
        }
        if (next != std::chrono::nanoseconds::max())
            armTogether(together, next);
    });
}

void BlockingExchange::disarmTimeouts()
{
    idleTimer_.cancel();
}

// A kept connection when asked for and there is one (`reused` tells which), else a new one; throws the
// error when none opens.
int BlockingExchange::connect(bool& reused)
{
    in_addr address{};
    if (::inet_pton(AF_INET, host_.c_str(), &address) != 1)
        throw URLError(URLErrorCode::unsupportedURL);
    releaseOpening();
    const auto turn = be::KeptConnections::shared().take(hostKey_, reused, endedFlag_);
    if (turn.ended) {
        std::lock_guard guard(mutex_);
        throw URLError(ended_.value_or(URLErrorCode::cancelled));
    }
    int socket = turn.socket;
    reused = socket >= 0;
    holdsOpening_ = !reused;
    if (socket < 0) {
        socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0)
            throw URLError(URLErrorCode::cannotConnectToHost);
    }
    {
        std::lock_guard guard(mutex_);
        if (ended_) {
            ::close(socket);
            throw URLError(*ended_);
        }
        socket_ = socket;
    }
    if (!reused && !be::connectTo(socket, address, port_)) {
        closeSocket();
        std::lock_guard guard(mutex_);
        throw URLError(ended_.value_or(URLErrorCode::cannotConnectToHost));
    }
    touch();
    return socket;
}

void BlockingExchange::releaseOpening()
{
    if (!holdsOpening_)
        return;
    holdsOpening_ = false;
    be::KeptConnections::shared().opened(hostKey_);
}

std::string BlockingExchange::requestHead() const
{
    std::string head = detail::requestHeadLines(request_, pathAndQuery_, hostHeader_);
    head += "\r\n";
    return head;
}

BlockingExchange::Answer BlockingExchange::run(const BodyRoom& bodyRoom)
{
    return exchange(bodyRoom, nullptr);
}

BlockingExchange::Answer BlockingExchange::run(const BodySink& sink)
{
    return exchange({}, &sink);
}

BlockingExchange::Answer BlockingExchange::runSuccessInto(const BodySink& sink)
{
    return exchange({}, &sink, true);
}

BlockingExchange::Answer BlockingExchange::exchange(const BodyRoom& bodyRoom, const BodySink* givenSink,
                                                    bool sinkTakesSuccessOnly, Carried* carried)
{
    // However run() ends, a place among the connections being opened is given back.
    struct OpeningRelease {
        BlockingExchange& exchange;
        ~OpeningRelease() { exchange.releaseOpening(); }
    } openingRelease{*this};
    // Made when this exchange sends it: a request already sent on a pipeline needs none.
    std::string head;
    if (waitLimits_)
        waitStartedAt_ = lastBytesAt_ = waitLimits_->now();
    const auto cameBytes = [this] {
        if (waitLimits_)
            lastBytesAt_ = waitLimits_->now();
    };

    bool tryKept = true;
    for (;;) {
        bool reused = tryKept;
        // A request already sent on a pipeline's connection has its answer read from there; the
        // connection is this exchange's until the answer is read.
        const bool onPipeline = carried != nullptr;
        int socket = -1;
        if (onPipeline) {
            std::lock_guard guard(mutex_);
            if (ended_) {
                // Its answer still comes on the connection: nothing after it can be read there.
                ::close(carried->socket);
                carried->socket = -1;
                throw URLError(*ended_);
            }
            socket = socket_ = carried->socket;
            reused = true;
        } else {
            socket = connect(reused);
        }
        // Whatever closes the socket takes it from the pipeline too.
        const auto closeCarried = [&] {
            closeSocket();
            if (carried) {
                carried->socket = -1;
                carried = nullptr;
            }
        };
        const auto failWith = [&](URLErrorCode code) -> URLError {
            closeCarried();
            std::lock_guard guard(mutex_);
            return URLError(ended_.value_or(code));
        };
        // A kept connection the server had closed before any answer: once more over a new one.
        const auto closedBeforeAnswer = [&] {
            if (!reused)
                return false;
            closeCarried();
            std::lock_guard guard(mutex_);
            if (ended_)
                throw URLError(*ended_);
            return true;
        };

        if (!onPipeline && head.empty())
            head = requestHead();
        std::size_t sent = onPipeline ? head.size() : 0;
        bool sendFailed = false;
        while (sent < head.size()) {
            const ssize_t wrote = ::send(socket, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0) {
                sendFailed = true;
                break;
            }
            sent += static_cast<std::size_t>(wrote);
            touch();
        }
        if (sendFailed) {
            if (closedBeforeAnswer()) {
                tryKept = false;
                continue;
            }
            throw failWith(URLErrorCode::networkConnectionLost);
        }

        detail::ResponseReader reader(false);
        Answer answer;
        // Where the body goes: the sink, or (an unsuccessful answer when the sink takes success only) the
        // answer itself, decided by the head.
        const BodySink* sink = givenSink;
        // Once the head announced the body's length, the rest is received where it belongs: `filled` bytes
        // of the body are its own, the room after them waits for the next receive.
        bool placing = false;
        std::size_t filled = 0;
        bool serverCloses = false;
        bool answerStarted = false;
        // The reader's head moves into the answer: copied, its headers cost every exchange their texts
        // once more.
        const auto onHead = [&](Response& response) {
            if (const auto connection = response.header("Connection"))
                serverCloses = asciiCaseInsensitiveEqual(*connection, "close");
            answer.response = std::move(response);
            if (origin_) {
                answer.response.url.reserve(origin_->size() + pathAndQuery_.size());
                answer.response.url.assign(*origin_);
                answer.response.url += pathAndQuery_;
            } else {
                answer.response.url = request_.url;
            }
            const auto& head = answer.response;
            if (sinkTakesSuccessOnly && (head.statusCode < 200 || head.statusCode > 299))
                sink = nullptr;
            if (head.expectedContentLength > 0 && bodyRoom) {
                answer.body = bodyRoom(static_cast<std::size_t>(head.expectedContentLength));
                placing = true;
                filled = 0;
            }
        };
        const auto onData = [&](std::string_view bytes) {
            if (sink) {
                (*sink)(bytes);
            } else if (placing) {
                // Bytes that came with the head go to the start of the room.
                if (answer.body.size() - filled < bytes.size())
                    answer.body.resize(filled + bytes.size());
                std::memcpy(answer.body.data() + filled, bytes.data(), bytes.size());
                filled += bytes.size();
            } else {
                answer.body.append(bytes);
            }
        };
        // Wrapped once for the exchange's every piece rather than once per piece.
        const detail::ResponseReader::HeadSink headSink(onHead);
        const std::function<void(std::string_view)> dataSink(onData);
        const std::function<void(std::string_view)> bytesInPlace;
        // A sink's pieces go straight on: one larger buffer per thread, used again by its next exchange,
        // saves receives without holding the body.
        thread_local std::unique_ptr<char[]> sinkPieces;
        if (givenSink && !sinkPieces)
            sinkPieces = std::make_unique<char[]>(be::kSinkPiece);
        char ownPiece[be::kReadPiece];
        char* const piece = givenSink ? sinkPieces.get() : ownPiece;
        const std::size_t pieceSize = givenSink ? be::kSinkPiece : sizeof ownPiece;
        auto outcome = detail::ResponseReader::Outcome::needMore;
        bool closed = false;
        // The bytes that came behind the answer before this one are this answer's first.
        if (onPipeline && !carried->pending.empty()) {
            answerStarted = true;
            const std::string first = std::exchange(carried->pending, std::string());
            outcome = reader.feed(first, headSink, dataSink);
        }
        while (outcome == detail::ResponseReader::Outcome::needMore) {
            const auto expected = answer.response.expectedContentLength;
            ssize_t got = 0;
            if (!sink && reader.hasHead() && expected > 0 &&
                (placing || answer.body.size() < static_cast<std::size_t>(expected))) {
                if (!placing) {
                    placing = true;
                    filled = answer.body.size();
                }
                const auto announced = static_cast<std::size_t>(expected);
                if (filled >= answer.body.size()) {
                    // The room grows with the bytes that came, never by more than it holds unless they
                    // need it: the announced length is the peer's word.
                    const std::size_t room = std::max(answer.body.capacity(), filled + be::kGrowth);
                    answer.body.resize(std::min(announced, room));
                }
                // Never past the announced end, even into a longer room: what follows is not the body's.
                const std::size_t end = std::min(answer.body.size(), announced);
                awaitBytes(socket);
                do {
                    got = ::recv(socket, answer.body.data() + filled, end - filled, 0);
                } while (got < 0 && errno == EINTR);
                if (got > 0) {
                    touch();
                    cameBytes();
                    filled += static_cast<std::size_t>(got);
                    // The reader follows the framing; the bytes are already in the body.
                    outcome = reader.feed(
                        std::string_view(answer.body.data() + filled - static_cast<std::size_t>(got),
                                         static_cast<std::size_t>(got)),
                        headSink, bytesInPlace);
                    continue;
                }
            } else {
                awaitBytes(socket);
                do {
                    got = ::recv(socket, piece, pieceSize, 0);
                } while (got < 0 && errno == EINTR);
                if (got > 0) {
                    touch();
                    cameBytes();
                    answerStarted = true;
                    // The server took the connection: another may be opened.
                    releaseOpening();
                    outcome = reader.feed(std::string_view(piece, static_cast<std::size_t>(got)), headSink,
                                          dataSink);
                    continue;
                }
            }
            if (got < 0 && !answerStarted && closedBeforeAnswer())
                break;
            if (got < 0)
                throw failWith(URLErrorCode::networkConnectionLost);
            closed = true;
            break;
        }
        if (placing)
            answer.body.resize(filled);
        if (outcome == detail::ResponseReader::Outcome::needMore && !closed) {
            tryKept = false; // a kept connection failed before any answer: a new one
            continue;
        }
        {
            std::lock_guard guard(mutex_);
            if (ended_) {
                const auto code = *ended_;
                if (socket_ >= 0)
                    ::close(socket_);
                socket_ = -1;
                if (carried)
                    carried->socket = -1;
                throw URLError(code);
            }
        }
        if (outcome == detail::ResponseReader::Outcome::malformed)
            throw failWith(URLErrorCode::badServerResponse);
        if (closed) {
            if (!reader.hasHead()) {
                if (closedBeforeAnswer()) {
                    tryKept = false;
                    continue;
                }
                throw failWith(URLErrorCode::networkConnectionLost);
            }
            closeCarried();
            if (reader.closed() != detail::ResponseReader::Outcome::complete)
                throw URLError(URLErrorCode::networkConnectionLost);
            return answer;
        }
        // Complete by its framing: the connection serves the next exchange unless either side ends it.
        if (carried) {
            // On a pipeline, the bytes past this answer begin the next one.
            std::lock_guard guard(mutex_);
            socket_ = -1;
            if (serverCloses) {
                ::close(carried->socket);
                carried->socket = -1;
            } else {
                carried->pending = reader.takeTrailingBytes();
            }
            return answer;
        }
        {
            std::lock_guard guard(mutex_);
            const int kept = socket_;
            socket_ = -1;
            if (!serverCloses && !reader.hasTrailingBytes())
                be::KeptConnections::shared().put(hostKey_, kept);
            else
                ::close(kept);
        }
        return answer;
    }
}

BlockingPipeline::~BlockingPipeline()
{
    // A connection whose every answer was read serves the next exchange to the host.
    if (carried_.socket >= 0 && waiting_.empty() && carried_.pending.empty())
        be::KeptConnections::shared().put(hostKey_, std::exchange(carried_.socket, -1));
    drop();
}

void BlockingPipeline::drop()
{
    if (carried_.socket >= 0)
        ::close(carried_.socket);
    carried_.socket = -1;
    carried_.pending.clear();
    waiting_.clear();
    releaseOpening();
}

void BlockingPipeline::releaseOpening()
{
    if (!holdsOpening_)
        return;
    holdsOpening_ = false;
    be::KeptConnections::shared().opened(hostKey_);
}

bool BlockingPipeline::connect(BlockingExchange& first)
{
    in_addr address{};
    if (::inet_pton(AF_INET, first.host_.c_str(), &address) != 1)
        return false;
    hostKey_ = first.hostKey_;
    const auto turn = be::KeptConnections::shared().take(hostKey_, true, first.endedFlag_);
    if (turn.ended)
        return false;
    if (turn.socket >= 0) {
        carried_.socket = turn.socket;
        return true;
    }
    holdsOpening_ = true;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        releaseOpening();
        return false;
    }
    if (!be::connectTo(socket, address, first.port_)) {
        ::close(socket);
        releaseOpening();
        return false;
    }
    carried_.socket = socket;
    return true;
}

void BlockingPipeline::send(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges)
{
    std::vector<BlockingExchange*> going;
    going.reserve(exchanges.size());
    for (const auto& exchange : exchanges) {
        if (!exchange || exchange->endedFlag_.load())
            continue;
        // One host's connection carries only that host's requests.
        if (carried_.socket >= 0 && exchange->hostKey_ != hostKey_)
            continue;
        if (carried_.socket < 0 && !waiting_.empty())
            break;
        if (carried_.socket < 0 && !connect(*exchange))
            return;
        going.push_back(exchange.get());
    }
    if (going.empty())
        return;
    std::string heads;
    for (auto* exchange : going)
        heads += exchange->requestHead();
    for (std::size_t sent = 0; sent < heads.size();) {
        const ssize_t wrote = ::send(carried_.socket, heads.data() + sent, heads.size() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            // Nothing sent on it can be trusted to be answered: every exchange runs alone.
            drop();
            return;
        }
        sent += static_cast<std::size_t>(wrote);
    }
    for (auto* exchange : going) {
        exchange->touch();
        waiting_.push_back(exchange);
    }
}

BlockingExchange::Answer BlockingPipeline::run(BlockingExchange& exchange,
                                               const BlockingExchange::BodyRoom& bodyRoom)
{
    if (waiting_.empty() || waiting_.front() != &exchange || carried_.socket < 0) {
        // Its answer is not the next on the connection (it was never sent there, or an answer before
        // it was not read): the connection can carry nothing more.
        if (std::find(waiting_.begin(), waiting_.end(), &exchange) != waiting_.end())
            drop();
        return exchange.run(bodyRoom);
    }
    waiting_.pop_front();
    // The server took the connection once an answer comes, or it never will: another may be opened.
    struct Opening {
        BlockingPipeline& pipeline;
        ~Opening()
        {
            pipeline.releaseOpening();
            if (pipeline.carried_.socket < 0)
                pipeline.drop();
        }
    } opening{*this};
    return exchange.exchange(bodyRoom, nullptr, false, &carried_);
}

BlockingExchangeGroup::~BlockingExchangeGroup()
{
    endAll();
}

void BlockingExchangeGroup::add(const std::shared_ptr<BlockingExchange>& exchange)
{
    std::lock_guard guard(mutex_);
    running_.insert(exchange);
}

void BlockingExchangeGroup::remove(const std::shared_ptr<BlockingExchange>& exchange)
{
    std::lock_guard guard(mutex_);
    running_.erase(exchange);
}

void BlockingExchangeGroup::add(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges)
{
    std::lock_guard guard(mutex_);
    running_.insert(exchanges.begin(), exchanges.end());
}

void BlockingExchangeGroup::remove(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges)
{
    std::lock_guard guard(mutex_);
    for (const auto& exchange : exchanges)
        running_.erase(exchange);
}

void BlockingExchangeGroup::endAll()
{
    std::set<std::shared_ptr<BlockingExchange>> running;
    {
        std::lock_guard guard(mutex_);
        running.swap(running_);
    }
    for (const auto& exchange : running)
        exchange->end(URLErrorCode::cancelled);
}

} // namespace tess::http
