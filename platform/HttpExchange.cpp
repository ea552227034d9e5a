#include "platform/HttpExchange.h"

#include "platform/base/AsciiText.h"
#include "platform/EventLoop.h"

#include <QHostAddress>
#include <QIODevice>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace tess::http::detail {

namespace {

// Longest head (status line and headers) an answer may have.
constexpr std::size_t kMaximumHeadSize = 1024 * 1024;
// A body is handed to the socket in pieces, never more than this ahead of the network: a file's so it
// is not read whole, one from memory so the socket's buffer never holds a second copy of it.
constexpr qint64 kBodyPieceSize = 256 * 1024;
constexpr qint64 kBodyWriteAhead = 1024 * 1024;
constexpr qint64 kBodyWithHeadSize = 64 * 1024;

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text)
{
    text = trim(text);
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The line up to "\n" (without "\r\n"), when the buffer holds a whole one.
std::optional<std::string_view> takeLine(std::string_view& rest)
{
    const auto end = rest.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    auto line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    rest.remove_prefix(end + 1);
    return line;
}

// Just past the first empty line that starts in the bytes (a line feed after a line feed, with or
// without a carriage return between), or npos: where a head may end.
std::size_t possibleHeadEnd(std::string_view bytes)
{
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n')
            return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n')
            return at + 3;
    }
    return std::string_view::npos;
}

} // namespace

ResponseReader::Outcome ResponseReader::readHead(const HeadSink& onHead)
{
    for (;;) {
        std::string_view rest(buffer_);
        // The head ends at the first empty line: found first, with its lines counted, so that its
        // headers are read in place and stored without a list of its lines or a growing list of them.
        std::string_view statusLine;
        std::size_t headerLines = 0;
        bool ended = false;
        std::string_view headers;
        while (auto line = takeLine(rest)) {
            if (line->empty()) {
                if (statusLine.data() == nullptr)
                    continue; // blank lines before a status line are tolerated
                ended = true;
                break;
            }
            if (statusLine.data() == nullptr) {
                statusLine = *line;
                headers = rest;
            } else {
                headerLines += 1;
            }
        }
        if (!ended)
            return buffer_.size() > kMaximumHeadSize ? Outcome::malformed : Outcome::needMore;

        if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ')
            return Outcome::malformed;
        int status = 0;
        const auto code = statusLine.substr(9, 3);
        if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            (statusLine.size() > 12 && statusLine[12] != ' '))
            return Outcome::malformed;
        std::from_chars(code.data(), code.data() + 3, status);

        Response response;
        response.statusCode = status;
        response.headers.reserve(headerLines);
        for (std::size_t i = 0; i < headerLines; ++i) {
            const auto line = *takeLine(headers);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0)
                return Outcome::malformed;
            response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
        }
        const auto consumed = buffer_.size() - rest.size();

        // Interim answers (100 Continue, 102 Processing, 103 Early Hints) precede the real one; any
        // other 1xx status is taken as the answer, without a body.
        if (status == 100 || status == 102 || status == 103) {
            buffer_.erase(0, consumed);
            continue;
        }

        std::optional<std::uint64_t> contentLength;
        bool chunked = false;
        bool hasTransferEncoding = false;
        for (const auto& [name, value] : response.headers) {
            if (asciiCaseInsensitiveEqual(name, "Transfer-Encoding")) {
                hasTransferEncoding = true;
                // The last coding decides the framing.
                const auto last = value.rfind(',');
                chunked = asciiCaseInsensitiveEqual(trim(last == std::string::npos
                                                           ? std::string_view(value)
                                                           : std::string_view(value).substr(last + 1)),
                                                  "chunked");
            } else if (asciiCaseInsensitiveEqual(name, "Content-Length")) {
                const auto length = parseDecimal(value);
                if (!length || (contentLength && *contentLength != *length))
                    return Outcome::malformed;
                contentLength = length;
            }
        }
        response.expectedContentLength =
            contentLength && !hasTransferEncoding ? static_cast<std::int64_t>(*contentLength) : -1;
        buffer_.erase(0, consumed);

        if (headRequest_ || status < 200 || status == 204 || status == 304)
            stage_ = Stage::done;
        else if (hasTransferEncoding)
            stage_ = chunked ? Stage::chunkSize : Stage::untilClose;
        else if (contentLength) {
            remaining_ = *contentLength;
            stage_ = remaining_ == 0 ? Stage::done : Stage::lengthBody;
        } else
            stage_ = Stage::untilClose;
        if (onHead)
            onHead(response);
        return stage_ == Stage::done ? Outcome::complete : Outcome::needMore;
    }
}

ResponseReader::Outcome ResponseReader::feed(std::string_view bytes, const HeadSink& onHead,
                                             const std::function<void(std::string_view)>& onData)
{
    if (stage_ == Stage::done) {
        trailingBytes_ = trailingBytes_ || !bytes.empty();
        return Outcome::complete; // anything after a whole answer is not part of it
    }
    if (stage_ == Stage::head) {
        // Only the head is gathered, up to each place where it may end: the body after it goes on from
        // the caller's bytes instead of being copied into the head's buffer and moved out of it again.
        while (stage_ == Stage::head) {
            const std::size_t take = std::min(bytes.size(), possibleHeadEnd(bytes));
            buffer_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            const auto outcome = readHead(onHead);
            if (outcome != Outcome::needMore) {
                buffer_.append(bytes); // what follows a whole answer stays to be seen as trailing bytes
                return outcome;
            }
            if (stage_ == Stage::head && bytes.empty())
                return outcome;
        }
        // The head is read; what followed it is body (in the buffer too, when the head's end came
        // across two reads).
        if (!buffer_.empty()) {
            std::string body;
            body.swap(buffer_);
            body.append(bytes);
            return feed(body, onHead, onData);
        }
        if (bytes.empty())
            return Outcome::needMore;
        return feed(bytes, onHead, onData);
    }

    // Body stages; the buffer only ever holds an incomplete chunk-size or trailer line.
    std::string joined;
    if (!buffer_.empty()) {
        joined = std::move(buffer_);
        buffer_.clear();
        joined.append(bytes);
        bytes = joined;
    }
    auto deliver = [&](std::string_view part) {
        if (!part.empty() && onData)
            onData(part);
    };
    while (!bytes.empty() || stage_ == Stage::done) {
        switch (stage_) {
        case Stage::head:
            return Outcome::malformed; // not reached
        case Stage::done:
            // Kept: they may be the next answer on the connection.
            buffer_.append(bytes);
            return Outcome::complete;
        case Stage::untilClose:
            deliver(bytes);
            return Outcome::needMore;
        case Stage::lengthBody:
        case Stage::chunkData: {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
            deliver(bytes.substr(0, take));
            bytes.remove_prefix(take);
            remaining_ -= take;
            if (remaining_ == 0)
                stage_ = stage_ == Stage::lengthBody ? Stage::done : Stage::chunkDataEnd;
            break;
        }
        case Stage::chunkDataEnd: {
            // The CRLF after a chunk's data.
            if (bytes.front() == '\r') {
                if (bytes.size() < 2) {
                    buffer_.assign(bytes);
                    return Outcome::needMore;
                }
                bytes.remove_prefix(1);
            }
            if (bytes.front() != '\n')
                return Outcome::malformed;
            bytes.remove_prefix(1);
            stage_ = Stage::chunkSize;
            break;
        }
        case Stage::chunkSize: {
            auto rest = bytes;
            const auto line = takeLine(rest);
            if (!line) {
                if (bytes.size() > 4096)
                    return Outcome::malformed;
                buffer_.assign(bytes);
                return Outcome::needMore;
            }
            auto size = trim(line->substr(0, line->find(';')));
            if (size.empty() || size.size() > 15)
                return Outcome::malformed;
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), value, 16);
            if (error != std::errc() || end != size.data() + size.size())
                return Outcome::malformed;
            bytes = rest;
            remaining_ = value;
            stage_ = value == 0 ? Stage::trailers : Stage::chunkData;
            break;
        }
        case Stage::trailers: {
            auto rest = bytes;
            const auto line = takeLine(rest);
            if (!line) {
                if (bytes.size() > 64 * 1024)
                    return Outcome::malformed;
                buffer_.assign(bytes);
                return Outcome::needMore;
            }
            bytes = rest;
            if (line->empty())
                stage_ = Stage::done;
            break;
        }
        }
    }
    return stage_ == Stage::done ? Outcome::complete : Outcome::needMore;
}

std::string ResponseReader::takeTrailingBytes()
{
    if (stage_ != Stage::done)
        return {};
    return std::exchange(buffer_, std::string());
}

ResponseReader::Outcome ResponseReader::closed() const
{
    switch (stage_) {
    case Stage::done:
    case Stage::untilClose:
        return Outcome::complete;
    default:
        return Outcome::malformed;
    }
}

std::string requestHeadLines(const Request& request, std::string_view pathAndQuery,
                             std::string_view hostHeader, std::size_t room)
{
    // Which headers go, and the head's whole length, are found first: the head is then made in one
    // block with the room the caller writes behind it (an upload's framing, its body and the head of
    // the read written behind it), where growing it reallocated and copied it twice for every upload.
    const auto framedByExchange = [](std::string_view name) {
        return asciiCaseInsensitiveEqual(name, "Content-Length") ||
               asciiCaseInsensitiveEqual(name, "Transfer-Encoding") ||
               asciiCaseInsensitiveEqual(name, "Connection");
    };
    constexpr std::string_view version = " HTTP/1.1\r\n";
    std::size_t length = request.method.size() + 1 + pathAndQuery.size() + version.size();
    bool hostGiven = false;
    for (const auto& [name, value] : request.headers) {
        if (framedByExchange(name))
            continue;
        hostGiven = hostGiven || asciiCaseInsensitiveEqual(name, "Host");
        length += name.size() + 2 + value.size() + 2;
    }
    constexpr std::string_view hostName = "Host: ";
    if (!hostGiven)
        length += hostName.size() + hostHeader.size() + 2;
    std::string head;
    head.reserve(length + room);
    head += request.method;
    head += ' ';
    head += pathAndQuery;
    head += version;
    for (const auto& [name, value] : request.headers) {
        if (framedByExchange(name))
            continue; // the exchange frames the message itself
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!hostGiven) {
        head += hostName;
        head += hostHeader;
        head += "\r\n";
    }
    return head;
}

namespace {

// The value of up to five decimal digits (checked by the caller), read in place: every request's URL
// goes through here twice.
int decimalValue(std::string_view digits)
{
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// A dotted IPv4 address spelled as URL parsing leaves it: four numbers up to 255, no leading zeros.
bool isCanonicalIPv4(std::string_view host)
{
    int numbers = 0;
    std::size_t at = 0;
    while (at <= host.size()) {
        const std::size_t dot = std::min(host.find('.', at), host.size());
        const std::string_view number = host.substr(at, dot - at);
        if (number.empty() || number.size() > 3 || (number.size() > 1 && number.front() == '0') ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            decimalValue(number) > 255 || ++numbers > 4)
            return false;
        at = dot + 1;
    }
    return numbers == 4;
}

// Characters a URL's path and query may hold as they are, without percent-encoding, looked up by
// byte: every request's path is read here a few times, and searching a list of the marks for each of
// its characters was most of what building a request's target cost.
constexpr std::array<unsigned char, 256> kPlainPathCharacters = [] {
    std::array<unsigned char, 256> plain{};
    for (char c = 'a'; c <= 'z'; ++c)
        plain[static_cast<unsigned char>(c)] = 1;
    for (char c = 'A'; c <= 'Z'; ++c)
        plain[static_cast<unsigned char>(c)] = 1;
    for (char c = '0'; c <= '9'; ++c)
        plain[static_cast<unsigned char>(c)] = 1;
    for (const char c : std::string_view("-._~!$&'()*+,;=:@/?"))
        plain[static_cast<unsigned char>(c)] = 1;
    return plain;
}();

bool isPlainPathCharacter(char c)
{
    return kPlainPathCharacters[static_cast<unsigned char>(c)] != 0;
}

// Whether the path and query are plain characters and percent escapes only.
bool isPlainPathAndQueryText(std::string_view pathAndQuery)
{
    const auto plainAt = [&](std::size_t i) {
        return kPlainPathCharacters[static_cast<unsigned char>(pathAndQuery[i])];
    };
    for (std::size_t i = 0; i < pathAndQuery.size(); ++i) {
        // Runs of plain characters, most of a route, are passed four at a time.
        while (i + 4 <= pathAndQuery.size() &&
               (plainAt(i) & plainAt(i + 1) & plainAt(i + 2) & plainAt(i + 3)) != 0)
            i += 4;
        if (i == pathAndQuery.size())
            break;
        const char c = pathAndQuery[i];
        if (c == '%') {
            if (i + 2 >= pathAndQuery.size() || asciiHexDigitValue(pathAndQuery[i + 1]) < 0 ||
                asciiHexDigitValue(pathAndQuery[i + 2]) < 0)
                return false;
            i += 2;
        } else if (!isPlainPathCharacter(c)) {
            return false;
        }
    }
    return true;
}

// The pieces of a URL in the plain form, as views into it.
struct PlainTargetText {
    std::string_view host;
    int port = 80;
    bool portGiven = false;
    std::string_view pathAndQuery;
};

// The URLs last read as plain on this thread, with where their pieces lie. Every request to the daemon
// is read twice: as it is made (is it valid?) and as it starts (its target), and an upload's PUT and
// its read-back are both made before either starts; each reading walked every character again. A URL
// is taken from here only when it is byte for byte one that was read, so the answer is the reading's.
class PlainTargetMemo {
public:
    std::optional<PlainTargetText> find(std::string_view url) const
    {
        for (const auto& slot : slots_) {
            if (slot.url.size() != url.size() || slot.url.empty() || slot.url != url)
                continue;
            return PlainTargetText{url.substr(slot.hostStart, slot.hostLength), slot.port, slot.portGiven,
                                   url.substr(slot.pathStart)};
        }
        return std::nullopt;
    }

    // The authority ("127.0.0.1:9980") last read as a plain one, with its host's length and its port:
    // every request names the same one, and a URL not kept above is read past it at once.
    struct Authority {
        std::size_t hostLength = 0;
        int port = 80;
        bool portGiven = false;
    };
    std::optional<Authority> knownAuthority(std::string_view authority) const
    {
        if (authorityText_.empty() || authorityText_ != authority)
            return std::nullopt;
        return authority_;
    }
    void rememberAuthority(std::string_view authority, Authority read)
    {
        authorityText_.assign(authority);
        authority_ = read;
    }

    void remember(std::string_view url, const PlainTargetText& text)
    {
        // A long URL is read again rather than kept: the slots stay small.
        if (url.size() > kLongestKept)
            return;
        auto& slot = slots_[next_];
        next_ = (next_ + 1) % slots_.size();
        slot.url.assign(url);
        slot.hostStart = static_cast<std::size_t>(text.host.data() - url.data());
        slot.hostLength = text.host.size();
        slot.port = text.port;
        slot.portGiven = text.portGiven;
        slot.pathStart = static_cast<std::size_t>(text.pathAndQuery.data() - url.data());
    }

private:
    static constexpr std::size_t kLongestKept = 1024;
    struct Slot {
        std::string url;
        std::size_t hostStart = 0;
        std::size_t hostLength = 0;
        int port = 80;
        bool portGiven = false;
        std::size_t pathStart = 0;
    };
    std::array<Slot, 4> slots_;
    std::size_t next_ = 0;
    std::string authorityText_;
    Authority authority_;
};

std::optional<PlainTargetText> readPlainTargetText(std::string_view url, PlainTargetMemo& memo)
{
    // The daemon's routes: "http://", a dotted IPv4 address, maybe a port, then a path (and query) of
    // plain characters and percent escapes, without a fragment. URL parsing reads such a URL
    // character for character as it is written; anything else is left to the parser.
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme))
        return std::nullopt;
    const std::string_view rest = url.substr(scheme.size());
    const std::size_t pathStart = rest.find('/');
    if (pathStart == std::string_view::npos)
        return std::nullopt;
    const std::string_view authority = rest.substr(0, pathStart);
    auto known = memo.knownAuthority(authority);
    if (!known) {
        const std::size_t colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (!isCanonicalIPv4(host))
            return std::nullopt;
        PlainTargetMemo::Authority read{host.size(), 80, false};
        if (colon != std::string_view::npos) {
            const std::string_view digits = authority.substr(colon + 1);
            if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
                !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            read.port = decimalValue(digits);
            if (read.port > 65535)
                return std::nullopt;
            read.portGiven = true;
        }
        memo.rememberAuthority(authority, read);
        known = read;
    }
    const std::string_view pathAndQuery = rest.substr(pathStart);
    if (!isPlainPathAndQueryText(pathAndQuery))
        return std::nullopt;
    return PlainTargetText{authority.substr(0, known->hostLength), known->port, known->portGiven,
                           pathAndQuery};
}

std::optional<PlainTargetText> plainTargetText(std::string_view url)
{
    thread_local PlainTargetMemo memo;
    if (auto known = memo.find(url))
        return known;
    auto text = readPlainTargetText(url, memo);
    if (text)
        memo.remember(url, *text);
    return text;
}

} // namespace

std::optional<HttpExchange::Target> HttpExchange::plainTarget(std::string_view url)
{
    const auto text = plainTargetText(url);
    if (!text)
        return std::nullopt;
    Target target;
    target.host = std::string(text->host);
    target.port = static_cast<std::uint16_t>(text->port);
    target.hostHeader = target.host;
    if (text->portGiven && text->port != 80)
        target.hostHeader += ":" + std::to_string(text->port);
    target.pathAndQuery = std::string(text->pathAndQuery);
    return target;
}

bool HttpExchange::isPlainTarget(std::string_view url)
{
    return plainTargetText(url).has_value();
}

bool HttpExchange::isPlainPathAndQuery(std::string_view pathAndQuery)
{
    return pathAndQuery.starts_with('/') && isPlainPathAndQueryText(pathAndQuery);
}

std::string HttpExchange::hostKeyOf(std::string_view host, std::uint16_t port)
{
    // Made at its whole length at once: every request makes it two or three times.
    char digits[8];
    const auto written = std::to_chars(digits, digits + sizeof digits, port).ptr;
    std::string key;
    key.reserve(host.size() + 1 + static_cast<std::size_t>(written - digits));
    key += host;
    key += ':';
    key.append(digits, written);
    return key;
}

std::optional<HttpExchange::Target> HttpExchange::parseTarget(const std::string& url)
{
    if (auto plain = plainTarget(url))
        return plain;
    return parsedTarget(url);
}

std::optional<HttpExchange::Target> HttpExchange::parsedTarget(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().compare(QStringLiteral("http"), Qt::CaseInsensitive) != 0 ||
        parsed.host().isEmpty())
        return std::nullopt;
    Target target;
    target.host = parsed.host().toStdString();
    const int port = parsed.port(80);
    if (port <= 0 || port > 65535)
        return std::nullopt;
    target.port = static_cast<std::uint16_t>(port);
    const bool ipv6 = target.host.find(':') != std::string::npos;
    target.hostHeader = ipv6 ? "[" + target.host + "]" : target.host;
    if (parsed.port() != -1 && port != 80)
        target.hostHeader += ":" + std::to_string(port);
    // The path and query exactly as the caller escaped them.
    const auto authorityStart = url.find("//");
    auto rest = url.substr(authorityStart + 2);
    const auto pathStart = rest.find_first_of("/?#");
    rest = pathStart == std::string::npos ? std::string() : rest.substr(pathStart);
    rest = rest.substr(0, rest.find('#'));
    if (rest.empty() || rest.front() != '/')
        rest.insert(0, "/");
    target.pathAndQuery = rest;
    return target;
}

namespace {

// Whoever holds a connection now: the exchange whose request it carries.
class ConnectionListener {
public:
    virtual void connectedToHost() = 0;
    virtual void bytesWritten(qint64 written) = 0;
    virtual void readable() = 0;
    virtual void closed() = 0;
    virtual void failed(QAbstractSocket::SocketError error) = 0;

protected:
    ~ConnectionListener() = default;
};

// A connection whose signals are connected once, as it is made, and reach whoever holds it at the
// moment: an exchange, or the pool it waits in (which drops it when anything arrives), or nobody. A
// small file's upload moves its connection from the pool to the PUT, to the read-back behind it and
// back to the pool, and connecting and disconnecting the socket's signals at each step (eleven
// connections a file) cost more than writing the request.
class RoutedSocket : public QTcpSocket {
public:
    RoutedSocket()
    {
        QObject::connect(this, &QTcpSocket::connected, this, [this] {
            if (listener)
                listener->connectedToHost();
        });
        QObject::connect(this, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
            if (listener)
                listener->bytesWritten(written);
        });
        QObject::connect(this, &QTcpSocket::readyRead, this, [this] {
            if (listener)
                listener->readable();
            else
                dropIdle();
        });
        QObject::connect(this, &QTcpSocket::disconnected, this, [this] {
            if (listener)
                listener->closed();
            else
                dropIdle();
        });
        QObject::connect(this, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (listener)
                listener->failed(error);
            else
                dropIdle();
        });
    }

    ConnectionListener* listener = nullptr;
    ConnectionPool* idlePool = nullptr;
    std::string idleHost;

private:
    void dropIdle()
    {
        if (!idlePool)
            return;
        auto* pool = idlePool;
        const std::string host = idleHost;
        pool->drop(host, this);
    }
};

RoutedSocket& routed(QTcpSocket* socket)
{
    return static_cast<RoutedSocket&>(*socket);
}

// Nothing the connection signals reaches anyone any longer (as when all its signals were disconnected).
void unroute(QTcpSocket* socket)
{
    auto& route = routed(socket);
    route.listener = nullptr;
    route.idlePool = nullptr;
    route.idleHost.clear();
}

} // namespace

ConnectionPool::~ConnectionPool()
{
    for (auto& [host, sockets] : idle_)
        for (auto* socket : sockets) {
            unroute(socket);
            socket->abort();
            socket->deleteLater();
        }
}

QTcpSocket* ConnectionPool::take(const std::string& hostKey)
{
    const auto found = idle_.find(hostKey);
    if (found == idle_.end())
        return nullptr;
    auto& sockets = found->second;
    QTcpSocket* taken = nullptr;
    while (!taken && !sockets.empty()) {
        auto* socket = sockets.back();
        sockets.pop_back();
        unroute(socket);
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            taken = socket;
        } else {
            socket->abort();
            socket->deleteLater();
        }
    }
    if (sockets.empty())
        idle_.erase(found);
    return taken;
}

void ConnectionPool::put(const std::string& hostKey, QTcpSocket* socket)
{
    auto& sockets = idle_[hostKey];
    if (sockets.size() >= maximumIdlePerHost_) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    sockets.push_back(socket);
    // Nothing may arrive on an idle connection: bytes or an end mean it can carry no further request.
    auto& route = routed(socket);
    route.listener = nullptr;
    route.idlePool = this;
    route.idleHost = hostKey;
}

void ConnectionPool::drop(const std::string& hostKey, QTcpSocket* socket)
{
    const auto found = idle_.find(hostKey);
    if (found == idle_.end())
        return;
    auto& sockets = found->second;
    const auto it = std::find(sockets.begin(), sockets.end(), socket);
    if (it == sockets.end())
        return;
    sockets.erase(it);
    if (sockets.empty())
        idle_.erase(found);
    unroute(socket);
    socket->abort();
    socket->deleteLater(); // inside one of its own signals
}

std::size_t ConnectionPool::idleCount() const
{
    std::size_t count = 0;
    for (const auto& [host, sockets] : idle_)
        count += sockets.size();
    return count;
}

namespace {

// Answers are read from the connection straight into one buffer per thread (the socket is unbuffered,
// so Qt keeps no copy of its own): no allocation per read, one copy out of the kernel.
constexpr qint64 kAnswerReadSize = 256 * 1024;
// Reads per readiness wake-up, so that one fast answer does not hold up every other connection.
constexpr int kAnswerReadsPerWake = 16;

// The thread's buffers: the first for the outermost read, one more for each read that starts while
// another is still handing out its bytes (from a callback: the answer to a small file's PUT resumes
// the upload, whose read-back behind it on the same connection is read right away). They are kept
// for the next read as deep: a fresh zeroed buffer for each such read cost more than the answer.
struct AnswerReadBuffers {
    std::vector<std::unique_ptr<char[]>> bytes;
    std::size_t inUse = 0;
};

AnswerReadBuffers& threadAnswerReadBuffers()
{
    thread_local AnswerReadBuffers buffers;
    return buffers;
}

// A buffer of the thread's for one read, given back (and kept) when the read ends.
class AnswerReadLease {
public:
    AnswerReadLease() : shared_(threadAnswerReadBuffers())
    {
        if (shared_.inUse == shared_.bytes.size())
            shared_.bytes.push_back(std::make_unique_for_overwrite<char[]>(kAnswerReadSize));
        data_ = shared_.bytes[shared_.inUse++].get();
    }
    ~AnswerReadLease() { --shared_.inUse; }
    AnswerReadLease(const AnswerReadLease&) = delete;
    AnswerReadLease& operator=(const AnswerReadLease&) = delete;
    char* data() const { return data_; }

private:
    AnswerReadBuffers& shared_;
    char* data_ = nullptr;
};

// Pieces of a body read from a device pass through here on their way to the socket (nothing runs in
// between, so one per thread serves every exchange).
char* threadBodyPieceBuffer()
{
    thread_local std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kBodyPieceSize);
    return buffer.get();
}

} // namespace

struct HttpExchange::Impl final : ConnectionListener {
    // The request: the exchange's own copy, or the caller's read in place (see the constructors).
    Request ownedRequest;
    const Request* request = &ownedRequest;
    std::string bodyBytes;
    // A body from memory that the caller shares instead (bodyBytes is then empty): kept whole until the
    // exchange ends, so a try over a new connection sends it again from here as well.
    std::shared_ptr<const std::vector<std::uint8_t>> sharedBody;
    QIODevice* bodyDevice = nullptr;
    // Where the device's body starts: a body sent again over a new connection is read again from here.
    qint64 bodyDeviceStart = 0;
    bool hasBody = false;
    ExchangeEvents events;
    QTcpSocket* socket = nullptr;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    bool finished = false;
    bool connected = false;
    ResponseReader reader{false};
    std::weak_ptr<ConnectionPool> pool;
    Target target;
    // The request went over a connection from the pool; a copy of its body stays for one more try.
    bool reused = false;
    std::string retryBody;
    bool answerStarted = false;
    bool serverCloses = false;
    // Work queued for one connection is dropped once another connection took its place.
    std::uint64_t connectionNumber = 0;
    // A write failed; its handling waits for the event loop (the failure may come inside start()).
    bool writeFailed = false;
    bool pumpQueued = false;
    // A body-less request written behind this one on the same connection, once all of this one is
    // with the socket; its head bytes the socket has not yet taken.
    std::string followUpHead;
    bool followUpQueued = false;
    std::int64_t followUpBytesUnsent = 0;
    int answerStatus = 0;
    // Adopted from another exchange: the bytes it read past its own answer, fed before the socket's.
    std::string pendingAnswer;

    std::int64_t bodyTotal = 0;
    std::int64_t headBytesUnsent = 0; // request head bytes the socket has not yet taken
    std::int64_t bodySent = 0;
    std::int64_t bodyQueued = 0;
    // The most body bytes ever reported: a body sent again restarts its count without reporting less.
    std::int64_t bodyReported = 0;
    // Bytes the kernel took at once during the current write calls, not yet counted.
    std::int64_t takenAtOnce = 0;

    std::string hostKey() const { return HttpExchange::hostKeyOf(target.host, target.port); }

    // The connection can carry another request: its answer ended by its framing, all of the request
    // went out, and neither side asked to close.
    bool connectionReusable() const
    {
        return !pool.expired() && socket && !writeFailed && !followUpQueued &&
               socket->state() == QAbstractSocket::ConnectedState && !serverCloses &&
               !reader.hasTrailingBytes() && socket->bytesAvailable() == 0 && socket->bytesToWrite() == 0 &&
               headBytesUnsent == 0 && bodyQueued == bodyTotal && (!bodyDevice || bodyDevice->atEnd());
    }

    // The follow-up may take the connection: this answer ended by its framing with a 2xx status, all of
    // this request went out and nobody asked to close.
    bool followUpMayTakeConnection() const
    {
        return followUpQueued && socket && !writeFailed &&
               socket->state() == QAbstractSocket::ConnectedState && !serverCloses && answerStatus >= 200 &&
               answerStatus <= 299 && headBytesUnsent == 0 && bodyQueued == bodyTotal &&
               (!bodyDevice || bodyDevice->atEnd());
    }

    void finish(std::optional<URLErrorCode> error)
    {
        if (finished)
            return;
        finished = true;
        if (socket) {
            unroute(socket);
            auto handOff = std::move(events.handOff);
            if (!error && handOff && followUpMayTakeConnection()) {
                auto* given = socket;
                if (handOff(given, reader.takeTrailingBytes(), followUpBytesUnsent))
                    socket = nullptr;
                else
                    socket->abort();
            } else if (!error && connectionReusable()) {
                auto* kept = socket;
                socket = nullptr;
                pool.lock()->put(hostKey(), kept);
            } else {
                socket->abort();
            }
        }
        auto done = std::move(events.finished);
        events = {};
        if (done)
            done(error);
    }

    // Runs the work on a later turn of the event loop, unless the exchange ended or moved to another
    // connection by then.
    void later(std::function<void(Impl&)> work)
    {
        std::weak_ptr<bool> guard = alive;
        Impl* self = this;
        const auto number = connectionNumber;
        eventloop::postToMainThread([guard, self, number, work = std::move(work)] {
            const auto live = guard.lock();
            if (!live || !*live || self->finished || self->connectionNumber != number)
                return;
            work(*self);
        });
    }

    // A pooled connection the server had already closed: the request goes once more on a new one.
    bool retryOnNewConnection()
    {
        if (!reused || answerStarted || finished)
            return false;
        // A body from a device goes again from its start; one that cannot be rewound cannot go again.
        if (bodyDevice && !bodyDevice->seek(bodyDeviceStart))
            return false;
        reused = false;
        unroute(socket);
        socket->abort();
        socket->deleteLater();
        socket = nullptr;
        // A body from memory that was not all handed to the socket is still whole where it was.
        if (!retryBody.empty())
            bodyBytes = std::move(retryBody);
        retryBody.clear();
        headBytesUnsent = 0;
        bodySent = 0;
        bodyQueued = 0;
        takenAtOnce = 0;
        writeFailed = false;
        pumpQueued = false;
        followUpQueued = false;
        followUpBytesUnsent = 0;
        answerStatus = 0;
        pendingAnswer.clear();
        reader = ResponseReader(request->method == "HEAD");
        openNewConnection();
        return true;
    }

    void activity()
    {
        if (events.activity)
            events.activity();
    }

    // Hands bytes to the socket. An unbuffered socket reports through bytesWritten only what it had to
    // keep back for later; what the kernel took at once is counted here.
    bool writeToSocket(const char* data, qint64 size)
    {
        const auto keptBefore = socket->bytesToWrite();
        if (socket->write(data, size) < 0) {
            // The socket signals nothing for a failed direct write: the failure is handled as the
            // connection's end, on the next turn.
            writeFailed = true;
            const auto error = socket->error();
            later([error](Impl& self) { self.onError(error); });
            return false;
        }
        takenAtOnce += size - (socket->bytesToWrite() - keptBefore);
        return true;
    }

    // Counts bytes the socket took and reports the body's progress; false when the exchange was
    // destroyed by the report.
    bool countWritten(qint64 written)
    {
        const auto headPart = std::min<std::int64_t>(headBytesUnsent, written);
        headBytesUnsent -= headPart;
        // Bytes past the body are the follow-up's head.
        const auto bodyPart = std::min<std::int64_t>(written - headPart, bodyTotal - bodySent);
        followUpBytesUnsent -= std::min<std::int64_t>(followUpBytesUnsent, written - headPart - bodyPart);
        if (bodyPart <= 0)
            return true;
        bodySent += bodyPart;
        if (bodySent <= bodyReported)
            return true;
        bodyReported = bodySent;
        if (events.sent) {
            auto guard = alive;
            events.sent(bodySent, bodyTotal);
            if (!*guard)
                return false;
        }
        return true;
    }

    bool countTakenAtOnce()
    {
        if (takenAtOnce == 0)
            return true;
        const auto taken = takenAtOnce;
        takenAtOnce = 0;
        auto guard = alive;
        activity();
        if (!*guard)
            return false;
        return countWritten(taken);
    }

    void pumpBody()
    {
        if (finished || writeFailed)
            return;
        // While the kernel takes everything at once no bytesWritten comes to ask for more: after this
        // much in one turn the rest waits for the next turn, so other connections get theirs.
        std::int64_t takenThisTurn = 0;
        while (bodyQueued < bodyTotal && socket->bytesToWrite() < kBodyWriteAhead) {
            if (takenThisTurn >= kBodyWriteAhead) {
                if (socket->bytesToWrite() == 0 && !pumpQueued) {
                    pumpQueued = true;
                    later([](Impl& self) {
                        self.pumpQueued = false;
                        self.pumpBody();
                    });
                }
                break;
            }
            const auto want = std::min<qint64>(kBodyPieceSize, bodyTotal - bodyQueued);
            const auto takenBefore = takenAtOnce;
            if (bodyDevice) {
                char* piece = threadBodyPieceBuffer();
                const auto read = bodyDevice->read(piece, want);
                if (read <= 0) {
                    // The file ended or failed before its announced size: the request cannot be whole.
                    writeFailed = true;
                    later([](Impl& self) { self.finish(URLErrorCode::cannotOpenFile); });
                    return;
                }
                if (!writeToSocket(piece, read))
                    return;
                bodyQueued += read;
            } else {
                if (!writeToSocket(memoryBody() + bodyQueued, want))
                    return;
                bodyQueued += want;
            }
            takenThisTurn += takenAtOnce - takenBefore;
        }
        if (bodyQueued == bodyTotal && !queueFollowUp())
            return;
        if (!bodyDevice && bodyQueued == bodyTotal && !bodyBytes.empty()) {
            // All of it is with the socket: only a request over a pooled connection keeps it, for one
            // more try.
            if (reused)
                retryBody = std::move(bodyBytes);
            std::string().swap(bodyBytes);
        }
        countTakenAtOnce();
    }

    // Writes the follow-up's head once, behind the whole request; false when the write failed.
    bool queueFollowUp()
    {
        if (followUpHead.empty() || followUpQueued)
            return true;
        followUpQueued = true;
        followUpBytesUnsent = static_cast<std::int64_t>(followUpHead.size());
        return writeToSocket(followUpHead.data(), static_cast<qint64>(followUpHead.size()));
    }

    // The bytes of a body from memory, owned or shared.
    const char* memoryBody() const
    {
        return sharedBody ? reinterpret_cast<const char*>(sharedBody->data()) : bodyBytes.data();
    }

    void sendRequest()
    {
        // The framing lines, then a short body from memory and the follow-up's head behind it.
        constexpr std::size_t framingRoom = 64;
        const bool bodyWithHead = !bodyDevice && bodyTotal > 0 && bodyTotal <= kBodyWithHeadSize;
        const std::size_t room = framingRoom + (bodyWithHead ? static_cast<std::size_t>(bodyTotal) : 0) +
                                 (!bodyDevice ? followUpHead.size() : 0);
        std::string head = requestHeadLines(*request, target.pathAndQuery, target.hostHeader, room);
        if (hasBody) {
            head += "Content-Length: ";
            head += std::to_string(bodyTotal);
            head += "\r\n";
        }
        head += pool.expired() ? "Connection: close\r\n\r\n" : "\r\n";
        headBytesUnsent = static_cast<std::int64_t>(head.size());
        // A short body from memory goes out with its head, in one write, and so does a follow-up's
        // head behind it.
        if (bodyWithHead) {
            head.append(memoryBody(), static_cast<std::size_t>(bodyTotal));
            bodyQueued = bodyTotal;
        }
        if (!bodyDevice && bodyQueued == bodyTotal && !followUpHead.empty()) {
            head.append(followUpHead);
            followUpQueued = true;
            followUpBytesUnsent = static_cast<std::int64_t>(followUpHead.size());
        }
        if (!writeToSocket(head.data(), static_cast<qint64>(head.size())))
            return;
        pumpBody();
    }

    void onBytesWritten(qint64 written)
    {
        activity();
        if (!countWritten(written))
            return;
        pumpBody();
    }

    // Reads what the connection holds and hands it to the reader. An unbuffered socket announces new
    // bytes once until it is read again, and shows the connection's end only to a read.
    void onReadable()
    {
        if (finished)
            return;
        activity();
        auto guard = alive;
        AnswerReadLease buffer;
        // The reader's head is its own to give: it keeps no use of it after this.
        const auto onHead = [&](Response& head) {
            answerStatus = head.statusCode;
            if (const auto connection = head.header("Connection"))
                serverCloses = asciiCaseInsensitiveEqual(*connection, "close");
            if (!*guard || finished || !events.head)
                return;
            head.url = request->url;
            events.head(head);
        };
        const auto onData = [&](std::string_view part) {
            if (*guard && !finished && events.data)
                events.data(part);
        };
        // False once the answer ended (or the exchange with it).
        const auto take = [&](std::string_view bytes) {
            answerStarted = true;
            const auto outcome = reader.feed(bytes, onHead, onData);
            if (!*guard || finished)
                return false;
            if (outcome == ResponseReader::Outcome::complete) {
                finish(std::nullopt);
                return false;
            }
            if (outcome == ResponseReader::Outcome::malformed) {
                finish(URLErrorCode::badServerResponse);
                return false;
            }
            return true;
        };
        if (!pendingAnswer.empty() && !take(std::exchange(pendingAnswer, std::string())))
            return;
        for (int round = 0; round < kAnswerReadsPerWake; ++round) {
            const auto count = socket->read(buffer.data(), kAnswerReadSize);
            if (count < 0) {
                onError(socket->error());
                return;
            }
            if (count == 0)
                return;
            if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(count))))
                return;
            if (count < kAnswerReadSize)
                return; // the kernel had no more; the socket tells when it has
        }
    }

    void onClosed()
    {
        if (finished)
            return;
        // Bytes that came before the end are part of the answer.
        auto guard = alive;
        const auto number = connectionNumber;
        while (!pendingAnswer.empty() || socket->bytesAvailable() > 0) {
            onReadable();
            if (!*guard || finished || connectionNumber != number)
                return;
        }
        if (!reader.hasHead()) {
            if (!retryOnNewConnection())
                finish(URLErrorCode::networkConnectionLost);
            return;
        }
        // Whatever ends after the answer's end: the connection is not taken again.
        serverCloses = true;
        finish(reader.closed() == ResponseReader::Outcome::complete
                   ? std::nullopt
                   : std::optional<URLErrorCode>(URLErrorCode::networkConnectionLost));
    }

    void onError(QAbstractSocket::SocketError error)
    {
        if (finished)
            return;
        using S = QAbstractSocket::SocketError;
        switch (error) {
        case S::RemoteHostClosedError:
            onClosed();
            return;
        case S::ConnectionRefusedError:
            finish(URLErrorCode::cannotConnectToHost);
            return;
        case S::HostNotFoundError:
            finish(URLErrorCode::cannotFindHost);
            return;
        case S::SocketTimeoutError:
            finish(URLErrorCode::timedOut);
            return;
        default:
            if (connected && retryOnNewConnection())
                return;
            finish(connected ? URLErrorCode::networkConnectionLost : URLErrorCode::cannotConnectToHost);
            return;
        }
    }

    // The connection's signals reach this exchange from now on.
    void connectSignals()
    {
        ++connectionNumber;
        routed(socket).listener = this;
    }

    void connectedToHost() override
    {
        // A request goes out in several writes (head, then body pieces): without this the kernel
        // holds a short last segment until the server acknowledges the one before, which it delays.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connected = true;
        activity();
        sendRequest();
    }
    void bytesWritten(qint64 written) override { onBytesWritten(written); }
    void readable() override { onReadable(); }
    void closed() override { onClosed(); }
    void failed(QAbstractSocket::SocketError error) override { onError(error); }

    void openNewConnection()
    {
        socket = new RoutedSocket();
        connectSignals();
        // Unbuffered: answers are read from the kernel straight into the exchange's buffer, and
        // requests go to the kernel without a copy in between whenever it takes them at once.
        socket->connectToHost(QString::fromStdString(target.host), target.port,
                              QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
};

HttpExchange::HttpExchange(Request request, std::string bodyBytes, QIODevice* bodyDevice, bool hasBody,
                           ExchangeEvents events, std::weak_ptr<ConnectionPool> pool)
    : impl_(std::make_unique<Impl>())
{
    impl_->reader = ResponseReader(request.method == "HEAD");
    impl_->ownedRequest = std::move(request);
    impl_->bodyBytes = std::move(bodyBytes);
    impl_->bodyDevice = bodyDevice;
    impl_->hasBody = hasBody;
    impl_->bodyTotal = bodyDevice ? bodyDevice->size() : static_cast<std::int64_t>(impl_->bodyBytes.size());
    impl_->events = std::move(events);
    impl_->pool = std::move(pool);
}

HttpExchange::HttpExchange(Request request, std::shared_ptr<const std::vector<std::uint8_t>> sharedBodyBytes,
                           ExchangeEvents events, std::weak_ptr<ConnectionPool> pool)
    : HttpExchange(std::move(request), std::string(), nullptr, true, std::move(events), std::move(pool))
{
    impl_->sharedBody = std::move(sharedBodyBytes);
    impl_->bodyTotal = impl_->sharedBody ? static_cast<std::int64_t>(impl_->sharedBody->size()) : 0;
}

HttpExchange::HttpExchange(const Request* request, std::string bodyBytes, QIODevice* bodyDevice, bool hasBody,
                           ExchangeEvents events, std::weak_ptr<ConnectionPool> pool)
    : HttpExchange(Request(), std::move(bodyBytes), bodyDevice, hasBody, std::move(events), std::move(pool))
{
    impl_->request = request;
    impl_->reader = ResponseReader(request->method == "HEAD");
}

HttpExchange::HttpExchange(const Request* request,
                           std::shared_ptr<const std::vector<std::uint8_t>> sharedBodyBytes,
                           ExchangeEvents events, std::weak_ptr<ConnectionPool> pool)
    : HttpExchange(Request(), std::move(sharedBodyBytes), std::move(events), std::move(pool))
{
    impl_->request = request;
    impl_->reader = ResponseReader(request->method == "HEAD");
}

HttpExchange::~HttpExchange()
{
    *impl_->alive = false;
    impl_->finished = true;
    if (impl_->socket) {
        unroute(impl_->socket);
        impl_->socket->abort();
        impl_->socket->deleteLater(); // possibly inside one of its own signals
    }
}

void HttpExchange::start()
{
    auto target = parseTarget(impl_->request->url);
    if (!target) {
        impl_->finish(URLErrorCode::unsupportedURL);
        return;
    }
    start(std::move(*target));
}

void HttpExchange::start(Target target)
{
    auto& impl = *impl_;
    impl.target = std::move(target);
    // A body read from a device can only go twice when the device can be rewound to where it starts.
    const bool repeatable = !impl.bodyDevice || !impl.bodyDevice->isSequential();
    if (impl.bodyDevice)
        impl.bodyDeviceStart = impl.bodyDevice->isSequential() ? 0 : impl.bodyDevice->pos();
    if (auto pool = impl.pool.lock(); pool && repeatable) {
        if (auto* socket = pool->take(impl.hostKey())) {
            impl.socket = socket;
            impl.reused = true;
            impl.connected = true;
            impl.connectSignals();
            impl.activity();
            impl.sendRequest();
            return;
        }
    }
    impl.openNewConnection();
}

void HttpExchange::setFollowUp(std::string head)
{
    impl_->followUpHead = std::move(head);
}

void HttpExchange::adopt(Target target, QTcpSocket* socket, std::string pastAnswer,
                         std::int64_t unsentHeadBytes)
{
    auto& impl = *impl_;
    impl.target = std::move(target);
    impl.socket = socket;
    impl.reused = true;
    impl.connected = true;
    impl.headBytesUnsent = unsentHeadBytes;
    impl.pendingAnswer = std::move(pastAnswer);
    impl.connectSignals();
    impl.activity();
}

void HttpExchange::readAdopted()
{
    auto& impl = *impl_;
    // A connection that closed meanwhile shows its end to this read.
    if (!impl.finished && impl.socket)
        impl.onReadable();
}

} // namespace tess::http::detail
