// The daemon-bound floor of a backup's upload phase: one connection sends small-object uploads one after
// the other exactly as the engine sends each file's payload (the PUT and the read-back GET of its record
// in one write, the same fields, a fresh payload key each time) and waits for both answers before the
// next. Nothing else runs on the client's side, so the time a cycle takes is the daemon's turn plus the
// loopback's: what the engine's own share of its cycle stands beside.
//
// Run (Release build, -DTESS_BUILD_BENCHMARKS=ON):
//     taskset -c 2-14 build/release/benchmarks/local-daemon/tessellarium-upload-floor [--uploads N]
//         [--body-bytes MIN:MAX] WORK_DIR
// --body-bytes gives the payloads sizes spread evenly between MIN and MAX bytes instead of the many tree's
// 16 B to 4 KiB: with the mixed tree's middle files (a few hundred KiB to 16 MiB) the cycle is the
// daemon's hash of each body and what it does around it.
// TESS_LOCAL_DAEMON names another build's daemon. Prints one JSON line.
#include "platform/base/Base64.h"
#include "tests/support/LocalDaemonProcess.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tess;

namespace {

constexpr std::string_view kBucket = "tessellarium";

double ownCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One keep-alive connection to the daemon, written and read as the engine's HTTP session does.
class Connection {
public:
    explicit Connection(int port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void writeAll(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw std::runtime_error("write: " + std::string(std::strerror(errno)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    struct Answer {
        int status = 0;
        std::string body;
        bool closes = false; // the daemon ends the connection after this answer
    };

    // The next answer on the connection: its status and body (by its Content-Length).
    Answer readAnswer()
    {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            fill();
        const std::string_view head(buffer_.data(), end);
        Answer answer;
        if (head.size() < 12 || head.substr(0, 9) != "HTTP/1.1 ")
            throw std::runtime_error("not an answer: " + std::string(head));
        answer.status = std::atoi(std::string(head.substr(9, 3)).c_str());
        std::size_t length = 0;
        constexpr std::string_view kLength = "\r\nContent-Length: ";
        if (const std::size_t at = head.find(kLength); at != std::string_view::npos)
            length = static_cast<std::size_t>(std::strtoull(head.data() + at + kLength.size(), nullptr, 10));
        answer.closes = head.find("\r\nConnection: close") != std::string_view::npos;
        const std::size_t bodyAt = end + 4;
        while (buffer_.size() < bodyAt + length)
            fill();
        answer.body = buffer_.substr(bodyAt, length);
        buffer_.erase(0, bodyAt + length);
        return answer;
    }

private:
    void fill()
    {
        char piece[64 << 10];
        const ssize_t n = ::read(fd_, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            return;
        if (n <= 0)
            throw std::runtime_error("the daemon closed the connection");
        buffer_.append(piece, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string buffer_;
};

// Payload keys as the engine names them: "payload_" and 32 random hex digits.
std::string payloadKey(std::mt19937_64& random)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key = "payload_";
    for (int i = 0; i < 2; ++i) {
        std::uint64_t bits = random();
        for (int d = 0; d < 16; ++d, bits >>= 4)
            key += kHex[bits & 15];
    }
    return key;
}

// The PUT of `body` under `key` and the read-back of its record, one write's bytes, with the fields the
// engine's requests carry in its order.
std::string uploadRequest(const std::string& key, const std::string& body, const std::string& authorization,
                          const std::string& host)
{
    std::string request;
    request.reserve(512 + body.size());
    request += "PUT /api/worker/object/" + key + "?bucket=" + std::string(kBucket) + " HTTP/1.1\r\n";
    request += "Authorization: " + authorization + "\r\n";
    request += "Content-Type: application/octet-stream\r\n";
    request += "Host: " + host + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    request +=
        "GET /api/bus/object/" + key + "?bucket=" + std::string(kBucket) + "&onlymetadata=true HTTP/1.1\r\n";
    request += "Authorization: " + authorization + "\r\n";
    request += "Host: " + host + "\r\n\r\n";
    return request;
}

// Sends one cycle and reads both answers; throws unless both are 200 and the record names the size. A
// connection the daemon ends after its keep-alive's last request is opened again, as the engine's
// session does.
void runCycle(std::optional<Connection>& open, int port, const std::string& request, std::size_t bodySize)
{
    if (!open)
        open.emplace(port);
    Connection& connection = *open;
    connection.writeAll(request);
    const auto put = connection.readAnswer();
    const auto record = connection.readAnswer();
    if (put.status != 200)
        throw std::runtime_error("the upload was answered " + std::to_string(put.status) + ": " + put.body);
    if (record.status != 200)
        throw std::runtime_error("the record's read-back was answered " + std::to_string(record.status) +
                                 ": " + record.body);
    if (record.body.find("\"size\": " + std::to_string(bodySize) + "\n") == std::string::npos)
        throw std::runtime_error("the record read back does not hold the size uploaded: " + record.body);
    if (put.closes || record.closes)
        open.reset();
}

constexpr std::string_view kUsage =
    "usage: tessellarium-upload-floor [--uploads N] [--warm-up N] [--body-bytes MIN:MAX] WORK_DIR";

int run(int argc, char** argv)
{
    std::size_t uploads = 20000;
    std::size_t warmUp = 500;
    std::size_t smallestBody = 16;
    std::size_t largestBody = 4096 + 48;
    std::optional<fs::path> work;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--uploads" && i + 1 < argc)
            uploads = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        else if (arg == "--warm-up" && i + 1 < argc)
            warmUp = static_cast<std::size_t>(std::strtoull(argv[++i], nullptr, 10));
        else if (arg == "--body-bytes" && i + 1 < argc) {
            const std::string_view range = argv[++i];
            const auto colon = range.find(':');
            smallestBody = static_cast<std::size_t>(
                std::strtoull(std::string(range.substr(0, colon)).c_str(), nullptr, 10));
            largestBody = colon == std::string_view::npos
                              ? smallestBody
                              : static_cast<std::size_t>(
                                    std::strtoull(std::string(range.substr(colon + 1)).c_str(), nullptr, 10));
        } else if (!arg.starts_with("--") && !work)
            work = fs::path(arg);
        else {
            std::cerr << kUsage << std::endl;
            return 2;
        }
    }
    if (!work || uploads == 0 || largestBody < smallestBody) {
        std::cerr << kUsage << std::endl;
        return 2;
    }
    fs::create_directories(*work);
    if (!fs::is_empty(*work))
        throw std::runtime_error("WORK_DIR must be empty: " + work->string());

    auto settings = test::LocalDaemonProcess::Settings::in(*work / "daemon");
    const char* other = std::getenv("TESS_LOCAL_DAEMON");
    settings.executable = other && *other ? other : TESS_LOCAL_DAEMON_EXECUTABLE;
    settings.testHooks = false;
    test::LocalDaemonProcess daemon(settings);
    daemon.prepareForUploads(std::string(kBucket));

    const std::string authorization = "Basic " + encodeBase64(":" + settings.password);
    const std::string host = daemon.address();
    std::mt19937_64 random(86);
    // The many tree's files are 0-4 KiB; each payload is a file's bytes as stored (compressed and sealed:
    // random to the daemon) and a little framing.
    auto nextCycle = [&](std::string& body) {
        body.resize(std::uniform_int_distribution<std::size_t>(smallestBody, largestBody)(random));
        for (auto& c : body)
            c = static_cast<char>(random());
        return uploadRequest(payloadKey(random), body, authorization, host);
    };

    std::string body;
    // The autopilot forms the contracts an upload needs soon after it is enabled; a refused upload may
    // end its connection.
    const auto formedBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::string refusal;
        try {
            Connection first(daemon.port());
            const std::string request = nextCycle(body);
            first.writeAll(request);
            const auto put = first.readAnswer();
            if (put.status == 200 && first.readAnswer().status == 200)
                break;
            refusal = std::to_string(put.status) + " " + put.body;
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        if (std::chrono::steady_clock::now() > formedBy)
            throw std::runtime_error("the daemon never took an upload: " + refusal);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::optional<Connection> connection;
    for (std::size_t i = 0; i < warmUp; ++i) {
        const std::string request = nextCycle(body);
        runCycle(connection, daemon.port(), request, body.size());
    }

    // The requests are built ahead, so that the time measured is the daemon's turn and the loopback's.
    std::vector<std::string> requests;
    std::vector<std::size_t> sizes;
    requests.reserve(uploads);
    sizes.reserve(uploads);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < uploads; ++i) {
        requests.push_back(nextCycle(body));
        sizes.push_back(body.size());
        bytes += body.size();
    }
    std::vector<double> cycles;
    cycles.reserve(uploads);
    const double daemonCpuAtStart = daemon.cpuSeconds();
    const double ownCpuAtStart = ownCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    auto last = started;
    for (std::size_t i = 0; i < uploads; ++i) {
        runCycle(connection, daemon.port(), requests[i], sizes[i]);
        const auto now = std::chrono::steady_clock::now();
        cycles.push_back(std::chrono::duration<double, std::micro>(now - last).count());
        last = now;
    }
    const double wall = std::chrono::duration<double>(last - started).count();
    const double daemonCpu = daemon.cpuSeconds() - daemonCpuAtStart;
    const double ownCpu = ownCpuSeconds() - ownCpuAtStart;

    std::sort(cycles.begin(), cycles.end());
    auto quantile = [&](double q) {
        return cycles[static_cast<std::size_t>(q * static_cast<double>(cycles.size() - 1))];
    };
    nlohmann::json out;
    out["phase"] = "upload-floor";
    out["uploads"] = uploads;
    out["requests"] = 2 * uploads;
    out["bodyBytes"] = bytes;
    out["smallestBodyBytes"] = smallestBody;
    out["largestBodyBytes"] = largestBody;
    out["wallSeconds"] = wall;
    out["daemonCpuSeconds"] = daemonCpu;
    out["clientCpuSeconds"] = ownCpu;
    out["microsecondsPerCycle"] = wall * 1e6 / static_cast<double>(uploads);
    out["medianMicrosecondsPerCycle"] = quantile(0.5);
    out["p90MicrosecondsPerCycle"] = quantile(0.9);
    out["daemonCpuMicrosecondsPerCycle"] = daemonCpu * 1e6 / static_cast<double>(uploads);
    std::cout << out.dump() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "tessellarium-upload-floor: " << e.what() << std::endl;
        return 1;
    }
}
