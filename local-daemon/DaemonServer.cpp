#include "local-daemon/DaemonServer.h"

#include "local-daemon/ConnectionWatchdog.h"
#include "local-daemon/DaemonCore.h"
#include "local-daemon/GrowingThreadPool.h"
#include "local-daemon/HttpConnection.h"
#include "local-daemon/RoutePattern.h"
#include "local-daemon/SectorBuffers.h"
#include "platform/base/AsciiText.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <future>
#include <httplib.h>
#include <limits>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace tess::localdaemon {

namespace {

const std::string kGetMethod = "GET";
const std::string kDefaultMime = "application/octet-stream";

// The captures of the route whose handler runs on this thread.
std::vector<std::string>& currentCaptures()
{
    thread_local std::vector<std::string> captures;
    return captures;
}

// The route's `index`th capture (its `:id` or `*key`), while its handler runs.
const std::string& routeCapture(std::size_t index)
{
    return currentCaptures().at(index);
}

// How much of an object one step of a download reads.
constexpr std::size_t kSendChunk = 4 << 20;

constexpr const char* kWebInterfaceNotFoundPage =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>404 Not Found</title></head>\n"
    "<body><h1>404 page not found</h1></body>\n</html>\n";

void sendText(httplib::Response& res, int status, const std::string& message)
{
    res.status = status;
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// Every JSON answer's text.
std::string jsonAnswerText(const Json& value)
{
    return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void sendJsonText(httplib::Response& res, const std::string& text)
{
    res.status = 200;
    res.set_content(text, "application/json");
}

void sendJson(httplib::Response& res, const Json& value)
{
    sendJsonText(res, jsonAnswerText(value));
}

std::string param(const httplib::Request& req, const char* name)
{
    return req.has_param(name) ? req.get_param_value(name) : std::string();
}

std::optional<std::int64_t> intParam(const httplib::Request& req, const char* name)
{
    if (!req.has_param(name))
        return std::nullopt;
    const std::string text = req.get_param_value(name);
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used);
        if (used != text.size())
            throw std::invalid_argument("trailing");
        return v;
    } catch (...) {
        throw ApiError(400, std::string("invalid form value \"") + name + "\": strconv.ParseInt: parsing \"" +
                                text + "\": invalid syntax");
    }
}

bool boolParam(const httplib::Request& req, const char* name)
{
    if (!req.has_param(name))
        return false;
    const std::string v = req.get_param_value(name);
    if (v == "true" || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "True")
        return true;
    if (v == "false" || v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "False" || v.empty())
        return false;
    throw ApiError(400, std::string("invalid form value \"") + name + "\": strconv.ParseBool: parsing \"" +
                            v + "\": invalid syntax");
}

std::string requireBucket(const httplib::Request& req)
{
    const std::string bucket = param(req, "bucket");
    if (bucket.empty())
        throw ApiError(400, "'bucket' parameter is required");
    return bucket;
}

} // namespace

// How much JSON a route takes: its body's bytes, and the values that text may parse into (every value
// costs a few dozen bytes once parsed, whatever its text: ten megabytes of "[[],[],…]" parse into
// twenty times that).
struct JsonLimit {
    std::size_t bytes;
    std::size_t values;
};
// Settings and requests of a few fields.
constexpr JsonLimit kSmallJson{256 << 10, 10000};
// A multipart completion: up to 10000 parts of two fields each.
constexpr JsonLimit kPartListJson{2 << 20, 100000};
// Object descriptions (an object's slabs with their shards, hosts and contracts): about 250 values and
// 9 KB per slab.
constexpr JsonLimit kObjectJson{10 * 1000 * 1000, 400000};

// A route's JSON body, read up to its limit (one byte more marks a body past it).
struct JsonBody {
    const std::string& text;
    JsonLimit limit;

    bool empty() const { return text.empty(); }

    // The parsed body; ApiError(400) for a body past the route's limit or one that is no JSON.
    Json parse(const std::string& type) const
    {
        if (text.size() > limit.bytes)
            throw ApiError(400, "couldn't decode request type (" + type + "): http: request body too large");
        std::size_t values = 0;
        auto count = [&](int, Json::parse_event_t event, Json&) {
            if ((event == Json::parse_event_t::value || event == Json::parse_event_t::object_start ||
                 event == Json::parse_event_t::array_start) &&
                ++values > limit.values)
                throw ApiError(400, "couldn't decode request type (" + type +
                                        "): the request holds more values than this route takes");
            return true;
        };
        try {
            return Json::parse(text, count);
        } catch (const Json::exception& e) {
            throw ApiError(400, "couldn't decode request type (" + type + "): " + e.what());
        }
    }
};

// Bodies whose rest after the connection's first piece is at least this long are read directly.
constexpr std::uint64_t kDirectBodyMinimum = 64 << 10;

// How long a connection may stay idle between requests, as the HTTP library keeps it.
constexpr std::chrono::seconds kKeepAlive{5};
// Enough workers for every client the program and its tools open at once, with room for slow ones.
constexpr std::size_t kMaxWorkers = 512;
// How long a worker without a connection to serve stays for the next one.
constexpr std::chrono::seconds kIdleWorker{5};

std::chrono::milliseconds readTimeoutOf(const DaemonOptions& options)
{
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.httpReadTimeout);
    return timeout.count() > 0 ? timeout : std::chrono::milliseconds(10000);
}

// A single byte range of an object of `size` bytes, as the storage daemon reads a Range header; throws
// ApiError(400) for a range it refuses. The end is clamped to the object; a suffix longer than the
// object means all of it.
std::pair<std::uint64_t, std::uint64_t> parseRange(const std::string& header, std::uint64_t size)
{
    if (header.find(',') != std::string::npos)
        throw ApiError(400, "multiple ranges are not supported");
    // "bytes=FIRST-LAST", either number (not both) possibly absent.
    constexpr std::string_view unit = "bytes=";
    const auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view spec = std::string_view(header).substr(std::min(header.size(), unit.size()));
    const auto dash = spec.find('-');
    const std::string firstText(dash == std::string_view::npos ? spec : spec.substr(0, dash));
    const std::string lastText(dash == std::string_view::npos ? std::string_view() : spec.substr(dash + 1));
    if (!std::string_view(header).starts_with(unit) || dash == std::string_view::npos || !digits(firstText) ||
        !digits(lastText) || (firstText.empty() && lastText.empty()))
        throw ApiError(400, "invalid range: " + header);
    auto number = [&](const std::string& text) {
        // More digits than any size can have: the value is beyond every object.
        if (text.size() > 19)
            return std::numeric_limits<std::uint64_t>::max();
        return static_cast<std::uint64_t>(std::stoull(text));
    };
    if (firstText.empty()) {
        const std::uint64_t suffix = number(lastText);
        if (suffix == 0 || size == 0)
            throw ApiError(400, "invalid range: range out of bounds");
        const std::uint64_t length = std::min(suffix, size);
        return {size - length, length};
    }
    const std::uint64_t first = number(firstText);
    if (first >= size)
        throw ApiError(400, "invalid range: range out of bounds");
    std::uint64_t last = size - 1;
    if (!lastText.empty()) {
        const std::uint64_t end = number(lastText);
        if (end < first)
            throw ApiError(400, "invalid range: range out of bounds");
        last = std::min(end, size - 1);
    }
    return {first, last - first + 1};
}

struct DaemonServer::Impl {
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    using BodyHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const JsonBody& body)>;
    using StreamHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

    class ReadAhead;

    // A route: its handler for a request without a body to read (GET, HEAD, OPTIONS and DELETE
    // routes), or the one that reads the body itself.
    struct Route {
        std::string method;
        RoutePattern pattern;
        Handler plain;
        StreamHandler stream;
    };

    DaemonCore& core;
    std::string password;
    ConnectionWatchdog watchdog;
    GuardedServer server;
    std::vector<Route> routes;
    // Each method's routes (their places in `routes`, in the order they were added): a request is
    // tried against its own method's routes alone.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> routesByMethod;
    // The object download's route, the object record's and the object upload's, whose plain requests
    // are answered without the library.
    std::size_t objectDownloadRoute = 0;
    std::size_t storedRecordRoute = 0;
    std::size_t objectUploadRoute = 0;
    int listeningPort = 0;
    // The socket the server listens on (the library's own descriptor; it closes it).
    std::atomic<int> listenerSocket{-1};
    std::atomic<bool> served{false};
    // Peer ports of the connections whose request is being read, handled or answered (from routing
    // until the answer is written). A connection not listed is idle between requests. Keyed by port alone, so
    // that a mismatch can only make an idle connection look busy, never the reverse.
    std::mutex connectionsMutex;
    std::multiset<int> busyPeerPorts;
    // The buffers every download reads its chunks into: as many as the daemon's download memory holds
    // (at least two, so that a download can read one chunk ahead).
    std::shared_ptr<SectorBufferBudget> downloadBuffers;

    Impl(DaemonCore& c, std::string p)
        : core(c), password(std::move(p)), watchdog(readTimeoutOf(c.options()), kKeepAlive),
          server([this](std::string_view authorization) { return authorizedBy(authorization); }),
          downloadBuffers(std::make_shared<SectorBufferBudget>(static_cast<std::size_t>(
              std::max<std::uint64_t>(2, c.options().downloadMaxMemory / kSectorSize))))
    {
        server.new_task_queue = [this] {
            return new GrowingThreadPool(
                kMaxWorkers, kIdleWorker, [this] { return watchdog.addAccepted(listeningPort); },
                [this](int token) { watchdog.remove(token); });
        };
        server.set_keep_alive_timeout(kKeepAlive.count());
        server.set_read_timeout(
            std::chrono::duration_cast<std::chrono::microseconds>(readTimeoutOf(c.options())));
        server.set_tcp_nodelay(true);
        server.set_keep_alive_max_count(1000);
        // The port is this daemon's alone: without SO_REUSEPORT a second daemon on it fails to bind,
        // as the storage daemon does, instead of taking half of the requests.
        server.set_socket_options([this](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listenerSocket = sock;
        });
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            watchdog.headReceived(req.remote_port);
            // Ranges are the object route's own business: the library would apply them to every
            // answer, error bodies included, without clamping them to the content.
            const_cast<httplib::Request&>(req).ranges.clear();
            {
                std::lock_guard guard(connectionsMutex);
                busyPeerPorts.insert(req.remote_port);
            }
            // Refused before any route reads the body: a body without the API password is never read.
            if (protectedPath(req.path) && !authorized(req)) {
                sendText(res, 401, "Unauthorized");
                return httplib::Server::HandlerResponse::Handled;
            }
            // The library reads no body for these methods, and its router would try each route's
            // regular expression in turn: routed here, they cost one walk over the routes' prefixes.
            if (req.method == kGetMethod || req.method == "HEAD" || req.method == "OPTIONS") {
                dispatch(req, res, nullptr);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // A client that waits for "100 Continue" before sending its body gets the 401 instead.
        server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (protectedPath(req.path) && !authorized(req)) {
                sendText(res, 401, "Unauthorized");
                return 401;
            }
            return 100;
        });
        // The logger runs once the answer is written in full; a streamed answer must keep its read
        // side, which the server polls to tell whether the peer is still there.
        server.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            watchdog.answered(req.remote_port);
            std::lock_guard guard(connectionsMutex);
            if (auto it = busyPeerPorts.find(req.remote_port); it != busyPeerPorts.end())
                busyPeerPorts.erase(it);
        });
        registerRoutes();
        server.answerDirectly([this](ConnectionStream& stream, const RequestHead& head) {
            return answerDirectly(stream, head);
        });
    }

    // The port of a socket address, or -1 for a family other than IPv4 and IPv6.
    static int portOf(const sockaddr_storage& address)
    {
        char service[NI_MAXSERV];
        if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
            return -1;
        if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, nullptr, 0, service,
                        sizeof service, NI_NUMERICSERV) != 0)
            return -1;
        return std::atoi(service);
    }

    // Shuts down the read side of every accepted connection that is not in a request (its worker sees
    // the end of the stream and closes it), or both sides of every accepted connection when `all`.
    // The server keeps no list of its sockets, so they are found among the process's descriptors:
    // connected sockets whose local port is the listening port. Returns how many were shut down.
    int shutDownConnections(bool all)
    {
        std::lock_guard guard(connectionsMutex);
        std::set<int> shutDown; // peer ports
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            int fd = -1;
            try {
                fd = std::stoi(entry.path().filename().string());
            } catch (const std::exception&) {
                continue;
            }
            struct stat status {};
            if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode))
                continue;
            sockaddr_storage local{}, peer{};
            socklen_t localSize = sizeof local, peerSize = sizeof peer;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
                portOf(local) != listeningPort)
                continue;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
                continue; // the listening socket, or one no longer connected
            if (!all && busyPeerPorts.count(portOf(peer)) > 0)
                continue;
            // The watchdog holds a second descriptor of each connection: count each connection once.
            if (::shutdown(fd, all ? SHUT_RDWR : SHUT_RD) == 0)
                shutDown.insert(portOf(peer));
        }
        return static_cast<int>(shutDown.size());
    }

    // Shuts the listening socket down (see stop()); false when it is not (or no longer) the one listening
    // on our port, a descriptor the library may have closed and the process reused.
    bool shutDownListener()
    {
        const int listener = listenerSocket.load();
        if (listener < 0)
            return false;
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_storage local{};
        socklen_t localSize = sizeof local;
        if (getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            portOf(local) != listeningPort)
            return false;
        return ::shutdown(listener, SHUT_RDWR) == 0;
    }

    bool protectedPath(const std::string& path) const
    {
        auto under = [&](const char* prefix) { return path.rfind(prefix, 0) == 0; };
        return under("/api/bus/") || under("/api/worker/") ||
               (core.options().autopilotEnabled && under("/api/autopilot/")) ||
               (core.options().testHooks && under("/api/test/"));
    }

    bool authorized(const httplib::Request& req) const
    {
        // The connection judged the head already (for whether the connection may stay open): the
        // password's check, a Base64 decoding and a comparison, runs once a request.
        if (const ConnectionStream* connection = currentConnection())
            if (const std::optional<bool> verdict = connection->requestAuthorized())
                return *verdict;
        return authorizedBy(req.get_header_value("Authorization"));
    }

    // Whether an Authorization value carries the API password.
    bool authorizedBy(std::string_view header) const
    {
        if (header.substr(0, 6) != "Basic ")
            return false;
        const std::string decoded = decodeBase64(header.substr(6)).value_or(std::string());
        const auto colon = decoded.find(':');
        if (colon == std::string::npos)
            return false;
        const std::string_view given = std::string_view(decoded).substr(colon + 1);
        return given.size() == password.size() &&
               CRYPTO_memcmp(given.data(), password.data(), given.size()) == 0;
    }

    // 404 or 405 for a request no route took, after authentication for the API's own prefixes.
    void unmatched(const httplib::Request& req, httplib::Response& res)
    {
        if (protectedPath(req.path) && !authorized(req)) {
            sendText(res, 401, "Unauthorized");
            return;
        }
        std::string allow;
        for (const Route& route : routes)
            if (route.method != req.method && route.pattern.match(req.path))
                allow += (allow.empty() ? "" : ", ") + route.method;
        if (!allow.empty() && protectedPath(req.path)) {
            res.set_header("Allow", allow);
            sendText(res, 405, "Method Not Allowed");
            return;
        }
        // Paths outside the API's routers reach the web UI, whose 404 is an HTML page; that is what a
        // client sees of the autopilot's routes while the autopilot is off.
        auto under = [&](const char* prefix) { return req.path.rfind(prefix, 0) == 0; };
        if (!under("/api/bus/") && !under("/api/worker/") &&
            !(core.options().testHooks && under("/api/test/")) &&
            !(core.options().autopilotEnabled && under("/api/autopilot/"))) {
            res.status = 404;
            res.set_content(kWebInterfaceNotFoundPage, "text/html; charset=utf-8");
            return;
        }
        sendText(res, 404, "404 page not found");
    }

    // Applies a test hook; true when it produced the response itself.
    bool applyHook(const httplib::Request& req, httplib::Response& res)
    {
        if (!core.options().testHooks || req.path.rfind("/api/test/", 0) == 0)
            return false;
        auto hook = core.takeRouteHook(req.method, req.path);
        if (!hook)
            return false;
        switch (hook->kind) {
        case RouteHook::Kind::fail:
            sendText(res, hook->status, hook->body);
            return true;
        case RouteHook::Kind::delay:
            core.waitForDelay(std::chrono::milliseconds(hook->delayMilliseconds));
            return false;
        case RouteHook::Kind::stall:
            core.waitWhileStalled();
            return false;
        }
        return false;
    }

    void guarded(httplib::Response& res, const std::function<void()>& work)
    {
        try {
            work();
        } catch (const ApiError& e) {
            sendText(res, e.status(), e.message());
        } catch (const DatabaseError& e) {
            sendText(res, 500, e.what());
        } catch (const std::exception& e) {
            sendText(res, 500, e.what());
        }
    }

    void add(const std::string& method, const std::string& pattern, Handler handler)
    {
        if (method != "GET" && method != "DELETE")
            throw std::logic_error("body routes use addBody");
        auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
            if (!authorized(req))
                return sendText(res, 401, "Unauthorized");
            if (applyHook(req, res))
                return;
            guarded(res, [&] { handler(req, res); });
        };
        addRoute(Route{method, RoutePattern(pattern), std::move(wrapped), {}});
    }

    static void drain(const httplib::ContentReader& reader)
    {
        reader([](const char*, std::size_t) { return true; });
    }

    // Streams a request body into the upload `begin` starts and answers with its ETag. A body whose
    // upload cannot start is read to its end first, so the connection stays usable; a write that fails
    // still consumes the rest of the body before the failure is reported.
    template <typename Begin>
    void receiveUpload(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader, Begin begin)
    {
        // The length a body of known length announces tells the upload where its last slab ends before
        // the bytes get there (the connection's own checks refused a malformed or doubled length).
        std::optional<std::uint64_t> announcedLength;
        if (!req.has_header("Transfer-Encoding")) {
            const std::string announced = req.get_header_value("Content-Length");
            std::uint64_t length = 0;
            const auto [end, error] =
                std::from_chars(announced.data(), announced.data() + announced.size(), length);
            if (!announced.empty() && error == std::errc() && end == announced.data() + announced.size())
                announcedLength = length;
        }
        const std::string etag = receiveUploadBody(
            announcedLength, [&](const httplib::ContentReceiver& receive) { return reader(receive); }, begin);
        res.status = 200;
        res.set_header("ETag", "\"" + etag + "\"");
    }

    // The body `readBody` hands to its receiver (as a ContentReader does: true when the body came whole)
    // stored through the upload `begin` starts; its ETag, or the failure as the route reports it.
    template <typename ReadBody, typename Begin>
    std::string receiveUploadBody(std::optional<std::uint64_t> announcedLength, ReadBody readBody,
                                  Begin begin)
    {
        std::unique_ptr<Upload> upload;
        try {
            upload = begin();
        } catch (...) {
            readBody([](const char*, std::size_t) { return true; });
            throw;
        }
        if (announcedLength)
            upload->announceLength(*announcedLength);
        std::exception_ptr failure;
        ConnectionStream* connection = currentConnection();
        std::optional<bool> directlyWhole;
        const bool whole = readBody([&](const char* data, std::size_t size) {
            if (!failure) {
                try {
                    upload->write(data, size);
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            // The library reads a body in pieces of a few KiB, a system call or two each, which bounds a
            // large upload well below what the disks take. Once its first piece is out (which empties
            // the connection's buffer) the rest is read here, straight into the upload's buffers;
            // stopping the library's read then leaves the connection exactly at the next request.
            const std::optional<std::uint64_t> rest =
                connection ? connection->directlyReadableBody() : std::nullopt;
            if (rest && *rest >= kDirectBodyMinimum) {
                directlyWhole = readBodyDirectly(*connection, *rest, *upload, failure);
                return false;
            }
            return true;
        });
        if (failure)
            std::rethrow_exception(failure);
        // A body cut short (the client went away, paused past the read time-out, or sent a chunked body
        // that does not end properly) is never committed; the upload removes what it stored.
        if (!directlyWhole.value_or(whole)) {
            upload.reset();
            if (connection && connection->framingBroken())
                throw ApiError(400, "couldn't upload object: malformed chunked encoding");
            throw ApiError(400, "couldn't upload object: the request body ended before it was complete");
        }
        return upload->finish();
    }

    // Reads the last `remaining` bytes of a body from the connection's socket into `upload`, allowing the
    // read time-out for each pause. True when all of them arrived. After a failed write the bytes are still
    // read (and dropped), so that the answer can go out on a connection that is in step. A body cut short
    // leaves the connection out of step: its reading side is shut, so that it closes after the answer.
    bool readBodyDirectly(ConnectionStream& connection, std::uint64_t remaining, Upload& upload,
                          std::exception_ptr& failure)
    {
        const int socket = connection.socket();
        const std::uint64_t announced = remaining;
        const int timeout = static_cast<int>(
            std::min<std::int64_t>(readTimeoutOf(core.options()).count(), std::numeric_limits<int>::max()));
        std::vector<char> dropped;
        while (remaining > 0) {
            std::span<char> room;
            if (!failure) {
                try {
                    room = upload.space();
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            if (failure) {
                dropped.resize(kSendChunk);
                room = dropped;
            }
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), remaining));
            const ssize_t n = ::recv(socket, room.data(), want, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd wait{socket, POLLIN, 0};
                const int ready = ::poll(&wait, 1, timeout);
                if (ready > 0 || (ready < 0 && errno == EINTR))
                    continue;
                break; // paused past the read time-out
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (!failure) {
                try {
                    upload.wrote(static_cast<std::size_t>(n));
                } catch (...) {
                    failure = std::current_exception();
                }
            }
            remaining -= static_cast<std::uint64_t>(n);
        }
        connection.consumedDirectly(announced - remaining);
        if (remaining > 0)
            ::shutdown(socket, SHUT_RD);
        return remaining == 0;
    }

    void addStream(const std::string& method, const std::string& pattern, StreamHandler handler)
    {
        auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
            if (!authorized(req))
                return sendText(res, 401, "Unauthorized");
            if (applyHook(req, res)) {
                drain(reader);
                return;
            }
            guarded(res, [&] { handler(req, res, reader); });
            // A body left unread (past a route's limit, cut short, or badly framed) ends the connection
            // after the answer; the client is told so.
            if (ConnectionStream* connection = currentConnection();
                connection && !connection->requestConsumed())
                res.set_header("Connection", "close");
        };
        addRoute(Route{method, RoutePattern(pattern), {}, std::move(wrapped)});
    }

    void addRoute(Route route)
    {
        auto list = std::find_if(routesByMethod.begin(), routesByMethod.end(),
                                 [&](const auto& entry) { return entry.first == route.method; });
        if (list == routesByMethod.end())
            list = routesByMethod.insert(routesByMethod.end(), {route.method, {}});
        list->second.push_back(routes.size());
        routes.push_back(std::move(route));
    }

    // The first route (in the order they were added) for the request's method and path; its captures
    // are what routeCapture answers while its handler runs. HEAD is served by the GET routes.
    const Route* routeFor(const std::string& method, const std::string& path) const
    {
        const std::string& wanted = method == "HEAD" ? kGetMethod : method;
        for (const auto& [routeMethod, indexes] : routesByMethod) {
            if (routeMethod != wanted)
                continue;
            for (const std::size_t index : indexes) {
                const Route& route = routes[index];
                if (!route.pattern.mayMatch(path))
                    continue;
                if (auto captures = route.pattern.match(path)) {
                    currentCaptures() = std::move(*captures);
                    return &route;
                }
            }
            break;
        }
        return nullptr;
    }

    // Routes a request to its handler, or answers 401, 404 or 405 as the daemon's router does. `reader`
    // is the request's body where the library offers one. Bodies of unmatched requests are drained
    // unread when they come with the API password, so that the connection stays in step; others are
    // never read (the connection closes after the answer).
    void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader)
    {
        const Route* route = routeFor(req.method, req.path);
        if (!route) {
            if (reader && authorized(req))
                drain(*reader);
            unmatched(req, res);
        } else if (route->plain) {
            if (reader)
                drain(*reader);
            route->plain(req, res);
        } else if (reader) {
            route->stream(req, res, *reader);
        } else {
            const httplib::ContentReader empty(
                [](const httplib::ContentReceiver&) { return true; },
                [](const httplib::MultipartContentHeader&, const httplib::ContentReceiver&) { return true; });
            route->stream(req, res, empty);
        }
        currentCaptures().clear();
    }

    // A route with a JSON (or small) body, read only after authentication and only up to `limit`: the
    // rest of a longer body is left unread and the connection closed after the answer.
    void addBody(const std::string& method, const std::string& pattern, BodyHandler handler,
                 JsonLimit limit = kSmallJson)
    {
        addStream(method, pattern,
                  [handler, limit](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
                      std::string body;
                      const bool whole = reader([&](const char* data, std::size_t size) {
                          body.append(data, std::min(size, limit.bytes + 1 - body.size()));
                          return body.size() <= limit.bytes;
                      });
                      if (!whole && body.size() <= limit.bytes)
                          throw ApiError(400, "the request body ended before it was complete");
                      handler(req, res, JsonBody{body, limit});
                  });
    }

    static std::string keyFrom(const httplib::Request&) { return "/" + routeCapture(0); }

    // Streams an object's bytes (ranges are httplib's); a read that fails midway ends the connection.
    // `length` bytes from `first` on.
    void sendObject(httplib::Response& res, std::shared_ptr<ObjectReader> reader, std::uint64_t first,
                    std::uint64_t length)
    {
        const std::string mime = reader->mimeType().empty() ? kDefaultMime : reader->mimeType();
        if (length == 0) {
            res.set_content("", mime);
            return;
        }
        auto ahead = std::make_shared<ReadAhead>(std::move(reader), first, length, downloadBuffers);
        res.set_content_provider(length, mime,
                                 [ahead, this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     return sendChunk(*ahead, offset, sink.write);
                                 });
    }

    // Sends the download's chunk at `offset` through `write`; false when it could not be read or sent.
    template <typename Write> bool sendChunk(ReadAhead& ahead, std::uint64_t offset, const Write& write)
    {
        // The answer's head goes out before the body's first chunk is read: a chunk may wait (for the
        // bandwidth, for the disk), and the client learns of the answer meanwhile. A small body read
        // here at once, with no bandwidth to wait for, goes out with its head instead: one segment and
        // one read for the client, where most objects are small.
        const bool withHead = ahead.readsAtOnce(offset) && !core.hostReadsMayWait();
        if (ConnectionStream* connection = currentConnection();
            connection && !withHead && !connection->flush())
            return false;
        std::pair<SectorBytes, std::size_t> chunk;
        try {
            chunk = ahead.take(offset);
        } catch (const std::exception&) {
            return false;
        }
        return write(reinterpret_cast<const char*>(chunk.first.get()), chunk.second);
    }

    // A bucket's name as a query gives it, of letters, digits and "-._~" only: the library's parse of
    // the query gives it as it is.
    static bool plainQueryName(std::string_view name)
    {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '~';
        });
    }

    // What the library's pre-routing and logger note of a request, for one answered without it: the
    // peer's port (busy from now until `directAnswerEnded`).
    int directAnswerBegins(ConnectionStream& stream)
    {
        std::string ip;
        int port = -1;
        stream.get_remote_ip_and_port(ip, port);
        if (!stream.watchReleased()) {
            watchdog.headReceived(port);
            stream.setWatchReleased(true);
        }
        std::lock_guard guard(connectionsMutex);
        busyPeerPorts.insert(port);
        return port;
    }

    void directAnswerEnded(ConnectionStream& stream, int port, bool answered)
    {
        // With the next request's whole head here already (a client's pipelined requests), no head is
        // awaited: the watch stays released, as that head's arrival would leave it at once. A run of
        // requests on many connections then takes the watch's lock (and its look at every connection)
        // once a run instead of twice a request.
        if (answered && !stream.holdsNextWholeHead()) {
            watchdog.answered(port);
            stream.setWatchReleased(false);
        }
        std::lock_guard guard(connectionsMutex);
        if (auto it = busyPeerPorts.find(port); it != busyPeerPorts.end())
            busyPeerPorts.erase(it);
    }

    // Answers the plain requests that a backup makes for every file without the library, the same bytes
    // its answer would carry: an object's upload, an object's download, and the read-back of the record
    // an upload just stored. Anything else is the library's.
    std::optional<bool> answerDirectly(ConnectionStream& stream, const RequestHead& head)
    {
        if (core.options().testHooks && core.hasRouteHooks())
            return std::nullopt;
        if (head.method == "PUT")
            return answerUploadDirectly(stream, head);
        if (head.method != kGetMethod || head.body != RequestHead::Body::none)
            return std::nullopt;
        if (head.path.rfind(kBusObjectPrefix, 0) == 0)
            return answerStoredRecordDirectly(stream, head);
        return answerObjectDirectly(stream, head);
    }

    // An object's upload in the plain form the program sends for every stored file (see
    // plainUploadRequest), received and answered without the library, with the same bytes the route's
    // answer carries: the library's parse of the head, its routing and its writing of the answer cost a
    // small upload about a tenth of the daemon's time. The upload begins before anything of the request
    // is read, so a request it refuses (an unknown bucket, a chain not synced, too few contracts) is the
    // library's to answer, as ever; once the body is being read, its failures are answered here.
    std::optional<bool> answerUploadDirectly(ConnectionStream& stream, const RequestHead& head)
    {
        static constexpr std::string_view kPrefix = "/api/worker/object/";
        if (head.body != RequestHead::Body::length || head.path.size() <= kPrefix.size() ||
            head.path.rfind(kPrefix, 0) != 0)
            return std::nullopt;
        const std::optional<PlainUploadRequest> request = plainUploadRequest(stream.unreadHead());
        // The one parameter.
        constexpr std::string_view kBucket = "bucket=";
        if (!request || request->path != head.path || !request->query.starts_with(kBucket) ||
            !plainQueryName(request->query.substr(kBucket.size())))
            return std::nullopt;
        if (routeFor("PUT", head.path) != &routes[objectUploadRoute]) {
            currentCaptures().clear();
            return std::nullopt;
        }
        const std::string bucket(request->query.substr(kBucket.size()));
        const std::string key = "/" + routeCapture(0);
        currentCaptures().clear();
        const int port = directAnswerBegins(stream);
        std::unique_ptr<Upload> upload;
        try {
            upload = core.beginObjectUpload(bucket, key, std::string(), {}, std::nullopt);
        } catch (...) {
            directAnswerEnded(stream, port, false);
            return std::nullopt;
        }
        if (core.options().testHooks)
            core.countReceivedUpload(bucket, key);
        stream.skipHead();
        // The body as the library hands it to a route: the bytes read in with the head first.
        auto readBody = [&stream](const auto& receive) {
            char piece[16 << 10];
            while (!stream.requestConsumed()) {
                const ssize_t n = stream.read(piece, sizeof piece);
                if (n <= 0)
                    return false;
                if (!receive(piece, static_cast<std::size_t>(n)))
                    return false;
            }
            return true;
        };
        std::string answer;
        try {
            const std::string etag =
                receiveUploadBody(head.contentLength, readBody, [&] { return std::move(upload); });
            answer.reserve(128);
            answer += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nETag: \"";
            answer += etag;
            answer += "\"\r\nKeep-Alive: ";
            answer += server.keepAliveValue();
            answer += "\r\n\r\n";
        } catch (const ApiError& e) {
            answer = failureAnswer(stream, e.status(), e.message());
        } catch (const std::exception& e) {
            answer = failureAnswer(stream, 500, e.what());
        }
        // With the client's next request already here (the record's read-back a client sends right
        // behind its upload), the answer is held to go out with that one's: one segment and one wake
        // of the client for the two instead of one each. It still goes out before anything else is
        // read or the connection ends.
        const bool ok = stream.holdsNextWholeHead() ? stream.write(answer.data(), answer.size()) ==
                                                          static_cast<ssize_t>(answer.size())
                                                    : stream.writeNow(answer.data(), answer.size());
        directAnswerEnded(stream, port, true);
        return ok;
    }

    // The bytes of the text answer a body route gives for a failure (see guarded and addStream): the
    // connection closes after it when the request was not read to its end.
    std::string failureAnswer(const ConnectionStream& stream, int status, const std::string& message)
    {
        const std::string text = message + "\n";
        std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + httpReasonPhrase(status) + "\r\n";
        if (!stream.requestConsumed())
            answer += "Connection: close\r\n";
        answer += "Content-Length: " + std::to_string(text.size()) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nKeep-Alive: " + server.keepAliveValue() +
                  "\r\n\r\n" + text;
        return answer;
    }

    static constexpr std::string_view kBusObjectPrefix = "/api/bus/object/";

    // An object's record in the plain form the program asks for it, answered without the library with
    // the bytes the route's answer carries: the read-back of the metadata that follows every upload
    // (from what the upload committed while that still holds, see DaemonCore::keptCommittedObjectAnswer)
    // and the full record a backup reads of every file it stored, where the library's parse of the head
    // and its writing of the answer's fields cost about as much as the record's own statements. A request
    // of any other form, or one the route refuses (an object or bucket not found), is the library's.
    std::optional<bool> answerStoredRecordDirectly(ConnectionStream& stream, const RequestHead& head)
    {
        if (head.path.size() <= kBusObjectPrefix.size())
            return std::nullopt;
        const std::optional<PlainGetRequest> request = plainGetRequest(stream.unreadHead());
        // The bucket alone, or the two parameters in the order the program sends them.
        constexpr std::string_view kBucket = "bucket=";
        constexpr std::string_view kOnlyMetadata = "&onlymetadata=true";
        if (!request || request->path != head.path || request->range || !request->query.starts_with(kBucket))
            return std::nullopt;
        const bool onlyMetadata = request->query.ends_with(kOnlyMetadata);
        const std::string_view bucket =
            request->query.substr(kBucket.size(), request->query.size() - kBucket.size() -
                                                      (onlyMetadata ? kOnlyMetadata.size() : 0));
        if (!plainQueryName(bucket))
            return std::nullopt;
        if (routeFor(kGetMethod, head.path) != &routes[storedRecordRoute]) {
            currentCaptures().clear();
            return std::nullopt;
        }
        const std::string key = "/" + routeCapture(0);
        currentCaptures().clear();
        const int port = directAnswerBegins(stream);
        std::string record;
        try {
            record = core.objectAnswer(std::string(bucket), key, onlyMetadata);
        } catch (const std::exception&) {
            // Read again by the route, which answers the failure as ever.
            directAnswerEnded(stream, port, false);
            return std::nullopt;
        }
        // The library writes the fields in its map's order: by name, ignoring case.
        std::string answer;
        answer.reserve(128 + record.size());
        answer += "HTTP/1.1 200 OK\r\nContent-Length: ";
        answer += std::to_string(record.size());
        answer += "\r\nContent-Type: application/json\r\nKeep-Alive: ";
        answer += server.keepAliveValue();
        answer += "\r\n\r\n";
        answer += record;
        stream.skipHead();
        // A wait for a snapshot's objects sends its reads of their records back to back on one
        // connection: with the next one already here, the answer is held to go out with the ones after
        // it (up to the held bytes' bound), one segment and one wake of the client for several records
        // instead of one each. It still goes out before anything else is read or the connection ends.
        const bool ok = stream.holdsNextWholeHead() ? stream.write(answer.data(), answer.size()) ==
                                                          static_cast<ssize_t>(answer.size())
                                                    : stream.writeNow(answer.data(), answer.size());
        directAnswerEnded(stream, port, true);
        return ok;
    }

    // Answers an object's download itself, the same bytes the library writes for the route's answer,
    // when the request is a plain one (see plainGetRequest) and the object opens and its range is valid
    // (a failure goes to the library, which answers it as ever): the library's own parse of the head
    // and its writing of the answer's fields cost a small object's download more than its read.
    std::optional<bool> answerObjectDirectly(ConnectionStream& stream, const RequestHead& head)
    {
        static constexpr std::string_view kPrefix = "/api/worker/object/";
        if (head.path.size() <= kPrefix.size() || head.path.rfind(kPrefix, 0) != 0)
            return std::nullopt;
        const std::optional<PlainGetRequest> request = plainGetRequest(stream.unreadHead());
        // The one parameter.
        constexpr std::string_view kBucket = "bucket=";
        if (!request || request->path != head.path || request->query.substr(0, kBucket.size()) != kBucket ||
            !plainQueryName(request->query.substr(kBucket.size())))
            return std::nullopt;
        if (routeFor(kGetMethod, head.path) != &routes[objectDownloadRoute]) {
            currentCaptures().clear();
            return std::nullopt;
        }
        const int port = directAnswerBegins(stream);
        std::shared_ptr<ReadAhead> ahead;
        std::uint64_t length = 0;
        std::string answerHead;
        try {
            std::shared_ptr<ObjectReader> reader =
                core.openObject(std::string(request->query.substr(kBucket.size())), "/" + routeCapture(0));
            const std::uint64_t size = reader->size();
            std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
            if (request->range)
                range = parseRange(std::string(*request->range), size);
            const std::uint64_t first = range ? range->first : 0;
            length = range ? range->second : size;
            const std::string& mime = reader->mimeType().empty() ? kDefaultMime : reader->mimeType();
            // Short, and without what the library would leave out of its answer (a field whose value
            // breaks its line) or cut short (its formatting ends a value at a NUL).
            auto plainValue = [](const std::string& value) {
                return value.size() < 1024 &&
                       value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
            };
            // An empty body, or a value the library would leave out of the answer, is the library's.
            if (length == 0 || !plainValue(mime) || !plainValue(reader->etag()))
                throw std::invalid_argument("left to the library");
            // The library writes the fields in its map's order: by name, ignoring case.
            answerHead.reserve(256);
            answerHead += range ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
            answerHead += "Accept-Ranges: bytes\r\nContent-Length: ";
            answerHead += std::to_string(length);
            if (range) {
                answerHead += "\r\nContent-Range: bytes ";
                answerHead += std::to_string(first);
                answerHead += '-';
                answerHead += std::to_string(first + length - 1);
                answerHead += '/';
                answerHead += std::to_string(size);
            }
            answerHead += "\r\nContent-Type: ";
            answerHead += mime;
            if (!reader->etag().empty()) {
                answerHead += "\r\nETag: \"";
                answerHead += reader->etag();
                answerHead += '"';
            }
            answerHead += "\r\nKeep-Alive: ";
            answerHead += server.keepAliveValue();
            answerHead += "\r\nLast-Modified: ";
            answerHead += httpDate(reader->modTime());
            answerHead += "\r\n\r\n";
            ahead = std::make_shared<ReadAhead>(std::move(reader), first, length, downloadBuffers);
        } catch (...) {
            currentCaptures().clear();
            directAnswerEnded(stream, port, false);
            return std::nullopt;
        }
        currentCaptures().clear();
        stream.skipHead();
        // With the client's next request already here, a small answer is held to go out with the
        // next one's: a client that sends its small downloads' requests ahead then receives their
        // answers a few at a time, and is woken once for them.
        const bool nextWaits = stream.holdsNextWholeHead();
        bool ok =
            stream.write(answerHead.data(), answerHead.size()) == static_cast<ssize_t>(answerHead.size());
        // As the library streams a body: chunk by chunk, and no more chunks once the server stops.
        for (std::uint64_t offset = 0; ok && offset < length && !server.stopping();) {
            std::size_t sent = 0;
            // The last chunk goes out at once, with the head where it is still held: a small body is
            // not copied in behind the head first.
            ok = sendChunk(*ahead, offset, [&](const char* data, std::size_t size) {
                const bool last = offset + size >= length;
                if (last && !nextWaits ? !stream.writeNow(data, size)
                                       : stream.write(data, size) != static_cast<ssize_t>(size))
                    return false;
                sent = size;
                return true;
            });
            offset += sent;
        }
        // What the logger does once the library's answer is written.
        directAnswerEnded(stream, port, true);
        return ok;
    }

    // Reads the chunks of a download ahead of the one being sent, several at once: decrypting a chunk
    // takes longer than sending it.
    class ReadAhead {
    public:
        ReadAhead(std::shared_ptr<ObjectReader> reader, std::uint64_t first, std::uint64_t length,
                  std::shared_ptr<SectorBufferBudget> buffers)
            : reader_(std::move(reader)), first_(first), length_(length), buffers_(std::move(buffers))
        {
        }
        ~ReadAhead()
        {
            for (auto& [offset, chunk] : pending_)
                if (chunk.valid())
                    chunk.wait();
        }

        // Whether take(offset) reads its chunk in place, the whole rest of the range in one small read.
        bool readsAtOnce(std::uint64_t offset) const
        {
            return (pending_.empty() || pending_.front().first != offset) && offset < length_ &&
                   length_ - offset <= kFirstChunk;
        }

        // The chunk at `offset` of the range (the library asks for them in order) and its size.
        std::pair<SectorBytes, std::size_t> take(std::uint64_t offset)
        {
            if (!pending_.empty() && pending_.front().first != offset)
                pending_.clear();
            if (pending_.empty()) {
                next_ = offset;
                runStart_ = offset;
                // A range that is one small chunk is read here: a thread of its own costs a small
                // object more than its read, and there is nothing to read ahead of it.
                if (offset < length_ && length_ - offset <= kFirstChunk) {
                    const std::size_t size = static_cast<std::size_t>(length_ - offset);
                    std::uint8_t* const bytes = smallChunkBuffer();
                    reader_->read(first_ + offset, bytes, size);
                    next_ = length_;
                    // Owns nothing: the caller sends the chunk before this thread reads another.
                    return {SectorBytes(SectorBytes(), bytes), size};
                }
            }
            while (pending_.size() < kChunksAhead && next_ < length_) {
                // Every download's chunks come from the daemon's download memory: a client that stops
                // reading holds what its download read ahead, and many such clients held many times
                // the memory. The chunk this download needs next waits for a buffer (it holds none of
                // them then, so it waits only for other downloads to send or to end); a chunk further
                // ahead is read only while one is free.
                SectorBytes buffer = pending_.empty() ? buffers_->take() : buffers_->tryTake();
                if (!buffer)
                    break;
                const std::uint64_t at = next_;
                // The first chunks are small and each as large as all before it, up to the full size:
                // the first bytes go out as soon as a small piece is read, not after a whole chunk.
                const std::uint64_t ramp = std::max<std::uint64_t>(kFirstChunk, at - runStart_);
                const std::size_t size = static_cast<std::size_t>(
                    std::min<std::uint64_t>(std::min<std::uint64_t>(kSendChunk, ramp), length_ - at));
                auto read = std::make_shared<std::packaged_task<std::pair<SectorBytes, std::size_t>()>>(
                    [reader = reader_, from = first_ + at, size, chunk = std::move(buffer)]() mutable {
                        reader->read(from, chunk.get(), size);
                        return std::pair(std::move(chunk), size);
                    });
                pending_.emplace_back(at, read->get_future());
                readAheadWorkers().enqueue([read] { (*read)(); });
                next_ += size;
            }
            auto chunk = pending_.front().second.get();
            pending_.pop_front();
            return chunk;
        }

    private:
        // The buffer of a small range read in place, the calling thread's own for its life. A sector
        // buffer from the shared ones cost each small download their lock twice and an owner's
        // allocation, and its return, once the downloads under way had all ended (as they keep doing
        // between a restore's small files), handed the buffers past the idle number back to the
        // kernel. The pages of this one come in once, as the thread's largest small range needs them.
        static std::uint8_t* smallChunkBuffer()
        {
            thread_local const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kFirstChunk]);
            return buffer.get();
        }

        // The threads that read ahead for every download, kept between chunks and downloads: a thread
        // started for each chunk cost more than a small chunk's read. A read never waits for another,
        // so a bounded number of them cannot hold one up for good.
        static GrowingThreadPool& readAheadWorkers()
        {
            // Never destroyed: a download may still be reading while the process ends.
            static auto* const workers = new GrowingThreadPool(16, std::chrono::seconds(10), {}, {});
            return *workers;
        }

        static constexpr std::size_t kChunksAhead = 6;
        static constexpr std::size_t kFirstChunk = 256 << 10;
        static_assert(kSendChunk <= kSectorSize, "a chunk fills one sector buffer");
        std::shared_ptr<ObjectReader> reader_;
        std::uint64_t first_;
        std::uint64_t length_;
        std::uint64_t next_ = 0;
        std::uint64_t runStart_ = 0; // where the chunks read ahead in one run began
        std::shared_ptr<SectorBufferBudget> buffers_;
        std::deque<std::pair<std::uint64_t, std::future<std::pair<SectorBytes, std::size_t>>>> pending_;
    };

    void registerRoutes();
    void registerChainRoutes();
    void registerSettingsRoutes();
    void registerContractRoutes();
    void registerObjectRoutes();
    void registerTransferRoutes();
    void registerWorkerRoutes();
    void registerAutopilotRoutes();
    void registerTestHookRoutes();
    void registerFallbacks();
};

void DaemonServer::Impl::registerRoutes()
{
    // The library tries a method's routes in this order; the fallbacks come last.
    registerChainRoutes();
    registerSettingsRoutes();
    registerContractRoutes();
    registerObjectRoutes();
    registerTransferRoutes();
    registerWorkerRoutes();
    registerAutopilotRoutes();
    registerTestHookRoutes();
    registerFallbacks();
}

void DaemonServer::Impl::registerChainRoutes()
{
    // Bus: identity, chain, wallet, syncer.
    add("GET", "/api/bus/state", [this](auto&, auto& res) { sendJson(res, core.busState()); });
    add("GET", "/api/bus/consensus/state",
        [this](auto&, auto& res) { sendJson(res, core.consensusState()); });
    add("GET", "/api/bus/wallet", [this](auto&, auto& res) { sendJson(res, core.wallet()); });
    add("GET", "/api/bus/wallet/events", [this](auto& req, auto& res) {
        sendJson(res,
                 core.walletEvents(intParam(req, "offset").value_or(0), intParam(req, "limit").value_or(-1)));
    });
    add("GET", "/api/bus/wallet/pending", [this](auto&, auto& res) { sendJson(res, core.walletPending()); });
    addBody("POST", "/api/bus/wallet/anchor", [this](auto&, auto& res, const JsonBody& body) {
        sendJson(res, Json(core.walletAnchor(body.parse("api.WalletAnchorRequest"))));
    });
    addBody("POST", "/api/bus/system/sqlite3/backup", [this](auto&, auto& res, const JsonBody& body) {
        core.backupDatabase(body.parse("api.BackupRequest"));
        res.status = 200;
    });
    add("GET", "/api/bus/syncer/peers", [this](auto&, auto& res) { sendJson(res, core.syncerPeers()); });
    addBody("POST", "/api/bus/syncer/connect", [this](auto&, auto& res, const JsonBody& body) {
        const Json address = body.parse("string");
        if (!address.is_string())
            throw ApiError(400, "couldn't decode request type (string): json: cannot unmarshal " +
                                    std::string(address.type_name()) + " into Go value of type string");
        core.syncerConnect(address.get<std::string>());
        res.status = 200;
    });
}

void DaemonServer::Impl::registerSettingsRoutes()
{
    // Autopilot configuration and settings.
    add("GET", "/api/bus/autopilot", [this](auto&, auto& res) { sendJson(res, core.autopilotConfig()); });
    addBody("PUT", "/api/bus/autopilot", [this](auto&, auto& res, const JsonBody& body) {
        core.putAutopilotConfig(body.parse("api.UpdateAutopilotRequest"));
        res.status = 200;
    });
    add("GET", "/api/bus/settings/gouging",
        [this](auto&, auto& res) { sendJson(res, core.gougingSettings()); });
    addBody("PUT", "/api/bus/settings/gouging", [this](auto&, auto& res, const JsonBody& body) {
        core.putGougingSettings(body.parse("api.GougingSettings"));
        res.status = 200;
    });
    add("GET", "/api/bus/settings/upload",
        [this](auto&, auto& res) { sendJson(res, core.uploadSettingsJson()); });
    addBody("PUT", "/api/bus/settings/upload", [this](auto&, auto& res, const JsonBody& body) {
        core.putUploadSettings(body.parse("api.UploadSettings"));
        res.status = 200;
    });
    add("GET", "/api/bus/params/upload", [this](auto&, auto& res) { sendJson(res, core.uploadParams()); });
}

void DaemonServer::Impl::registerContractRoutes()
{
    // Contracts and hosts.
    add("GET", "/api/bus/contracts", [this](auto& req, auto& res) {
        sendJsonText(res, core.contractsText(param(req, "filtermode"), jsonAnswerText));
    });
    add("GET", "/api/bus/contracts/prunable",
        [this](auto&, auto& res) { sendJson(res, core.prunableContracts()); });
    add("GET", "/api/bus/contract/:id/revision",
        [this](auto&, auto& res) { sendJson(res, core.contractRevision(routeCapture(0))); });
    addBody("POST", "/api/bus/contract/:id/prune", [this](auto&, auto& res, const JsonBody& body) {
        if (!body.empty()) {
            const Json request = body.parse("api.ContractPruneRequest");
            if (!request.is_object() || (request.contains("timeout") && !request["timeout"].is_number()))
                throw ApiError(400,
                               "couldn't decode request type (api.ContractPruneRequest): invalid timeout");
        }
        sendJson(res, core.pruneContract(routeCapture(0)));
    });
    addBody("POST", "/api/bus/contracts/archive", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("map[types.FileContractID]string");
        if (!request.is_object())
            throw ApiError(400,
                           "couldn't decode request type (map[types.FileContractID]string): not an object");
        std::map<std::string, std::string> reasons;
        for (const auto& [id, reason] : request.items()) {
            if (!reason.is_string())
                throw ApiError(400,
                               "couldn't decode request type (map[types.FileContractID]string): a reason "
                               "that is not a string");
            reasons[id] = reason.get<std::string>();
        }
        core.archiveContracts(reasons);
        res.status = 200;
    });
    add("GET", "/api/bus/host/:id", [this](auto&, auto& res) { sendJson(res, core.host(routeCapture(0))); });
}

void DaemonServer::Impl::registerObjectRoutes()
{
    // Buckets and objects.
    add("GET", "/api/bus/buckets", [this](auto&, auto& res) { sendJson(res, core.buckets()); });
    addBody("POST", "/api/bus/buckets", [this](auto&, auto& res, const JsonBody& body) {
        core.createBucket(body.parse("api.BucketCreateRequest"));
        res.status = 200;
    });
    add("GET", "/api/bus/bucket/:id",
        [this](auto&, auto& res) { sendJsonText(res, core.bucketText(routeCapture(0), jsonAnswerText)); });
    add("GET", "/api/bus/object/*key", [this](auto& req, auto& res) {
        const std::string bucket = requireBucket(req);
        sendJsonText(res, core.objectAnswer(bucket, keyFrom(req), boolParam(req, "onlymetadata")));
    });
    storedRecordRoute = routes.size() - 1;
    addBody(
        "PUT", "/api/bus/object/*key",
        [this](auto& req, auto& res, const JsonBody& body) {
            core.putObjectRecord(keyFrom(req), body.parse("api.AddObjectRequest"));
            res.status = 200;
        },
        kObjectJson);
    add("GET", "/api/bus/objects/*key", [this](auto& req, auto& res) {
        const std::string delimiter = param(req, "delimiter");
        if (!delimiter.empty())
            throw ApiError(400, "delimiter '" + delimiter + "' is not supported by this daemon");
        const std::string sortBy = param(req, "sortby");
        if (!sortBy.empty() && sortBy != "name")
            throw ApiError(400, "invalid sortBy '" + sortBy + "'");
        sendJsonText(res, core.listObjectsText(keyFrom(req), param(req, "bucket"),
                                               intParam(req, "limit").value_or(-1), param(req, "marker"),
                                               param(req, "sortdir"), param(req, "substring")));
    });
    addBody("POST", "/api/bus/objects/rename", [this](auto&, auto& res, const JsonBody& body) {
        core.renameObjects(body.parse("api.ObjectsRenameRequest"));
        res.status = 200;
    });
    add("GET", "/api/bus/stats/objects",
        [this](auto& req, auto& res) { sendJson(res, core.objectStats(param(req, "bucket"))); });
    add("GET", "/api/bus/slabbuffers", [this](auto&, auto& res) { sendJson(res, core.slabBuffers()); });

    // Multipart on the bus.
    addBody("POST", "/api/bus/multipart/create", [this](auto&, auto& res, const JsonBody& body) {
        sendJson(res, core.multipartCreate(body.parse("api.MultipartCreateRequest")));
    });
    addBody(
        "POST", "/api/bus/multipart/complete",
        [this](auto&, auto& res, const JsonBody& body) {
            sendJson(res, core.multipartComplete(body.parse("api.MultipartCompleteRequest")));
        },
        kPartListJson);
    addBody("POST", "/api/bus/multipart/abort", [this](auto&, auto& res, const JsonBody& body) {
        core.multipartAbort(body.parse("api.MultipartAbortRequest"));
        res.status = 200;
    });
    addBody("POST", "/api/bus/multipart/listparts", [this](auto&, auto& res, const JsonBody& body) {
        sendJson(res, core.multipartListParts(body.parse("api.MultipartListPartsRequest")));
    });
}

void DaemonServer::Impl::registerTransferRoutes()
{
    // Worker: object transfer.
    addStream(
        "PUT", "/api/worker/object/*key",
        [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            receiveUpload(req, res, reader, [&] {
                const std::string bucket = requireBucket(req);
                std::optional<Redundancy> redundancy;
                const auto minShards = intParam(req, "minshards");
                const auto totalShards = intParam(req, "totalshards");
                if (minShards || totalShards) {
                    if (!minShards || !totalShards || *minShards < 1 || *totalShards < *minShards ||
                        *totalShards > 255)
                        throw ApiError(400, "invalid redundancy settings");
                    redundancy = Redundancy{static_cast<int>(*minShards), static_cast<int>(*totalShards)};
                }
                std::map<std::string, std::string> metadata;
                for (const auto& [name, value] : req.headers) {
                    const std::string lower = asciiLowercased(name);
                    if (lower.rfind("x-sia-meta-", 0) == 0 && lower.size() > 11)
                        metadata[lower.substr(11)] = value;
                }
                if (core.options().testHooks)
                    core.countReceivedUpload(bucket, keyFrom(req));
                return core.beginObjectUpload(bucket, keyFrom(req), param(req, "mimetype"), metadata,
                                              redundancy);
            });
        });
    objectUploadRoute = routes.size() - 1;
    add("GET", "/api/worker/object/*key", [this](const httplib::Request& req, httplib::Response& res) {
        core.countObjectRead();
        const std::string bucket = requireBucket(req);
        std::shared_ptr<ObjectReader> reader = core.openObject(bucket, keyFrom(req));
        const std::uint64_t size = reader->size();
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
        if (req.has_header("Range"))
            range = parseRange(req.get_header_value("Range"), size);
        if (!reader->etag().empty())
            res.set_header("ETag", "\"" + reader->etag() + "\"");
        res.set_header("Last-Modified", httpDate(reader->modTime()));
        res.set_header("Accept-Ranges", "bytes");
        if (range) {
            res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->first + range->second - 1) + "/" +
                                                std::to_string(size));
            sendObject(res, reader, range->first, range->second);
            res.status = 206;
        } else {
            sendObject(res, reader, 0, size);
            res.status = 200;
        }
    });
    objectDownloadRoute = routes.size() - 1;
    add("GET", "/api/worker/pinned/*key", [this](const httplib::Request& req, httplib::Response& res) {
        const std::string bucket = requireBucket(req);
        sendJson(res, core.pinnedObject(bucket, keyFrom(req)));
    });
    addBody(
        "POST", "/api/worker/pinned/download",
        [this](auto&, auto& res, const JsonBody& body) {
            std::shared_ptr<ObjectReader> reader = core.openPinnedObject(body.parse("api.PinnedObject"));
            sendObject(res, reader, 0, reader->size());
        },
        kObjectJson);
    add("DELETE", "/api/worker/object/*key", [this](const httplib::Request& req, httplib::Response& res) {
        core.deleteObject(requireBucket(req), keyFrom(req));
        res.status = 200;
    });
    addStream(
        "PUT", "/api/worker/multipart/*key",
        [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            receiveUpload(req, res, reader, [&] {
                const std::string bucket = requireBucket(req);
                const std::string uploadId = param(req, "uploadid");
                if (uploadId.empty())
                    throw ApiError(400, "upload id not specified");
                const auto partNumber = intParam(req, "partnumber");
                if (!partNumber || *partNumber < 1 || *partNumber > 10000)
                    throw ApiError(400, "invalid part number");
                if (core.options().testHooks)
                    core.countReceivedUpload(bucket, keyFrom(req));
                return core.beginPartUpload(bucket, uploadId, static_cast<int>(*partNumber),
                                            intParam(req, "encryptionoffset"));
            });
        });
}

void DaemonServer::Impl::registerWorkerRoutes()
{
    // Worker: accounts, memory, statistics, bandwidth.
    add("GET", "/api/worker/accounts", [this](auto&, auto& res) {
        res.status = 200;
        res.set_content(core.accounts() + "\n", "application/json");
    });
    addBody("POST", "/api/worker/account/:id/resetdrift", [this](auto&, auto& res, const JsonBody&) {
        core.resetDrift(routeCapture(0));
        res.status = 200;
    });
    add("GET", "/api/worker/memory", [this](auto&, auto& res) { sendJson(res, core.memory()); });
    add("GET", "/api/worker/stats/uploads", [this](auto&, auto& res) { sendJson(res, core.uploadStats()); });
    add("GET", "/api/worker/stats/downloads",
        [this](auto&, auto& res) { sendJson(res, core.downloadStats()); });
    add("GET", "/api/worker/settings/bandwidth",
        [this](auto&, auto& res) { sendJson(res, core.bandwidth()); });
    addBody("PUT", "/api/worker/settings/bandwidth", [this](auto&, auto& res, const JsonBody& body) {
        sendJson(res, core.putBandwidth(body.parse("api.BandwidthSettings")));
    });
}

void DaemonServer::Impl::registerAutopilotRoutes()
{
    // The autopilot's own routes exist only while the autopilot is enabled on the command line; otherwise
    // the path falls through to the web UI's 404 as on the real daemon.
    if (!core.options().autopilotEnabled)
        return;
    add("GET", "/api/autopilot/state", [this](auto&, auto& res) { sendJson(res, core.autopilotState()); });
    addBody("POST", "/api/autopilot/trigger", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.empty() ? Json::object() : body.parse("api.AutopilotTriggerRequest");
        if (!request.is_object() || (request.contains("forceScan") && !request["forceScan"].is_boolean()))
            throw ApiError(400,
                           "couldn't decode request type (api.AutopilotTriggerRequest): invalid forceScan");
        sendJson(res, core.autopilotTrigger(request.value("forceScan", false)));
    });
    addBody("POST", "/api/autopilot/config/evaluate", [this](auto&, auto& res, const JsonBody& body) {
        sendJson(res, core.evaluateConfig(body.parse("api.ConfigEvaluationRequest")));
    });
}

void DaemonServer::Impl::registerTestHookRoutes()
{
    // Only with --test-hooks: without the flag the paths are unknown to the API's router.
    if (!core.options().testHooks)
        return;
    // How many of the downloads' buffers are out, of how many.
    add("GET", "/api/test/downloadbuffers", [this](auto&, auto& res) {
        sendJson(res, Json{{"out", downloadBuffers->outCount()},
                           {"limit", static_cast<std::uint64_t>(std::max<std::uint64_t>(
                                         2, core.options().downloadMaxMemory / kSectorSize))}});
    });
    addBody("POST", "/api/test/routes", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("RouteHook");
        RouteHook hook;
        hook.method = request.value("method", std::string());
        hook.pathPrefix = request.value("path", std::string());
        const std::string action = request.value("action", std::string("fail"));
        if (action == "fail")
            hook.kind = RouteHook::Kind::fail;
        else if (action == "delay")
            hook.kind = RouteHook::Kind::delay;
        else if (action == "stall")
            hook.kind = RouteHook::Kind::stall;
        else
            throw ApiError(400, "unknown action '" + action + "'");
        if (hook.pathPrefix.rfind("/api/", 0) != 0)
            throw ApiError(400, "path must start with /api/");
        hook.status = request.value("status", 500);
        hook.body = request.value("body", std::string("internal error"));
        hook.delayMilliseconds = request.value("delayMs", 0LL);
        hook.remaining = request.value("count", 1LL);
        if (hook.remaining == 0)
            throw ApiError(400, "count must not be 0");
        core.addRouteHook(hook);
        res.status = 200;
    });
    add("DELETE", "/api/test/routes", [this](auto&, auto& res) {
        core.clearRouteHooks();
        res.status = 200;
    });
    addBody("POST", "/api/test/release", [this](auto&, auto& res, const JsonBody&) {
        core.releaseStalls();
        res.status = 200;
    });
    add("GET", "/api/test/state", [this](auto&, auto& res) { sendJson(res, core.hookState()); });
    add("GET", "/api/test/uploads", [this](auto&, auto& res) { sendJson(res, core.receivedUploads()); });
    addBody("POST", "/api/test/slabbuffers", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("SlabBufferHook");
        if (request.contains("settleWaitMilliseconds")) {
            const Json& wait = request.at("settleWaitMilliseconds");
            if (!wait.is_number_unsigned())
                throw ApiError(400, "settleWaitMilliseconds must be a whole number of milliseconds");
            core.setSlabBufferSettleWait(std::chrono::milliseconds(wait.get<std::int64_t>()));
        }
        core.holdSlabBuffers(request.value("hold", false));
        res.status = 200;
    });
    addBody("POST", "/api/test/slabbuffers/flush", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.empty() ? Json::object() : body.parse("SlabBufferFlush");
        sendJson(res, Json{{"uploaded", core.flushSlabBuffers(request.value("includeIncomplete", false))}});
    });
    addBody("POST", "/api/test/accounts", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("AccountsHook");
        core.markAccountsRequireSync(request.value("requiresSync", true), request.value("hold", false));
        res.status = 200;
    });
    addBody("POST", "/api/test/hosts", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("HostHook");
        if (!request.is_object() || !request.value("hostKey", Json()).is_string() ||
            !request.value("storagePrice", Json()).is_string())
            throw ApiError(400, "hostKey and storagePrice must be strings");
        core.setHostStoragePrice(request["hostKey"], request["storagePrice"]);
        res.status = 200;
    });
    addBody("POST", "/api/test/contracts", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("ContractsHook");
        if (!request.is_object() || !request.value("capacity", Json()).is_number_unsigned())
            throw ApiError(400, "capacity must be a number of bytes");
        core.setContractCapacities(request["capacity"].get<std::uint64_t>());
        res.status = 200;
    });
    addBody("POST", "/api/test/log", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("LogHook");
        const std::string level = request.value("level", std::string("warn"));
        const std::string context = request.contains("context") ? request["context"].dump() : std::string();
        const DaemonLog::Level l = level == "error"  ? DaemonLog::Level::error
                                   : level == "info" ? DaemonLog::Level::info
                                                     : DaemonLog::Level::warn;
        core.log().log(l, request.value("component", std::string("worker")),
                       request.value("message", std::string()), context);
        res.status = 200;
    });
    addBody("POST", "/api/test/chain", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("ChainHook");
        if (request.contains("advance")) {
            if (!request["advance"].is_number_unsigned() || request["advance"].get<std::uint64_t>() > 10000)
                throw ApiError(400, "advance must be a number of blocks from 0 to 10000");
            core.advanceChain(request["advance"].get<std::uint64_t>());
        }
        if (request.contains("synced")) {
            if (!request["synced"].is_boolean())
                throw ApiError(400, "synced must be a boolean");
            core.setChainSynced(request["synced"].get<bool>());
        }
        sendJson(res, core.consensusState());
    });
    addBody("POST", "/api/test/wallet", [this](auto&, auto& res, const JsonBody& body) {
        const Json request = body.parse("WalletHook");
        if (!request.contains("siacoins") || !request["siacoins"].is_number_unsigned())
            throw ApiError(400, "siacoins must be a whole number of siacoins");
        core.setWalletReceivedSiacoins(request["siacoins"].get<std::uint64_t>());
        sendJson(res, core.wallet());
    });
}

void DaemonServer::Impl::registerFallbacks()
{
    // Requests without a body are routed before the library's own router sees them (see the
    // pre-routing handler); the library hands every other request, with its body's reader, to the one
    // handler of its method here, which routes it the same way.
    const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res, nullptr);
    };
    const auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) { dispatch(req, res, &reader); };
    const std::string everything = "[\\s\\S]*";
    server.Get(everything, plain);
    server.Options(everything, plain);
    server.Delete(everything, plain);
    server.Post(everything, withBody);
    server.Put(everything, withBody);
    server.Patch(everything, withBody);
    server.Delete(everything, withBody);
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            if (res.status == 404) {
                unmatched(req, res);
                return httplib::Server::HandlerResponse::Handled;
            }
            // The library's own refusals (a request line past its limit, a malformed request) come
            // without a body; say what happened as the daemon's other errors do.
            sendText(res, res.status, std::to_string(res.status) + " " + httpReasonPhrase(res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
}

DaemonServer::DaemonServer(DaemonCore& core, std::string apiPassword)
    : impl_(std::make_unique<Impl>(core, std::move(apiPassword)))
{
}

DaemonServer::~DaemonServer() = default;

std::string DaemonServer::bind(const std::string& address)
{
    const auto colon = address.rfind(':');
    if (colon == std::string::npos)
        throw std::runtime_error("missing port in address " + address);
    std::string host = address.substr(0, colon);
    const std::string portText = address.substr(colon + 1);
    if (host.empty())
        host = "0.0.0.0";
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    int port = 0;
    try {
        port = std::stoi(portText);
    } catch (...) {
        throw std::runtime_error("invalid port in address " + address);
    }
    // The storage daemon's wording: "listen tcp <address>: bind: address already in use".
    auto failure = [&] {
        const int error = errno;
        const std::string reason =
            error == EADDRINUSE ? std::string("address already in use") : std::string(std::strerror(error));
        return std::runtime_error("failed to listen on " + address + ": listen tcp " + address +
                                  ": bind: " + reason);
    };
    errno = 0;
    if (port == 0) {
        port = impl_->server.bind_to_any_port(host);
        if (port < 0)
            throw failure();
    } else if (!impl_->server.bind_to_port(host, port)) {
        throw failure();
    }
    impl_->listeningPort = port;
    // The library listens with a backlog of five: a burst of connections past it has its connection
    // requests dropped by the kernel and each retried only a second or more later. The storage daemon
    // listens with the system's own limit; listening again on the bound socket raises the backlog (should
    // that fail, the library's backlog stays and the daemon serves as before).
    (void)::listen(impl_->listenerSocket.load(), SOMAXCONN);
    return host + ":" + std::to_string(port);
}

void DaemonServer::serve()
{
    impl_->server.listen_after_bind();
    impl_->served = true;
}

void DaemonServer::stop(std::chrono::milliseconds grace)
{
    const auto forceAt = std::chrono::steady_clock::now() + grace;
    bool forced = false;
    bool listenerClosed = false;
    // serve() returns only when every connection's worker has ended, and workers in a keep-alive wait
    // only notice the end of their stream, so idle connections are shut down until serve() is back.
    // The listener can be closed only once its accept loop runs (and only once).
    while (!impl_->served) {
        if (!listenerClosed && impl_->server.is_running()) {
            // The library's own stop() marks the server as shutting down, and from then on it stops
            // calling a streamed answer's content provider: a download running at the stop (or one whose
            // headers had just gone out) would end short, its connection closed after a part of the
            // announced length or none of it. Shutting the listening socket down ends the accept loop
            // as well (which then closes the socket) without that mark, so running answers finish
            // within the grace.
            if (!impl_->shutDownListener())
                impl_->server.stop();
            listenerClosed = true;
        }
        if (!listenerClosed) {
            // serve() has not started its accept loop yet.
        } else if (!forced && std::chrono::steady_clock::now() >= forceAt) {
            forced = true;
            const int closed = impl_->shutDownConnections(true);
            if (closed > 0)
                impl_->core.log().warn("node", "closed " + std::to_string(closed) +
                                                   " connection(s) whose requests did not finish in time");
        } else {
            impl_->shutDownConnections(forced);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace tess::localdaemon
