#pragma once

#include "platform/base/SerialExchangePlacement.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tess::localdaemon {

// How large a request's head may be before it is refused with 431: its bytes (request line and blank
// line included) and its header lines.
struct HeadLimits {
    std::size_t maxBytes = 64 << 10;
    std::size_t maxLines = 100;
};

// A request's head as the connection reads it before the HTTP library does, with the decisions that
// must be made before anything else: its size, its framing and where its body ends.
struct RequestHead {
    enum class Body { none, length, chunked };

    // The length of the head, blank line included.
    std::size_t size = 0;
    // A status to answer with before closing the connection (400, 431 or 501), and the answer's reason.
    int refusal = 0;
    std::string refusalReason;
    std::string method;
    // The path as the library's router sees it (percent-decoded, without the query).
    std::string path;
    // The first Authorization field with a value, as the library keeps it (percent-decoded): the one
    // field looked at before the library parses the head itself, so no other is copied out of the head.
    std::optional<std::string> authorization;
    Body body = Body::none;
    std::uint64_t contentLength = 0;
    // The body is passed on byte for byte (no content coding).
    bool plainBody = true;
    // The connection must close after the answer: a body the library does not read for this method, or
    // a Content-Length beside a Transfer-Encoding (which the chunked framing overrides).
    bool closeAfter = false;
};

// Reads the head at the start of `bytes`. nullopt while it is not complete and still within `limits`;
// otherwise the head, refused (`refusal` set) when it breaks the limits or its framing is malformed
// (RFC 9112: a Content-Length that is not a plain number, two different ones, a Transfer-Encoding whose
// last coding is not chunked, lines that do not end in CRLF, folded lines, a bad field name).
std::optional<RequestHead> inspectRequestHead(std::string_view bytes, const HeadLimits& limits);

// A GET request whose answer may be written without the library: HTTP/1.1, a path and query with
// nothing to decode, and no header field but the few an object download sends (Host, Authorization,
// Accept, User-Agent, a Connection that keeps the connection alive, an Accept-Encoding of the identity
// coding alone, a single plain Range), each once. Anything else (another content coding to accept, an
// expectation, a second Range, a closing Connection, a request line the library would refuse as too
// long) changes what the library answers or how.
struct PlainGetRequest {
    std::string_view path;
    // After the '?' (empty without one).
    std::string_view query;
    // A Range value of the form bytes=A-B (A <= B), bytes=A- or bytes=-N, which the library takes as one
    // range as it is.
    std::optional<std::string_view> range;
};
std::optional<PlainGetRequest> plainGetRequest(std::string_view head);

// An object upload whose body may be received and answered without the library: a PUT of HTTP/1.1, a
// path and query with nothing to decode, a Content-Length, and no header field but the few an upload
// from the program sends (Host, Authorization, Content-Type, Content-Length, Accept, User-Agent, a
// Connection that keeps the connection alive), each once. Anything else (an expectation, user metadata,
// another framing, a closing Connection) changes what the library answers or how.
struct PlainUploadRequest {
    std::string_view path;
    // After the '?' (empty without one).
    std::string_view query;
};
std::optional<PlainUploadRequest> plainUploadRequest(std::string_view head);

// Follows a chunked body byte by byte: the sizes, the CRLF after each chunk's data, the last chunk and
// the blank line after it (no trailer fields, as the library takes none).
class ChunkedBodyCheck {
public:
    // False once the bytes break the framing (data longer than its chunk size, a size that is not
    // hexadecimal, a missing CRLF).
    bool feed(const char* data, std::size_t size);
    bool done() const { return state_ == State::done; }

private:
    enum class State { size, extension, sizeEnd, data, dataEnd, dataEndLf, lastEnd, lastEndLf, done, broken };
    State state_ = State::size;
    std::uint64_t left_ = 0;
    int digits_ = 0;
};

// One client connection as the server reads it: requests are read from one buffer for the connection's
// whole life, so that requests sent back to back are served in order, and the library is shown exactly
// one request's bytes at a time (its head, then only as much body as the framing announced).
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int socket, std::chrono::milliseconds readTimeout,
                     std::chrono::milliseconds writeTimeout);

    // Waits up to `idle` for the next request's first byte; false when none comes or the peer left.
    // `alone` tells whether no other connection of the server is in a request: the thread serving a
    // client that sends one request at a time on this connection alone looks for the next request
    // awake for a while before it sleeps (see SerialExchangeLookout); where it does not look (few
    // processors, a client slower than the look) it stays on the processor the client sends from (see
    // SerialExchangePlacement) until the exchange pauses, another connection is in a request, or the
    // connection ends.
    bool awaitRequest(std::chrono::milliseconds idle, bool alone);
    // Reads until a whole head is buffered; nullopt when the peer leaves or pauses past the read
    // time-out first. A head past the limits comes back refused as soon as that is known.
    std::optional<RequestHead> readHead(const HeadLimits& limits);
    // From now on the library reads this request, whose head `authorized` says carries the API password.
    void beginRequest(const RequestHead& head, bool authorized);
    // Whether the request begun last carries the API password, as its head was judged before the
    // library parsed it (from the field the library's own look-up finds); none before the first.
    std::optional<bool> requestAuthorized() const { return requestAuthorized_; }
    // The bytes of the current request's head not read by the library yet (all of it before it reads).
    std::string_view unreadHead() const;
    // The request's head is taken as read, its answer written without the library.
    void skipHead();
    // Whether the library read the request to its last byte, so that the next one can follow.
    bool requestConsumed() const;
    // Writes a complete answer that closes the connection.
    void answerAndClose(int status, const std::string& reason);
    // Sends the answer's bytes still held back (see write); false when the connection failed.
    bool flush();
    // Whether the next request's whole head already arrived behind the current one (sent ahead by a
    // client that pipelines its requests): an answer held back then goes out with the next one's
    // instead of in a segment and a wake-up of the client of its own.
    bool holdsNextWholeHead() const;
    // Sends the held bytes and then `size` bytes from `data` at once, however few they are, instead
    // of holding a small write: for an answer's last bytes, which would otherwise be copied in only to
    // be sent in the same system call. False when the connection failed.
    bool writeNow(const char* data, std::size_t size);

    // The body bytes still to come when the rest of the body may be read straight from the socket by
    // the caller: a plain body with a length, none of whose bytes are buffered here.
    std::optional<std::uint64_t> directlyReadableBody() const;
    // `count` body bytes were read from socket() past this stream.
    void consumedDirectly(std::uint64_t count);
    // The body broke its chunked framing.
    bool framingBroken() const { return framingBroken_; }

    // Whether the server's watch for a slow head holds no deadline for this connection now: a head's
    // arrival released it and no answer since set a new one. Kept by the answers the server writes
    // itself; a request the library answers sets the watch on its own, and leaves this false.
    bool watchReleased() const { return watchReleased_; }
    void setWatchReleased(bool released) { watchReleased_ = released; }

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return socket_; }

private:
    std::size_t buffered() const { return filled_ - offset_; }
    // Room for `size` more bytes after the buffered ones, kept from request to request and never
    // cleared: a receive into it costs the kernel's copy and nothing more.
    char* roomFor(std::size_t size);
    // The numeric host and port of the socket's peer (getpeername) or own end (getsockname).
    void numericAddressOf(int (*lookUp)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const;
    void cachedAddressOf(std::optional<std::pair<std::string, int>>& cache,
                         int (*lookUp)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const;
    // The events of `events` that came within `limit` (0 when none did).
    short pollFor(short events, std::chrono::milliseconds limit) const;
    bool waitReadable(std::chrono::milliseconds limit) const;
    bool waitWritable() const;
    // Receives up to `size` bytes into `into`, waiting up to the read time-out only when none are there
    // yet (most reads find their bytes arrived, and skip the wait's system call). What recv gave; -1
    // with `timedOut` set when nothing came in time.
    ssize_t receive(char* into, std::size_t size, bool& timedOut);
    // Receives up to `size` bytes into the buffer, as receive does.
    ssize_t receiveIntoBuffer(std::size_t size, bool& timedOut);
    // Sends the held bytes and then `size` bytes from `data`, all of them, in as few system calls as
    // the socket takes; false when the connection failed or stayed full past the write time-out.
    bool sendAll(const char* data, std::size_t size);
    void take(std::size_t count);

    int socket_;
    std::chrono::milliseconds readTimeout_;
    std::chrono::milliseconds writeTimeout_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t filled_ = 0;
    std::size_t offset_ = 0;
    // The current request: head bytes the library has not read yet, and its body.
    std::size_t headLeft_ = 0;
    RequestHead::Body body_ = RequestHead::Body::none;
    std::uint64_t bodyLeft_ = 0;
    bool plainBody_ = true;
    ChunkedBodyCheck chunked_;
    bool framingBroken_ = false;
    bool watchReleased_ = false;
    std::optional<bool> requestAuthorized_;
    bool ended_ = false;
    // Small writes of an answer not sent yet: an answer's head goes out with its body (or the body's
    // first piece) in one segment, instead of one system call and segment each.
    std::string held_;
    bool writeFailed_ = false;
    // Whether awaitRequest waits in a blocking receive (1) or for readiness (-1); 0 until its first wait.
    int blockingReceive_ = 0;
    WaitPlacement placement_;
    // Made with the processors the connection's thread may run on as it starts serving it (a thread
    // is held only within a connection's waits).
    SerialExchangeLookout lookout_{callingThreadProcessorCount()};
    // The connection's two ends, looked up once (the library asks for them on every request).
    mutable std::optional<std::pair<std::string, int>> remote_;
    mutable std::optional<std::pair<std::string, int>> local_;
};

// The reason phrase of a status the daemon answers with ("Error" for others).
std::string httpReasonPhrase(int status);

// The connection of the request being handled on this thread; null outside a request.
ConnectionStream* currentConnection();

// cpp-httplib's server with connections read by ConnectionStream: a request's head is bounded and
// checked before the library parses it, and a request without the API password is answered without
// reading its body and its connection closed.
class GuardedServer final : public httplib::Server {
public:
    // `authorized` tells whether a request's Authorization value (empty when it has none) carries the
    // API password (the same answer for the same value, for the server's whole life).
    explicit GuardedServer(std::function<bool(std::string_view)> authorized);

    // Answers an authorized request without a body, or with a plain body of announced length, before
    // the library parses it, for a connection that stays open after the answer: nullopt leaves the
    // request to the library (nothing read of it, nothing written), otherwise whether the connection may
    // go on. Set before the server starts.
    using DirectAnswer = std::function<std::optional<bool>(ConnectionStream&, const RequestHead&)>;
    void answerDirectly(DirectAnswer answer) { directAnswer_ = std::move(answer); }
    // Whether the server is stopping (the library then ends a streamed body where it is).
    bool stopping() const { return svr_sock_ == INVALID_SOCKET; }
    // The Keep-Alive value the library gives an answer on a connection that stays open.
    const std::string& keepAliveValue();

private:
    bool process_and_close_socket(socket_t sock) override;

    std::function<bool(std::string_view)> authorized_;
    HeadLimits limits_;
    DirectAnswer directAnswer_;
    std::string keepAliveValue_;
    std::once_flag keepAliveOnce_;
    // Connections whose request is being read, handled or answered.
    std::atomic<int> inRequest_{0};
};

} // namespace tess::localdaemon
