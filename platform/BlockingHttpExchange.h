#pragma once

#include "platform/HttpSession.h"
#include "platform/TimeSource.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// One GET answered whole into memory on the calling thread, over a blocking connection to a numeric
// IPv4 address (the local daemon). A restore of thousands of small files spent most of its main-thread
// time sending each request, reading each answer and handing the bytes to a worker; a worker that reads
// the answer itself goes straight on to write the file. The answer's framing is read by the session's
// own reader, with the same rules: an answer completes without an error only when its body ended as it
// said it would, and every failure is the URLError the session would have given.
namespace tess::http {

class BlockingPipeline;

class BlockingExchange {
public:
    struct Answer {
        Response response;
        std::string body;
    };
    // Supplies the room for an announced body of this many bytes: a buffer whose size is the room, its
    // bytes overwritten by the body's (a shorter room grows as the bytes come, a longer one is cut to
    // the body).
    using BodyRoom = std::function<std::string(std::size_t announced)>;
    // Takes the body's bytes piece by piece as they arrive, in place of the answer's body; what it
    // throws ends the exchange (its connection is not kept).
    using BodySink = std::function<void(std::string_view piece)>;

    // An exchange for the request when it can go this way (a GET without a body to an http URL whose
    // host is a numeric IPv4 address: no name to look up), else null.
    static std::shared_ptr<BlockingExchange> make(Request request);
    // The same for a request its caller shares (and never changes): the exchange reads that one instead
    // of a copy of its texts.
    static std::shared_ptr<BlockingExchange> make(std::shared_ptr<const Request> request);
    // Exchanges of GETs of these paths (and queries) on the host of `model`'s URL, each sent with the
    // model's method, headers and time-out, and answered as make() answers a request of the model's
    // origin followed by the path: one reading of the URL and one request for a run of reads of a
    // host, where each read's own request (its URL checked and read twice, its headers made again)
    // cost the thread that made them more than the daemon spent answering. Made in order up to the
    // first path that cannot go this way (the model's URL not of the plain form, a path not plain),
    // none after it.
    static std::vector<std::shared_ptr<BlockingExchange>>
    makeForPaths(std::shared_ptr<const Request> model, std::vector<std::string> pathsAndQueries);

    BlockingExchange(std::shared_ptr<const Request> request, std::string host, std::uint16_t port,
                     std::string hostHeader, std::string pathAndQuery);
    ~BlockingExchange();
    BlockingExchange(const BlockingExchange&) = delete;
    BlockingExchange& operator=(const BlockingExchange&) = delete;

    // Runs the exchange on the calling thread (a worker, never the main thread); throws URLError. A kept
    // connection that turns out closed before any answer came carries the request once more over a new
    // one; a connection whose answer ended by its framing is kept for the next exchange to the host.
    Answer run(const BodyRoom& bodyRoom = {});
    // The same, with every byte of the body (an error answer's too) handed to `sink` through one small
    // buffer of the calling thread's instead of held: a large body never sits in memory whole.
    Answer run(const BodySink& sink);
    // The same for a successful answer (status 2xx) only: any other answer's body stays in the answer, as
    // run() gives it, for its error text; the sink then gets nothing.
    Answer runSuccessInto(const BodySink& sink);

    // Ends run() with URLError(code), from any thread; the first end wins. Before run() it makes run()
    // fail at once.
    void end(URLErrorCode code);

    // The longest waits for the answer, kept by run() itself on the thread that runs it: a process
    // without an event loop has nothing else to end a request to a peer that stopped answering. Either
    // limit ends the exchange with timedOut; zero is no limit.
    struct WaitLimits {
        // Without a byte of the answer, counted again from each byte that comes.
        std::chrono::nanoseconds withoutData{0};
        // From the start of run().
        std::chrono::nanoseconds sinceStart{0};
        // The clock both are counted on, and the wait for the socket to have bytes (or its end) within
        // a span: false when the span passed first. Defaults: the steady clock and poll().
        std::function<std::chrono::steady_clock::time_point()> now;
        std::function<bool(int socket, std::chrono::nanoseconds within)> waitReadable;
    };
    // Before run().
    void limitWaits(WaitLimits limits);

    // Arms the idle and whole-exchange limits on the installed time source (main thread): the request's
    // own time-out (else `idleLimit`) as the longest wait for more data, and `resourceLimit` (never
    // shorter than the request's own time-out) for the whole exchange; either ends it with timedOut.
    static void armTimeouts(const std::shared_ptr<BlockingExchange>& exchange,
                            std::chrono::duration<double> idleLimit,
                            std::chrono::duration<double> resourceLimit);
    // Stops the limits (main thread); also done when the exchange goes.
    void disarmTimeouts();

    // The limits armTimeouts gives one exchange, for one of several armed together.
    struct TimeoutLimits {
        std::chrono::duration<double> idleLimit{0};
        std::chrono::duration<double> resourceLimit{0};
    };
    // Arms each exchange's limits as armTimeouts arms them, all counted from now, on a single wake
    // (held by the first exchange) that judges every exchange at each of their own moments: a reader of
    // a run of small answers armed and cancelled a wake on the time source for each, more than the
    // daemon spent answering. The exchanges go together; disarming the first stops them all (main
    // thread, as armTimeouts).
    static void armTimeoutsTogether(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges,
                                    const std::vector<TimeoutLimits>& limits);

private:
    friend class BlockingPipeline;
    // A connection a pipeline lends an exchange whose request it sent: the bytes that came past the
    // answer before (the start of this one) and, once this answer is read, those past it. The socket
    // is -1 once the exchange closed it.
    struct Carried {
        int socket = -1;
        std::string pending;
    };

    std::string requestHead() const;
    void touch();
    // Gives back the place among the connections being opened to the host, when this exchange holds one.
    void releaseOpening();
    int connect(bool& reused);
    void closeSocket();
    void armIdle(std::chrono::nanoseconds delay);
    // Sets the limits and their start as armTimeouts does; the first moment either may pass, or max.
    std::chrono::nanoseconds startLimits(std::chrono::duration<double> idleLimit,
                                         std::chrono::duration<double> resourceLimit,
                                         TimeSource::TimePoint startedAt, std::int64_t ticks);
    // At this moment: true when a limit has passed (and the exchange is ended), else the span to the
    // next moment one may pass in `next` (max for none).
    bool limitPassed(TimeSource::TimePoint now, std::int64_t ticks, std::chrono::nanoseconds& next);
    struct TogetherWake;
    static void armTogether(const std::shared_ptr<TogetherWake>& together, std::chrono::nanoseconds delay);
    // Waits within the limits for the socket to have bytes; a limit that passes first ends the exchange.
    void awaitBytes(int socket);
    Answer exchange(const BodyRoom& bodyRoom, const BodySink* sink, bool sinkTakesSuccessOnly = false,
                    Carried* carried = nullptr);

    std::shared_ptr<const Request> requestShare_;
    const Request& request_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::string hostHeader_;
    std::string pathAndQuery_;
    // "host:port", the kept connections' key, made once for the exchange's connects and returns.
    std::string hostKey_;
    // For an exchange made for a path beside its model's: the model's origin, which the answer's URL
    // begins with in place of the model's own URL.
    std::optional<std::string_view> origin_;
    std::mutex mutex_;
    int socket_ = -1;
    std::optional<URLErrorCode> ended_;
    std::atomic<bool> endedFlag_{false};
    // Whether run() holds a place among the connections being opened (run()'s thread only).
    bool holdsOpening_ = false;
    std::atomic<std::int64_t> lastActivity_{0};
    std::chrono::nanoseconds idleLimit_{0};
    TimeSource::TimePoint startedAt_{};
    std::chrono::nanoseconds resourceLimit_{0};
    ScheduledWake idleTimer_;
    std::optional<WaitLimits> waitLimits_;
    std::chrono::steady_clock::time_point waitStartedAt_{};
    std::chrono::steady_clock::time_point lastBytesAt_{};
    std::weak_ptr<BlockingExchange> self_;
};

// Several exchanges' requests to one host sent on one connection ahead of their answers, which the
// calling thread then reads in the order the requests went (HTTP/1.1 pipelining). A thread that does
// other work between answers finds the next one already there instead of asking for it and sleeping
// until it comes, and the server reads several requests at once. Each answer is read as run() reads it,
// with the same checks, ends and errors; an exchange whose request could not go, or whose answer had not
// begun when the connection ended, runs alone as run() runs it. Used by one thread.
class BlockingPipeline {
public:
    BlockingPipeline() = default;
    ~BlockingPipeline();
    BlockingPipeline(const BlockingPipeline&) = delete;
    BlockingPipeline& operator=(const BlockingPipeline&) = delete;

    // Sends the exchanges' requests behind those sent already, in one write (a kept connection to the
    // host, else a new one, carries them); any that cannot go are left to run alone.
    void send(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges);
    // The exchange's answer as exchange.run(bodyRoom) gives it: read from the connection when its
    // request went there and it is the next answer due, else by run() alone (and then the connection
    // carries nothing more).
    BlockingExchange::Answer run(BlockingExchange& exchange, const BlockingExchange::BodyRoom& bodyRoom = {});

private:
    bool connect(BlockingExchange& first);
    void releaseOpening();
    // Closes the connection: the exchanges whose answers were due on it run alone.
    void drop();

    std::string hostKey_;
    BlockingExchange::Carried carried_;
    std::deque<BlockingExchange*> waiting_;
    // Whether the connection was opened anew and holds one of the host's openings until its first answer.
    bool holdsOpening_ = false;
};

// The blocking exchanges an owner runs, so that its end (or a cancellation of all its requests) ends
// them as a session's end ends its tasks. Safe from any thread.
class BlockingExchangeGroup {
public:
    ~BlockingExchangeGroup();
    void add(const std::shared_ptr<BlockingExchange>& exchange);
    void remove(const std::shared_ptr<BlockingExchange>& exchange);
    // The same for a run of exchanges, under one taking of the group's lock.
    void add(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges);
    void remove(const std::vector<std::shared_ptr<BlockingExchange>>& exchanges);
    // Ends every exchange in the group with cancelled.
    void endAll();

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<BlockingExchange>> running_;
};

} // namespace tess::http
