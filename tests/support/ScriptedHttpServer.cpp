/*
 * Accepts loopback TCP connections on Qt's event loop, cuts the incoming bytes into HTTP requests
 * and hands them to the test's handler, which answers through a connection object. Bytes go from a
 * socket's readyRead into a parse state kept per connection, then through consume, which records a
 * finished request before calling the handler, so received() already lists it while the handler
 * runs. The server makes progress while the thread processes events, which runEventsUntil and
 * drainEvents do for a test. The handler is looked up when a request completes, so a test can
 * change it between requests.
 */
#include "tests/support/ScriptedHttpServer.h"

#include "platform/base/AsciiText.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cctype>

namespace tess::test {

namespace {

// A code outside the list still gets a word, so the status line keeps its three parts: 418 gives
// "HTTP/1.1 418 Status".
std::string reasonFor(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

class SocketConnection : public ScriptedHttpServer::Connection {
public:
    explicit SocketConnection(QTcpSocket* socket) : socket_(socket) {}
    void write(const std::string& bytes) override
    {
        // Handed to the system at once: a test that then holds the connection silent knows the peer
        // has these bytes.
        if (socket_) {
            socket_->write(bytes.data(), static_cast<qint64>(bytes.size()));
            socket_->flush();
        }
    }
    void close() override
    {
        if (socket_) {
            socket_->flush();
            // Qt sends pending written data before it closes, so an answer cut short ends where
            // the test stopped writing.
            socket_->disconnectFromHost();
        }
    }
    // Becomes null once the socket is deleted after a disconnect, so a handler that kept the
    // connection can still call write or close, with no effect.
    QPointer<QTcpSocket> socket_;
};

} // namespace

std::string ScriptedHttpServer::Received::header(const std::string& name) const
{
    // Names match in any letter case and the first match wins. A missing header and an empty one
    // both give an empty string.
    for (const auto& [key, value] : headers)
        if (asciiLowercased(key) == asciiLowercased(name))
            return value;
    return {};
}

void ScriptedHttpServer::Connection::respond(int status, const std::string& body,
                                             const std::vector<std::pair<std::string, std::string>>& headers)
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    // Added for every answer from the body's byte count, so callers leave it out of their headers.
    // A test that wants a length and a body that disagree uses write.
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    write(head + body);
}

struct ScriptedHttpServer::Impl {
    QTcpServer server;
    Handler handler;
    bool keepsBodies = true;
    std::vector<Received> received;

    // What one connection has sent so far. It outlives a single readyRead because a head or body
    // may arrive in several pieces.
    struct Parse {
        std::string buffer;
        bool headDone = false;
        Received request;
        std::size_t contentLength = 0;
    };

    void accept()
    {
        // One newConnection signal can stand for several waiting clients, so the queue is emptied.
        while (auto* socket = server.nextPendingConnection()) {
            auto parse = std::make_shared<Parse>();
            auto connection = std::make_shared<SocketConnection>(socket);
            // The socket is also the context of the readyRead slot below: deleting it drops that
            // slot with its shares of the parse state and the connection.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, parse, connection] {
                // Qt does not emit readyRead again from inside its own slot, so bytes that arrive
                // while a handler processes events are picked up by this loop.
                while (socket->bytesAvailable() > 0) {
                    const auto chunk = socket->readAll();
                    parse->buffer.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
                    consume(*parse, connection);
                }
            });
        }
    }

    void consume(Parse& parse, const std::shared_ptr<SocketConnection>& connection)
    {
        // Goes round again after a finished request, since the buffer may already hold the next
        // one. It leaves when a head or body is still incomplete.
        for (;;) {
            if (!parse.headDone) {
                const auto end = parse.buffer.find("\r\n\r\n");
                if (end == std::string::npos)
                    return;
                const std::string head = parse.buffer.substr(0, end);
                parse.buffer.erase(0, end + 4);
                parse.request = Received{};
                std::size_t lineEnd = head.find("\r\n");
                const std::string requestLine = head.substr(0, lineEnd);
                const auto firstSpace = requestLine.find(' ');
                const auto secondSpace = requestLine.find(' ', firstSpace + 1);
                parse.request.method = requestLine.substr(0, firstSpace);
                // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2
                // characters from 4: "/a".
                parse.request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
                while (lineEnd != std::string::npos) {
                    const auto start = lineEnd + 2;
                    lineEnd = head.find("\r\n", start);
                    const std::string line = head.substr(
                        start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
                    const auto colon = line.find(':');
                    if (colon == std::string::npos)
                        continue;
                    std::string value = line.substr(colon + 1);
                    // A value of spaces alone finds no other character, and the erase then empties
                    // it.
                    value.erase(0, value.find_first_not_of(' '));
                    parse.request.headers.emplace_back(line.substr(0, colon), value);
                }
                const auto length = parse.request.header("Content-Length");
                parse.contentLength = length.empty() ? 0 : std::stoull(length);
                parse.headDone = true;
            }
            // With a length of 10 and 4 bytes buffered, 4 are taken and 6 stay wanted. If 9 come
            // next, 6 finish this body and 3 stay as the start of the next request.
            const auto wanted = parse.contentLength - parse.request.bodySize;
            const auto take = std::min(wanted, parse.buffer.size());
            if (keepsBodies)
                parse.request.body.append(parse.buffer, 0, take);
            // Counted even when the body is not kept, because the end of the request is judged by
            // this count.
            parse.request.bodySize += take;
            parse.buffer.erase(0, take);
            if (parse.request.bodySize < parse.contentLength)
                return;
            parse.headDone = false;
            received.push_back(parse.request);
            // The handler gets a reference into the parse state, which the next head overwrites,
            // so a handler that answers later copies what it needs.
            if (handler)
                handler(parse.request, connection);
            else
                connection->respond(200, "");
        }
    }
};

ScriptedHttpServer::ScriptedHttpServer() : impl_(std::make_unique<Impl>())
{
    QObject::connect(&impl_->server, &QTcpServer::newConnection, &impl_->server, [this] { impl_->accept(); });
    // Port 0 lets the system choose a free port, which port() reads back.
    impl_->server.listen(QHostAddress::LocalHost, 0);
}

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
ScriptedHttpServer::~ScriptedHttpServer() = default;

int ScriptedHttpServer::port() const
{
    return impl_->server.serverPort();
}

std::string ScriptedHttpServer::url(const std::string& target) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + target;
}

void ScriptedHttpServer::setHandler(Handler handler)
{
    impl_->handler = std::move(handler);
}

void ScriptedHttpServer::setKeepsBodies(bool keeps)
{
    impl_->keepsBodies = keeps;
}

std::vector<ScriptedHttpServer::Received> ScriptedHttpServer::received() const
{
    return impl_->received;
}

bool runEventsUntil(const std::function<bool()>& condition)
{
    QDeadlineTimer guard(10000);
    while (!condition()) {
        if (guard.hasExpired())
            return false;
        // Waits at most 50 ms at a time, so the guard and a condition that changes without an
        // event are still looked at.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

void drainEvents()
{
    // An event may queue another, so several rounds follow such chains for a few steps.
    for (int round = 0; round < 5; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace tess::test
