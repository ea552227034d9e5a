#include "local-daemon/HttpConnection.h"

#include "platform/base/AsciiText.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace tess::localdaemon {

namespace {

thread_local ConnectionStream* current = nullptr;

// The size of the reads the library expects a stream to make for small requests: its own line reader
// takes a byte at a time.
constexpr std::size_t kReadPiece = 4096;

// The room the first receive of a request offers: a client sends a small body with its head in one
// write (a 4 KiB upload is a few hundred bytes more than kReadPiece), which then arrives in one receive
// instead of two.
constexpr std::size_t kRequestReadPiece = 64 << 10;

// Writes up to this size each are held back to go out with the next one or at the answer's end, up to
// kHeldBytesLimit in all. A client that pipelines its reads of records (about 5 KiB each, 16 at a time)
// then gets a run's answers in one segment and one wake-up, instead of one for every three records; a
// larger write goes out at once with the held bytes, without being copied in first.
constexpr std::size_t kHeldWriteLimit = 16 << 10;
constexpr std::size_t kHeldBytesLimit = 128 << 10;

RequestHead refused(int status, std::string reason)
{
    RequestHead head;
    head.refusal = status;
    head.refusalReason = std::move(reason);
    return head;
}

// The bytes a field name may hold (RFC 9110's tchar), looked up once for each byte of every name.
constexpr std::array<bool, 256> kTokenCharacters = [] {
    std::array<bool, 256> table{};
    for (int c = 'a'; c <= 'z'; ++c)
        table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        table[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c)
        table[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

bool isTokenCharacter(char c)
{
    return kTokenCharacters[static_cast<unsigned char>(c)];
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Whether the library reads a body for this method (it reads none for the others, whatever the head
// announces).
bool libraryReadsBody(const std::string& method, bool hasLength)
{
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI" ||
           (method == "DELETE" && hasLength);
}

// The text percent-decoded as the library decodes paths and header values ('+' stays as it is); a
// text without a '%' is its own decoding, and is taken as it is.
std::string percentDecoded(std::string_view text)
{
    if (text.find('%') == std::string_view::npos)
        return std::string(text);
    return httplib::detail::decode_url(std::string(text), false);
}

struct ScopedConnection {
    explicit ScopedConnection(ConnectionStream& stream) { current = &stream; }
    ~ScopedConnection() { current = nullptr; }
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;
};

} // namespace

std::optional<RequestHead> inspectRequestHead(std::string_view bytes, const HeadLimits& limits)
{
    RequestHead head;
    std::size_t at = 0;
    std::size_t lines = 0;
    bool requestLine = true;
    std::vector<std::string_view> lengths;
    std::vector<std::string_view> encodings;
    for (;;) {
        const std::size_t end = bytes.find('\n', at);
        if (end == std::string_view::npos || end + 1 > limits.maxBytes) {
            if (std::min(bytes.size(), end == std::string_view::npos ? bytes.size() : end + 1) >
                limits.maxBytes)
                return refused(431, "");
            return std::nullopt;
        }
        std::string_view line = bytes.substr(at, end + 1 - at);
        at = end + 1;
        if (line.size() < 2 || line[line.size() - 2] != '\r')
            return refused(400, "malformed line ending");
        line.remove_suffix(2);
        // Two vectorised searches of the line cost less than a test of each of its bytes.
        if (std::memchr(line.data(), '\r', line.size()) != nullptr ||
            std::memchr(line.data(), '\0', line.size()) != nullptr)
            return refused(400, "invalid characters in the head");
        if (requestLine) {
            requestLine = false;
            const std::size_t first = line.find(' ');
            const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos ||
                first == 0 || second == first + 1)
                return refused(400, "malformed request line");
            head.method = std::string(line.substr(0, first));
            const std::string_view target = line.substr(first + 1, second - first - 1);
            head.path = percentDecoded(target.substr(0, target.find('?')));
            continue;
        }
        if (line.empty()) {
            head.size = at;
            break;
        }
        if (++lines > limits.maxLines)
            return refused(431, "");
        if (line.front() == ' ' || line.front() == '\t')
            return refused(400, "folded header line");
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return refused(400, "malformed header line");
        const std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (!isTokenCharacter(c))
                return refused(400, "invalid header name");
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (asciiCaseInsensitiveEqual(name, "Content-Length"))
            lengths.push_back(value);
        else if (asciiCaseInsensitiveEqual(name, "Transfer-Encoding"))
            encodings.push_back(value);
        else if (asciiCaseInsensitiveEqual(name, "Content-Encoding") &&
                 !asciiCaseInsensitiveEqual(value, "identity"))
            head.plainBody = false;
        // The library keeps only headers with a value, percent-decoded, and answers a look-up with the
        // first of a name's fields.
        if (!value.empty() && !head.authorization && asciiCaseInsensitiveEqual(name, "Authorization"))
            head.authorization = percentDecoded(value);
    }

    for (std::string_view length : lengths) {
        if (length.empty() || length.size() > 18 ||
            length.find_first_not_of("0123456789") != std::string_view::npos)
            return refused(400, "invalid Content-Length");
        if (length != lengths.front())
            return refused(400, "conflicting Content-Length values");
    }
    if (!encodings.empty()) {
        // The library takes a body as chunked only when the one Transfer-Encoding field says exactly that.
        if (encodings.size() == 1 && asciiCaseInsensitiveEqual(encodings.front(), "chunked")) {
            head.body = RequestHead::Body::chunked;
            head.closeAfter = !lengths.empty();
        } else {
            std::string_view last;
            for (std::string_view field : encodings) {
                std::size_t from = 0;
                while (from <= field.size()) {
                    const std::size_t comma = std::min(field.find(',', from), field.size());
                    if (const std::string_view coding = trimmed(field.substr(from, comma - from));
                        !coding.empty())
                        last = coding;
                    from = comma + 1;
                }
            }
            if (!asciiCaseInsensitiveEqual(last, "chunked"))
                return refused(400, "the last transfer coding is not chunked");
            return refused(501, "unsupported transfer encoding");
        }
    } else if (!lengths.empty()) {
        head.contentLength = std::stoull(std::string(lengths.front()));
        if (head.contentLength > 0)
            head.body = RequestHead::Body::length;
    }
    if (head.body != RequestHead::Body::none && !libraryReadsBody(head.method, !lengths.empty()))
        head.closeAfter = true;
    return head;
}

bool ChunkedBodyCheck::feed(const char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        switch (state_) {
        case State::size:
            if (const int digit = asciiHexDigitValue(c); digit >= 0 && digits_ < 15) {
                left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
                ++digits_;
            } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                state_ = State::extension;
            } else if (digits_ > 0 && c == '\r') {
                state_ = State::sizeEnd;
            } else {
                state_ = State::broken;
            }
            break;
        case State::extension:
            if (c == '\r')
                state_ = State::sizeEnd;
            else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
                state_ = State::broken;
            break;
        case State::sizeEnd:
            state_ = c != '\n' ? State::broken : left_ == 0 ? State::lastEnd : State::data;
            break;
        case State::data: {
            const std::uint64_t run = std::min<std::uint64_t>(left_, size - i);
            left_ -= run;
            i += static_cast<std::size_t>(run) - 1;
            if (left_ == 0)
                state_ = State::dataEnd;
            break;
        }
        case State::dataEnd:
            state_ = c == '\r' ? State::dataEndLf : State::broken;
            break;
        case State::dataEndLf:
            state_ = c == '\n' ? State::size : State::broken;
            digits_ = 0;
            break;
        case State::lastEnd:
            state_ = c == '\r' ? State::lastEndLf : State::broken;
            break;
        case State::lastEndLf:
            state_ = c == '\n' ? State::done : State::broken;
            break;
        case State::done:
        case State::broken:
            state_ = State::broken;
            break;
        }
        if (state_ == State::broken)
            return false;
    }
    return true;
}

std::string httpReasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request URI Too Long";
    case 416:
        return "Requested Range Not Satisfiable";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    default:
        return "Error";
    }
}

ConnectionStream* currentConnection()
{
    return current;
}

ConnectionStream::ConnectionStream(int socket, std::chrono::milliseconds readTimeout,
                                   std::chrono::milliseconds writeTimeout)
    : socket_(socket), readTimeout_(readTimeout), writeTimeout_(writeTimeout)
{
}

short ConnectionStream::pollFor(short events, std::chrono::milliseconds limit) const
{
    pollfd wait{socket_, events, 0};
    const int timeout =
        static_cast<int>(std::min<std::int64_t>(limit.count(), std::numeric_limits<int>::max()));
    for (;;) {
        const int ready = ::poll(&wait, 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0 ? wait.revents : 0;
    }
}

bool ConnectionStream::waitReadable(std::chrono::milliseconds limit) const
{
    return pollFor(POLLIN, limit) != 0;
}

bool ConnectionStream::waitWritable() const
{
    return (pollFor(POLLOUT, writeTimeout_) & POLLOUT) != 0;
}

ssize_t ConnectionStream::receive(char* into, std::size_t size, bool& timedOut)
{
    timedOut = false;
    for (;;) {
        const ssize_t n = ::recv(socket_, into, size, MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return n;
        // Nothing arrived yet: wait for it as long as the read time-out allows each pause.
        if (!waitReadable(readTimeout_)) {
            timedOut = true;
            return -1;
        }
    }
}

char* ConnectionStream::roomFor(std::size_t size)
{
    if (offset_ == filled_) {
        filled_ = 0;
        offset_ = 0;
    }
    if (capacity_ - filled_ < size) {
        // The bytes already taken are left behind: what is still buffered moves to the front, and the
        // buffer grows only when that and the room do not fit (requests sent back to back never drain
        // it, and must not make it grow with every byte they pass through it).
        const std::size_t kept = filled_ - offset_;
        if (kept + size <= capacity_) {
            std::memmove(buffer_.get(), buffer_.get() + offset_, kept);
        } else {
            const std::size_t capacity = std::max(capacity_ * 2, kept + size);
            auto grown = std::make_unique_for_overwrite<char[]>(capacity);
            if (kept > 0)
                std::memcpy(grown.get(), buffer_.get() + offset_, kept);
            buffer_ = std::move(grown);
            capacity_ = capacity;
        }
        filled_ = kept;
        offset_ = 0;
    }
    return buffer_.get() + filled_;
}

ssize_t ConnectionStream::receiveIntoBuffer(std::size_t size, bool& timedOut)
{
    char* const room = roomFor(size);
    const ssize_t n = receive(room, size, timedOut);
    filled_ += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    if (n <= 0 && !timedOut)
        ended_ = true;
    return n;
}

void ConnectionStream::take(std::size_t count)
{
    offset_ += count;
    if (offset_ == filled_) {
        filled_ = 0;
        offset_ = 0;
    }
}

bool ConnectionStream::awaitRequest(std::chrono::milliseconds idle, bool alone)
{
    if (buffered() > 0)
        return true;
    if (ended_)
        return false;
    // The wait and the read of the next request's first bytes are one blocking receive, bounded by the
    // socket's receive time-out: a wait for readiness first costs each request one more system call.
    // Every other receive on the socket does not wait (MSG_DONTWAIT), so the time-out is the idle one.
    if (blockingReceive_ == 0) {
        const int flags = ::fcntl(socket_, F_GETFL);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(idle).count();
        timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
        // A zero time-out would mean no limit at all; a non-blocking socket would not wait.
        blockingReceive_ = flags >= 0 && (flags & O_NONBLOCK) == 0 && micros > 0 &&
                                   ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0
                               ? 1
                               : -1;
    }
    if (blockingReceive_ < 0)
        return waitReadable(idle);
    char* const room = roomFor(kRequestReadPiece);
    const auto receive = [&](int flags) {
        ssize_t got = 0;
        do
            got = ::recv(socket_, room, kRequestReadPiece, flags);
        while (got < 0 && errno == EINTR);
        return got;
    };
    ssize_t n = 0;
    if (const auto look = lookout_.beforeWait(alone); look.count() > 0) {
        // Awake on a processor of its own while the client works on its side: not beside it.
        placement_.release();
        const auto waitFrom = std::chrono::steady_clock::now();
        const bool came = lookFor(look, [&] {
            n = receive(MSG_DONTWAIT);
            return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        });
        if (!came)
            n = receive(0);
        lookout_.afterWait(std::chrono::steady_clock::now() - waitFrom, came);
    } else {
        // The processor the last request came from: where the client's thread runs when it sends.
        int sender = -1;
        socklen_t senderSize = sizeof sender;
        if (::getsockopt(socket_, SOL_SOCKET, SO_INCOMING_CPU, &sender, &senderSize) != 0)
            sender = -1;
        placement_.beforeWait(sender, alone);
        const auto waitFrom = std::chrono::steady_clock::now();
        n = receive(0);
        const auto waited = std::chrono::steady_clock::now() - waitFrom;
        placement_.afterWait(waited);
        lookout_.afterWait(waited, false);
    }
    filled_ += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    if (n > 0)
        return true;
    // No request follows now: the thread runs wherever it may (the stream's end lets it go too).
    placement_.release();
    // Nothing within the idle time leaves the connection as it is; an end or an error ends it.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        ended_ = true;
    return false;
}

std::optional<RequestHead> ConnectionStream::readHead(const HeadLimits& limits)
{
    // Only the bytes that arrived since the last look are searched for the head's end, so that a head
    // trickling in costs no more than one pass.
    std::size_t searched = 0;
    std::size_t lines = 0;
    for (;;) {
        const std::string_view bytes(buffer_.get() + offset_, buffered());
        std::size_t lineStart = searched;
        while (lineStart < bytes.size()) {
            const std::size_t end = bytes.find('\n', lineStart);
            if (end == std::string_view::npos)
                break;
            const std::size_t length = end + 1 - lineStart;
            // The blank line after the request line ends the head; every other line counts.
            if ((length <= 2 && lines > 0) || length < 2 || bytes[end - 1] != '\r' ||
                ++lines > limits.maxLines + 1 || end + 1 > limits.maxBytes)
                return inspectRequestHead(bytes.substr(0, end + 1), limits);
            lineStart = end + 1;
        }
        searched = lineStart;
        if (bytes.size() > limits.maxBytes)
            return inspectRequestHead(bytes, limits);
        bool timedOut = false;
        if (ended_ || receiveIntoBuffer(kReadPiece, timedOut) <= 0)
            return std::nullopt;
    }
}

namespace {

// A request line "<method> <target> HTTP/1.1" whose target has nothing to decode, and where the head's
// fields begin after it.
struct PlainRequestLine {
    std::string_view path;
    std::string_view query;
    std::size_t fieldsAt = 0;
};

std::optional<PlainRequestLine> plainRequestLine(std::string_view head, std::string_view method)
{
    // The library answers a request line longer than its limit with 414.
    constexpr std::size_t kLongestLine = 8192;
    constexpr std::string_view kVersion = " HTTP/1.1";
    const std::size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos || lineEnd > kLongestLine || head.size() <= method.size() ||
        head.substr(0, method.size()) != method || head[method.size()] != ' ')
        return std::nullopt;
    const std::size_t start = method.size() + 1;
    const std::string_view line = head.substr(0, lineEnd);
    if (line.size() < start + kVersion.size() + 1 || line.substr(line.size() - kVersion.size()) != kVersion)
        return std::nullopt;
    const std::string_view target = line.substr(start, line.size() - start - kVersion.size());
    if (target.front() != '/' || std::any_of(target.begin(), target.end(), [](char c) {
            return (c >= 0 && c <= ' ') || c == '%' || c == '#' || c == '\x7f';
        }))
        return std::nullopt;
    PlainRequestLine request;
    const std::size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string_view::npos)
        request.query = target.substr(question + 1);
    if (request.query.find('+') != std::string_view::npos)
        return std::nullopt;
    request.fieldsAt = lineEnd + 2;
    return request;
}

// Hands each field of the head from `at` on to `field` (its index in `names` and its trimmed value);
// false when a line is not a field, a field is none of `names` (ignoring case) or comes twice, a value
// has something to decode, a Connection does not keep the connection alive, `field` refuses one, or
// bytes follow the blank line.
template <std::size_t N, typename Field>
bool plainFields(std::string_view head, std::size_t at, const std::array<std::string_view, N>& names,
                 Field&& field)
{
    std::array<bool, N> seen{};
    for (;;) {
        const std::size_t end = head.find("\r\n", at);
        if (end == std::string_view::npos)
            return false;
        const std::string_view fieldLine = head.substr(at, end - at);
        at = end + 2;
        if (fieldLine.empty())
            return at == head.size();
        const std::size_t colon = fieldLine.find(':');
        if (colon == std::string_view::npos)
            return false;
        const std::string_view name = fieldLine.substr(0, colon);
        const std::string_view value = trimmed(fieldLine.substr(colon + 1));
        const auto known = std::find_if(names.begin(), names.end(), [&](std::string_view known) {
            return asciiCaseInsensitiveEqual(known, name);
        });
        if (known == names.end())
            return false;
        const auto index = static_cast<std::size_t>(known - names.begin());
        if (seen[index] || value.find('%') != std::string_view::npos)
            return false;
        seen[index] = true;
        if (asciiCaseInsensitiveEqual(name, "Connection") && !asciiCaseInsensitiveEqual(value, "keep-alive"))
            return false;
        if (!field(index, value))
            return false;
    }
}

} // namespace

std::optional<PlainUploadRequest> plainUploadRequest(std::string_view head)
{
    const std::optional<PlainRequestLine> line = plainRequestLine(head, "PUT");
    if (!line)
        return std::nullopt;
    enum Field { host, authorization, contentType, contentLength, accept, userAgent, connection, count };
    static constexpr std::array<std::string_view, count> kFields = {
        "Host", "Authorization", "Content-Type", "Content-Length", "Accept", "User-Agent", "Connection"};
    bool hasLength = false;
    const bool plain = plainFields(head, line->fieldsAt, kFields, [&](std::size_t field, std::string_view) {
        hasLength = hasLength || field == contentLength;
        return true;
    });
    if (!plain || !hasLength)
        return std::nullopt;
    return PlainUploadRequest{line->path, line->query};
}

std::optional<PlainGetRequest> plainGetRequest(std::string_view head)
{
    const std::optional<PlainRequestLine> line = plainRequestLine(head, "GET");
    if (!line)
        return std::nullopt;
    PlainGetRequest request;
    request.path = line->path;
    request.query = line->query;
    enum Field { host, authorization, accept, userAgent, connection, acceptEncoding, range, count };
    static constexpr std::array<std::string_view, count> kFields = {
        "Host", "Authorization", "Accept", "User-Agent", "Connection", "Accept-Encoding", "Range"};
    const bool plain =
        plainFields(head, line->fieldsAt, kFields, [&](std::size_t field, std::string_view value) {
            // No content coding but the identity one, as Python's client asks for on every request.
            if (field == acceptEncoding && value != "identity")
                return false;
            if (field == range) {
                // The library's own parse of the value must give the one range it names: plain digits (few
                // enough for its 64-bit conversion), and a first byte not past the last.
                constexpr std::string_view kUnit = "bytes=";
                if (value.substr(0, kUnit.size()) != kUnit)
                    return false;
                const std::string_view bounds = value.substr(kUnit.size());
                const std::size_t dash = bounds.find('-');
                if (dash == std::string_view::npos)
                    return false;
                const std::string_view first = bounds.substr(0, dash);
                const std::string_view last = bounds.substr(dash + 1);
                auto digits = [](std::string_view text) {
                    return text.size() <= 18 &&
                           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
                };
                if (!digits(first) || !digits(last) || (first.empty() && last.empty()))
                    return false;
                if (!first.empty() && !last.empty()) {
                    auto number = [](std::string_view text) {
                        std::uint64_t n = 0;
                        for (const char c : text)
                            n = n * 10 + static_cast<std::uint64_t>(c - '0');
                        return n;
                    };
                    if (number(first) > number(last))
                        return false;
                }
                request.range = value;
            }
            return true;
        });
    if (!plain)
        return std::nullopt;
    return request;
}

std::string_view ConnectionStream::unreadHead() const
{
    return std::string_view(buffer_.get() + offset_, std::min(headLeft_, buffered()));
}

void ConnectionStream::skipHead()
{
    take(std::min(headLeft_, buffered()));
    headLeft_ = 0;
}

void ConnectionStream::beginRequest(const RequestHead& head, bool authorized)
{
    requestAuthorized_ = authorized;
    headLeft_ = head.size;
    body_ = head.body;
    bodyLeft_ = head.contentLength;
    plainBody_ = head.plainBody;
    chunked_ = ChunkedBodyCheck();
    framingBroken_ = false;
}

bool ConnectionStream::requestConsumed() const
{
    if (ended_ || framingBroken_ || headLeft_ > 0)
        return false;
    switch (body_) {
    case RequestHead::Body::none:
        return true;
    case RequestHead::Body::length:
        return bodyLeft_ == 0;
    case RequestHead::Body::chunked:
        return chunked_.done();
    }
    return false;
}

std::optional<std::uint64_t> ConnectionStream::directlyReadableBody() const
{
    if (body_ != RequestHead::Body::length || !plainBody_ || headLeft_ > 0 || buffered() > 0 || ended_)
        return std::nullopt;
    return bodyLeft_;
}

void ConnectionStream::consumedDirectly(std::uint64_t count)
{
    bodyLeft_ -= std::min(count, bodyLeft_);
}

void ConnectionStream::answerAndClose(int status, const std::string& reason)
{
    const std::string text = std::to_string(status) + " " + httpReasonPhrase(status) +
                             (reason.empty() ? "" : ": " + reason) + "\n";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + httpReasonPhrase(status) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                               "Content-Length: " +
                               std::to_string(text.size()) + "\r\n\r\n" + text;
    std::size_t done = 0;
    while (done < answer.size()) {
        const ssize_t n = write(answer.data() + done, answer.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    flush();
    ended_ = true;
}

bool ConnectionStream::is_readable() const
{
    return buffered() > 0 || waitReadable(readTimeout_);
}

bool ConnectionStream::is_writable() const
{
    // Bytes held back are sent by the next write; room for them is what that write waits for.
    return !writeFailed_ && waitWritable();
}

ssize_t ConnectionStream::read(char* ptr, size_t size)
{
    // The library reads the head again from the buffer, then only as much body as the framing allows.
    std::size_t allowed = size;
    const bool inHead = headLeft_ > 0;
    if (inHead) {
        allowed = std::min(size, headLeft_);
    } else if (body_ == RequestHead::Body::none || (body_ == RequestHead::Body::chunked && chunked_.done())) {
        return 0;
    } else if (body_ == RequestHead::Body::length) {
        if (bodyLeft_ == 0)
            return 0;
        allowed = static_cast<std::size_t>(std::min<std::uint64_t>(size, bodyLeft_));
    }
    if (framingBroken_)
        return -1;
    // Whatever the library wrote before it reads (a "100 Continue") goes out before the wait.
    if (!held_.empty() && !flush())
        return -1;
    ssize_t n = 0;
    bool timedOut = false;
    if (buffered() > 0) {
        n = static_cast<ssize_t>(std::min(allowed, buffered()));
        std::memcpy(ptr, buffer_.get() + offset_, static_cast<std::size_t>(n));
        take(static_cast<std::size_t>(n));
    } else if (ended_) {
        return -1;
    } else if (allowed < kReadPiece) {
        // Small reads go through the buffer, as the library's own stream does.
        n = receiveIntoBuffer(kReadPiece, timedOut);
        if (n <= 0)
            return timedOut ? -1 : n;
        n = static_cast<ssize_t>(std::min(allowed, buffered()));
        std::memcpy(ptr, buffer_.get() + offset_, static_cast<std::size_t>(n));
        take(static_cast<std::size_t>(n));
    } else {
        n = receive(ptr, allowed, timedOut);
        if (timedOut)
            return -1;
        if (n <= 0) {
            ended_ = true;
            return n;
        }
    }
    if (inHead) {
        headLeft_ -= static_cast<std::size_t>(n);
    } else if (body_ == RequestHead::Body::length) {
        bodyLeft_ -= static_cast<std::uint64_t>(n);
    } else if (!chunked_.feed(ptr, static_cast<std::size_t>(n))) {
        framingBroken_ = true;
        return -1;
    }
    return n;
}

ssize_t ConnectionStream::write(const char* ptr, size_t size)
{
    if (writeFailed_)
        return -1;
    // A small write (an answer's head, a small body) is held until the answer is complete or a larger
    // write follows; the connection's loop flushes it once the library is done with the request.
    if (size <= kHeldWriteLimit && size <= kHeldBytesLimit - std::min(held_.size(), kHeldBytesLimit)) {
        held_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    if (!sendAll(ptr, size))
        return -1;
    return static_cast<ssize_t>(size);
}

bool ConnectionStream::holdsNextWholeHead() const
{
    if (headLeft_ > 0 || !requestConsumed() || ended_)
        return false;
    return std::string_view(buffer_.get() + offset_, buffered()).find("\r\n\r\n") != std::string_view::npos;
}

bool ConnectionStream::flush()
{
    return !writeFailed_ && (held_.empty() || sendAll(nullptr, 0));
}

bool ConnectionStream::writeNow(const char* data, std::size_t size)
{
    return !writeFailed_ && sendAll(data, size);
}

bool ConnectionStream::sendAll(const char* data, std::size_t size)
{
    std::size_t heldSent = 0;
    std::size_t dataSent = 0;
    while (heldSent < held_.size() || dataSent < size) {
        iovec parts[2];
        int count = 0;
        if (heldSent < held_.size())
            parts[count++] = {held_.data() + heldSent, held_.size() - heldSent};
        if (dataSent < size)
            parts[count++] = {const_cast<char*>(data) + dataSent, size - dataSent};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
        const ssize_t n = ::sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable())
                continue;
            writeFailed_ = true;
            held_.clear();
            return false;
        }
        std::size_t sent = static_cast<std::size_t>(n);
        const std::size_t fromHeld = std::min(sent, held_.size() - heldSent);
        heldSent += fromHeld;
        dataSent += sent - fromHeld;
    }
    held_.clear();
    return true;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    cachedAddressOf(remote_, getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    cachedAddressOf(local_, getsockname, ip, port);
}

void ConnectionStream::cachedAddressOf(std::optional<std::pair<std::string, int>>& cache,
                                       int (*lookUp)(int, sockaddr*, socklen_t*), std::string& ip,
                                       int& port) const
{
    if (!cache) {
        std::string foundIp;
        int foundPort = 0;
        numericAddressOf(lookUp, foundIp, foundPort);
        if (foundIp.empty())
            return; // not cached: asked again next time, as before
        cache.emplace(std::move(foundIp), foundPort);
    }
    ip = cache->first;
    port = cache->second;
}

void ConnectionStream::numericAddressOf(int (*lookUp)(int, sockaddr*, socklen_t*), std::string& ip,
                                        int& port) const
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (lookUp(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), size, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

GuardedServer::GuardedServer(std::function<bool(std::string_view)> authorized)
    : authorized_(std::move(authorized))
{
}

const std::string& GuardedServer::keepAliveValue()
{
    std::call_once(keepAliveOnce_, [this] {
        keepAliveValue_ = "timeout=" + std::to_string(keep_alive_timeout_sec_) +
                          ", max=" + std::to_string(keep_alive_max_count_);
    });
    return keepAliveValue_;
}

bool GuardedServer::process_and_close_socket(socket_t sock)
{
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    auto asMilliseconds = [](time_t secondsPart, time_t microsecondsPart) {
        return std::chrono::duration_cast<milliseconds>(seconds(secondsPart)) +
               milliseconds(microsecondsPart / 1000);
    };
    ConnectionStream stream(sock, asMilliseconds(read_timeout_sec_, read_timeout_usec_),
                            asMilliseconds(write_timeout_sec_, write_timeout_usec_));
    ScopedConnection scope(stream);
    bool ok = false;
    bool judged = false;
    std::optional<std::string> judgedAuthorization;
    bool judgedVerdict = false;
    // Counts this connection as in a request from its head's first bytes until its answer is out.
    struct InRequest {
        std::atomic<int>& count;
        explicit InRequest(std::atomic<int>& c) : count(c) { count.fetch_add(1, std::memory_order_relaxed); }
        ~InRequest() { count.fetch_sub(1, std::memory_order_relaxed); }
        InRequest(const InRequest&) = delete;
        InRequest& operator=(const InRequest&) = delete;
    };
    for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.awaitRequest(std::chrono::duration_cast<milliseconds>(seconds(keep_alive_timeout_sec_)),
                                 inRequest_.load(std::memory_order_relaxed) == 0))
            break;
        const InRequest inRequest(inRequest_);
        const std::optional<RequestHead> head = stream.readHead(limits_);
        if (!head)
            break;
        if (head->refusal != 0) {
            stream.answerAndClose(head->refusal, head->refusalReason);
            break;
        }
        // Without the API password a request gets its answer and no more: its body is never read. A
        // client sends the same value on every request of its connection: it is judged once.
        if (!judged || head->authorization != judgedAuthorization) {
            judgedAuthorization = head->authorization;
            judgedVerdict = authorized_(head->authorization.value_or(std::string()));
            judged = true;
        }
        const bool authorized = judgedVerdict;
        const bool closeAfter = head->closeAfter || !authorized;
        stream.beginRequest(*head, authorized);
        const bool plainOrNoBody = head->body == RequestHead::Body::none ||
                                   (head->body == RequestHead::Body::length && head->plainBody);
        if (directAnswer_ && authorized && !closeAfter && left > 1 && plainOrNoBody) {
            if (const std::optional<bool> answered = directAnswer_(stream, *head)) {
                // A small answer to a request with the next one already here goes out with that one's.
                ok = *answered && (stream.holdsNextWholeHead() || stream.flush());
                if (!ok || !stream.requestConsumed())
                    break;
                continue;
            }
        }
        bool closedByClient = false;
        // The library's own handlers watch this request's head and answer.
        stream.setWatchReleased(false);
        ok = process_request(stream, left == 1 || closeAfter, closedByClient, nullptr);
        if (!stream.flush())
            ok = false;
        if (!ok || closedByClient || closeAfter || !stream.requestConsumed())
            break;
    }
    // An answer held for the next one goes out before the connection ends without that one.
    if (!stream.flush())
        ok = false;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

} // namespace tess::localdaemon
