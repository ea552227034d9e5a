#pragma once

#include "platform/HttpMessage.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QIODevice;
class QTcpSocket;

// One HTTP/1.1 request and its answer, read on the main thread.
// The session's tasks run on it rather than on Qt's network access manager because that manager can
// end an answer cut off mid-body (before its announced length, or before the last chunk of a chunked
// body) as if it were whole; here the body's framing is read directly, so an answer only completes
// without an error when its body ended as it said it would.
namespace tess::http::detail {

// Connections left open after a whole answer, per "host:port", for the session's next requests: a
// connection per request costs both ends a handshake and a teardown, which dominates short calls to a
// local daemon. Main thread only. A connection the server closes while it waits here is dropped.
class ConnectionPool {
public:
    static constexpr std::size_t kMaximumIdlePerHost = 8;

    ConnectionPool() = default;
    // Keeps up to `maximumIdlePerHost` connections per host (at least kMaximumIdlePerHost).
    explicit ConnectionPool(std::size_t maximumIdlePerHost)
        : maximumIdlePerHost_(std::max(maximumIdlePerHost, kMaximumIdlePerHost))
    {
    }
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // An open connection to the host with nothing unread on it, or null. The caller owns it.
    QTcpSocket* take(const std::string& hostKey);
    // Keeps a connection that carries no request (its signals already disconnected).
    void put(const std::string& hostKey, QTcpSocket* socket);
    std::size_t idleCount() const;
    std::size_t maximumIdlePerHost() const { return maximumIdlePerHost_; }
    // Closes a kept connection that something arrived on (bytes or its end): it can carry no further
    // request. One the pool no longer keeps is left alone.
    void drop(const std::string& hostKey, QTcpSocket* socket);

private:
    std::map<std::string, std::vector<QTcpSocket*>> idle_;
    std::size_t maximumIdlePerHost_ = kMaximumIdlePerHost;
};

struct ExchangeEvents {
    // The answer's head, the exchange's no longer: the callee may move it away.
    std::function<void(Response&)> head;
    std::function<void(std::string_view bytes)> data;
    // Body bytes the socket has taken so far, and the body's length.
    std::function<void(std::int64_t sent, std::int64_t total)> sent;
    // Anything happened on the connection (for idle limits).
    std::function<void()> activity;
    // Called once: no error when the whole answer arrived.
    std::function<void(std::optional<URLErrorCode>)> finished;
    // With a follow-up (setFollowUp) whose head went out on the connection: the answer ended by its
    // framing with a 2xx status and neither side asked to close, so the connection goes to the
    // follow-up, with the bytes read past this answer (the start of the follow-up's) and how many of the
    // follow-up's head bytes the socket still holds. Answers whether it took the connection (it owns it
    // then); one not taken is closed. Called just before `finished`; in every other end the connection
    // is closed, since the follow-up's request is on it.
    std::function<bool(QTcpSocket* socket, std::string pastAnswer, std::int64_t unsentHeadBytes)> handOff;
};

class HttpExchange {
public:
    // The body is the bytes, or the device when one is given (opened for reading, streamed in pieces).
    // With a pool, a request goes over an idle connection when there is one (and once more over a new
    // connection when that one turns out closed before any answer came, its body sent again whole: from
    // memory, or from a device rewound to where the body started), and a connection whose answer ended
    // by its framing goes back to the pool. A body from a sequential device cannot be sent twice, so it
    // always goes over a new connection.
    HttpExchange(Request request, std::string bodyBytes, QIODevice* bodyDevice, bool hasBody,
                 ExchangeEvents events, std::weak_ptr<ConnectionPool> pool = {});
    // The same with a body from memory that the caller shares (and keeps unchanged until the exchange
    // ends) instead of one the exchange owns.
    HttpExchange(Request request, std::shared_ptr<const std::vector<std::uint8_t>> sharedBodyBytes,
                 ExchangeEvents events, std::weak_ptr<ConnectionPool> pool = {});
    // The same two with the caller's request read where it is instead of copied: the caller keeps it,
    // unchanged, for as long as the exchange lives (a session's task holds the request of each exchange
    // it runs, two for every upload).
    HttpExchange(const Request* request, std::string bodyBytes, QIODevice* bodyDevice, bool hasBody,
                 ExchangeEvents events, std::weak_ptr<ConnectionPool> pool = {});
    HttpExchange(const Request* request, std::shared_ptr<const std::vector<std::uint8_t>> sharedBodyBytes,
                 ExchangeEvents events, std::weak_ptr<ConnectionPool> pool = {});
    // Drops the connection; no event is delivered after this.
    ~HttpExchange();
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    void start();

    // The pieces of an absolute http URL that a request needs; nullopt when it is not one.
    struct Target {
        std::string host;
        std::uint16_t port = 80;
        std::string hostHeader;
        std::string pathAndQuery;
    };
    static std::optional<Target> parseTarget(const std::string& url);
    // "host:port", the key connections are counted and kept under.
    static std::string hostKeyOf(std::string_view host, std::uint16_t port);
    // The target as the URL parser reads it, for a URL of any form; parseTarget's reading of every URL
    // that plainTarget leaves.
    static std::optional<Target> parsedTarget(const std::string& url);
    // The target of a URL in the plain form every request to the daemon has, read without the URL
    // parser (whose work on each request cost more than writing the request's head); nullopt for any
    // other URL, which parseTarget gives to the parser. What it reads is what the parser reads.
    static std::optional<Target> plainTarget(std::string_view url);
    // Whether plainTarget reads a target from the URL, answered without making one: every request to
    // the daemon is checked this way as it is built, and parsed once more as it starts.
    static bool isPlainTarget(std::string_view url);
    // Whether a path and query (from its "/" on) is of that plain form: the URL of a plain origin
    // ("http://" and a dotted IPv4 address, maybe a port) followed by it is then a plain target whose
    // path and query are these very characters.
    static bool isPlainPathAndQuery(std::string_view pathAndQuery);

    // start() for a caller that already parsed the request's URL into `target`.
    void start(Target target);

    // The head of a body-less request to the same host, written on this exchange's connection as soon
    // as all of this request is with the socket (HTTP/1.1 pipelining), so that it leaves without
    // waiting for this answer. Before start(). See ExchangeEvents::handOff.
    void setFollowUp(std::string head);
    // Starts the exchange on a connection that another exchange handed over with this request already
    // written on it: `pastAnswer` are the bytes read past the other's answer, `unsentHeadBytes` how many
    // of this request's head the socket still holds. Nothing is read before readAdopted(). When the
    // connection closes before any of the answer came, the request goes once more over a new
    // connection, as one over a kept connection does.
    void adopt(Target target, QTcpSocket* socket, std::string pastAnswer, std::int64_t unsentHeadBytes);
    // Reads the adopted connection's answer as far as it has come: the bytes the other exchange read
    // past its own answer, then what the kernel holds (which announces nothing more by itself). Called
    // once the other exchange's end has been delivered, so that an answer already in hand is taken on
    // the same turn instead of on one more turn of the event loop.
    void readAdopted();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The request line and the headers of a request as an exchange sends them, without the blank line that
// ends the head: the caller's headers (its own framing headers left out), and Host when it gives none.
// `room` more bytes are reserved behind them, for what the caller appends.
std::string requestHeadLines(const Request& request, std::string_view pathAndQuery,
                             std::string_view hostHeader, std::size_t room = 0);

// Reads an HTTP/1.1 answer from the bytes as they arrive. Exposed for tests of the framing rules.
class ResponseReader {
public:
    enum class Outcome { needMore, complete, malformed };

    explicit ResponseReader(bool headRequest) : headRequest_(headRequest) {}

    // Takes the final head: the reader keeps no copy of it, so the callee may move it away.
    using HeadSink = std::function<void(Response&)>;
    // Consumes the bytes; calls onHead once for the final head and onData for body bytes.
    Outcome feed(std::string_view bytes, const HeadSink& onHead,
                 const std::function<void(std::string_view)>& onData);
    // The connection closed: complete when the body had no other end (neither length nor chunks).
    Outcome closed() const;
    bool hasHead() const { return stage_ != Stage::head; }
    // Bytes came after the whole answer (the connection cannot carry another one).
    bool hasTrailingBytes() const { return trailingBytes_ || (stage_ == Stage::done && !buffer_.empty()); }
    // The bytes that came with the end of the whole answer, past it: the start of the next answer on
    // the connection when a request was written behind this one. Only those the reader was given in
    // the feed that completed the answer; empty before the answer is whole.
    std::string takeTrailingBytes();

private:
    enum class Stage { head, lengthBody, chunkSize, chunkData, chunkDataEnd, trailers, untilClose, done };
    Outcome readHead(const HeadSink& onHead);

    bool headRequest_;
    Stage stage_ = Stage::head;
    std::string buffer_;
    std::uint64_t remaining_ = 0;
    bool trailingBytes_ = false;
};

} // namespace tess::http::detail
