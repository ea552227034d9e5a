/*
 * Carries one request and one answer per local-socket connection, and holds both ends. The
 * listening end checks the peer's user, gathers bytes up to a newline, lets answer call the
 * matching handler, then replies and closes. The asking end sends compact JSON and reads the error
 * text from the reply. After a successful listen, the accepting, reading and handler calls are
 * driven by Qt signals and run synchronously, so the listening thread needs a running event loop.
 */
#include "app/TessellariumInstanceChannel.h"

#include "platform/notifications/ProgramSocket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>

namespace tess {

namespace {

QString serverName(const std::filesystem::path& socket)
{
    return QString::fromStdString(socket.string());
}

// Only an object with a string error counts as an answer: an empty error gives reached true with
// no text, while a missing reply, an array or an object without that string gives reached false.
TessellariumInstanceChannel::Answer ask(const std::filesystem::path& socket, const QJsonObject& request,
                                        std::chrono::milliseconds guard)
{
    const auto reply =
        program_socket::ask(socket, QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString(),
                            guard, TessellariumInstanceChannel::kMaximumRequestBytes);
    if (!reply)
        return {};
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(*reply));
    if (!document.isObject() || !document.object().value("error").isString())
        return {};
    return {true, document.object().value("error").toString().toStdString()};
}

} // namespace

std::filesystem::path TessellariumInstanceChannel::socketPath(const std::filesystem::path& dataFolder)
{
    return dataFolder / ".tessellarium-instance.socket";
}

TessellariumInstanceChannel::TessellariumInstanceChannel(std::filesystem::path socket, Handlers handlers,
                                                         uid_t allowedPeer)
    : socket_(std::move(socket)), handlers_(std::move(handlers)), allowedPeer_(allowedPeer)
{
}

TessellariumInstanceChannel::~TessellariumInstanceChannel()
{
    // The server is null when listen was never called or failed.
    if (server_)
        server_->close();
}

std::optional<std::string> TessellariumInstanceChannel::listen()
{
    server_ = std::make_unique<QLocalServer>();
    // Has to precede listen, which applies the access option as it creates the socket.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // On Unix a leftover socket file would make listen fail with the address in use.
    QLocalServer::removeServer(serverName(socket_));
    if (!server_->listen(serverName(socket_))) {
        // Copied out first, since reset destroys the server that holds the text.
        auto reason = server_->errorString().toStdString();
        server_.reset();
        return reason;
    }
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] { accept(); });
    return std::nullopt;
}

void TessellariumInstanceChannel::accept()
{
    while (auto* connection = server_->nextPendingConnection()) {
        // Connected before the peer check, so that an aborted connection is deleted as well.
        QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
        if (program_socket::peerUser(static_cast<int>(connection->socketDescriptor())) != allowedPeer_) {
            connection->abort();
            continue;
        }
        QObject::connect(connection, &QLocalSocket::readyRead, connection,
                         [this, connection] { read(connection); });
        // Bytes may have arrived before readyRead was connected, and no new signal is certain to
        // come for them.
        if (connection->bytesAvailable() > 0)
            read(connection);
    }
}

void TessellariumInstanceChannel::read(QLocalSocket* connection)
{
    // A request can arrive in pieces: the part so far is kept as a property of its own connection,
    // and each new piece is appended before the newline is looked for.
    auto buffer = connection->property("request").toByteArray() + connection->readAll();
    const auto end = buffer.indexOf('\n');
    if (end < 0) {
        // The limit is 1,048,576 bytes: an unfinished line of exactly that size is still kept, and
        // one byte more drops the connection without an answer.
        if (static_cast<std::size_t>(buffer.size()) > kMaximumRequestBytes)
            connection->abort();
        else
            connection->setProperty("request", buffer);
        return;
    }
    // One request a connection: what follows the first line is not read.
    QObject::disconnect(connection, &QLocalSocket::readyRead, nullptr, nullptr);
    const auto reply = answer(buffer.left(end).toStdString());
    connection->write(QByteArray::fromStdString(reply) + '\n');
    // Unlike abort, this waits until the pending reply is written before it closes.
    connection->disconnectFromServer();
}

std::string TessellariumInstanceChannel::answer(const std::string& request) const
{
    const auto reply = [](const std::string& error) {
        return QJsonDocument(QJsonObject{{"error", QString::fromStdString(error)}})
            .toJson(QJsonDocument::Compact)
            .toStdString();
    };
    // Input that does not parse, or is no object, yields an empty object and an empty kind, so it
    // falls through to the last reply.
    const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(request));
    const auto object = document.object();
    const auto kind = object.value("request").toString();
    if (document.isObject() && kind == "reopen") {
        if (handlers_.reopen)
            handlers_.reopen();
        return reply("");
    }
    if (document.isObject() && kind == "notify" && object.value("name").isString()) {
        if (handlers_.notify && handlers_.notify(object.value("name").toString().toStdString()))
            return reply("");
        return reply("Unknown notification.");
    }
    if (document.isObject() && kind == "service" && object.value("method").isString() &&
        object.value("paths").isArray() && handlers_.service) {
        std::vector<std::string> paths;
        for (const auto& item : object.value("paths").toArray()) {
            // One item that is not a string refuses the whole request, so the handler never gets a
            // partial list.
            if (!item.isString())
                return reply("Unknown service.");
            paths.push_back(item.toString().toStdString());
        }
        // No error from the handler becomes the empty text that means success.
        return reply(handlers_.service(object.value("method").toString().toStdString(), paths).value_or(""));
    }
    return reply("Unknown service.");
}

TessellariumInstanceChannel::Answer TessellariumInstanceChannel::reopen(const std::filesystem::path& socket,
                                                                        std::chrono::milliseconds guard)
{
    return ask(socket, QJsonObject{{"request", "reopen"}}, guard);
}

TessellariumInstanceChannel::Answer
TessellariumInstanceChannel::service(const std::filesystem::path& socket, const std::string& method,
                                     const std::vector<std::string>& paths, std::chrono::milliseconds guard)
{
    // An empty selection still sends an array, which the listening end requires, so its service
    // handler decides what to say about it.
    QJsonArray list;
    for (const auto& path : paths)
        list.append(QString::fromStdString(path));
    return ask(
        socket,
        QJsonObject{{"request", "service"}, {"method", QString::fromStdString(method)}, {"paths", list}},
        guard);
}

} // namespace tess
