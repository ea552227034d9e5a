/*
 * The connecting side of the program's local socket, in two forms. ask() sends a line and waits
 * for the answer through Qt's blocking socket calls, while notify() uses plain system calls and
 * leaves without reading one. Both compare the user at the other end with this process's own
 * through peerUser() after connecting and before writing. Failures show only as an empty result or
 * false, with no reason given.
 */
#include "platform/notifications/ProgramSocket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace tess::program_socket {

namespace {

// Connected to a program of this user, or not connected at all.
bool connectToOwnProgram(QLocalSocket& connection, const std::filesystem::path& socket, int waitMs)
{
    connection.connectToServer(QString::fromStdString(socket.string()));
    if (!connection.waitForConnected(waitMs))
        return false;
    // A socket in this user's own data folder that another user's process listens on is not ours to
    // hand anything to.
    if (peerUser(static_cast<int>(connection.socketDescriptor())) != ::geteuid()) {
        connection.abort();
        return false;
    }
    return true;
}

} // namespace

std::optional<uid_t> peerUser(int descriptor)
{
    if (descriptor < 0)
        return std::nullopt;
    // The kernel fills this in itself, so the peer cannot choose it. For a connecting socket it
    // describes the process as it was when it called listen(), with its effective user, hence the
    // comparisons with geteuid().
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials))
        return std::nullopt;
    return credentials.uid;
}

std::optional<std::string> ask(const std::filesystem::path& socket, const std::string& line,
                               std::chrono::milliseconds guard, std::size_t maximumAnswerBytes)
{
    const int waitMs = static_cast<int>(guard.count());
    QLocalSocket connection;
    if (!connectToOwnProgram(connection, socket, waitMs))
        return std::nullopt;
    // The newline ends the request, so the line itself must not contain one.
    connection.write(QByteArray::fromStdString(line) + '\n');
    if (!connection.waitForBytesWritten(waitMs))
        return std::nullopt;
    QByteArray reply;
    // The answer may come in pieces, and each wait has the full guard again: pieces arriving after
    // 80 ms and 160 ms both pass a guard of 100 ms. Whatever follows the first newline is dropped.
    while (!reply.contains('\n')) {
        if (!connection.waitForReadyRead(waitMs))
            return std::nullopt;
        reply += connection.readAll();
        // Stops an answer that brings no newline from growing the buffer on and on.
        if (static_cast<std::size_t>(reply.size()) > maximumAnswerBytes)
            return std::nullopt;
    }
    return reply.left(reply.indexOf('\n')).toStdString();
}

bool notify(const std::filesystem::path& socket, const std::string& name, std::chrono::milliseconds guard)
{
    // Plain sockets: the processes that tell the program run no Qt event loop, often not on the main
    // thread (the on-demand files' workers).
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto where = socket.string();
    // The path must leave room for its terminating zero byte. Linux gives sun_path 108 bytes, so a
    // path of 107 bytes fits and one of 108 is turned down rather than cut short.
    if (where.empty() || where.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, where.c_str(), where.size() + 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0)
        return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(guard);
    // A timeval holds whole seconds and the rest in microseconds: a guard of 1500 ms becomes 1 s
    // and 500000 µs. Set before connecting, because on Linux the send time-out also limits a
    // connect() that waits for room in the listener's queue.
    const timeval wait{static_cast<time_t>(seconds.count()),
                       static_cast<suseconds_t>(
                           std::chrono::duration_cast<std::chrono::microseconds>(guard - seconds).count())};
    ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
    bool sent = false;
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        peerUser(descriptor) == ::geteuid()) {
        // Compact JSON has no line breaks and escapes those within the name, so the request stays
        // one line.
        const auto request =
            (QJsonDocument(QJsonObject{{"request", "notify"}, {"name", QString::fromStdString(name)}})
                 .toJson(QJsonDocument::Compact) +
             '\n')
                .toStdString();
        // send() may take only part of the data. If it takes 30 of 50 bytes, the next round sends
        // the remaining 20. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE,
        // which would by default end this process.
        std::size_t done = 0;
        while (done < request.size()) {
            const auto written =
                ::send(descriptor, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            // Also reached when the time-out passes, which leaves done short of the size and the
            // result false.
            if (written <= 0)
                break;
            done += static_cast<std::size_t>(written);
        }
        sent = done == request.size();
    }
    ::close(descriptor);
    return sent;
}

} // namespace tess::program_socket
