#include "local-daemon/LocalNetwork.h"

#include "platform/base/AtomicFile.h"
#include "platform/base/SerialExchangePlacement.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tess::localdaemon {

namespace {

constexpr int kHostCount = 50;
constexpr std::uint64_t kBlockSeconds = 600;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::array<std::uint8_t, 32> keyFromHex(const std::string& text)
{
    return bytes32FromHex(text, "invalid host key in the network folder");
}

nlohmann::json hostToJson(const SimulatedHost& h)
{
    return {{"publicKey", crypto::lowerHex(h.publicKey)},
            {"netAddress", h.netAddress},
            {"contractPrice", hastingsText(h.contractPrice)},
            {"collateral", hastingsText(h.collateral)},
            {"storagePrice", hastingsText(h.storagePrice)},
            {"ingressPrice", hastingsText(h.ingressPrice)},
            {"egressPrice", hastingsText(h.egressPrice)},
            {"freeSectorPrice", hastingsText(h.freeSectorPrice)},
            {"totalStorage", h.totalStorage},
            {"maxContractDuration", h.maxContractDuration},
            {"acceptingContracts", h.acceptingContracts},
            {"knownSince", Clock::to_time_t(h.knownSince)}};
}

Hastings priceOf(const nlohmann::json& j, const char* key)
{
    return parseHastings(j.at(key).get<std::string>()).value_or(0);
}

SimulatedHost hostFromJson(const nlohmann::json& j)
{
    SimulatedHost h;
    h.publicKey = keyFromHex(j.at("publicKey").get<std::string>());
    h.netAddress = j.at("netAddress").get<std::string>();
    h.contractPrice = priceOf(j, "contractPrice");
    h.collateral = priceOf(j, "collateral");
    h.storagePrice = priceOf(j, "storagePrice");
    h.ingressPrice = priceOf(j, "ingressPrice");
    h.egressPrice = priceOf(j, "egressPrice");
    h.freeSectorPrice = priceOf(j, "freeSectorPrice");
    h.totalStorage = j.at("totalStorage").get<std::uint64_t>();
    h.maxContractDuration = j.at("maxContractDuration").get<std::uint64_t>();
    h.acceptingContracts = j.at("acceptingContracts").get<bool>();
    h.knownSince = Clock::from_time_t(j.at("knownSince").get<std::time_t>());
    return h;
}

// A fresh network: hosts with prices spread around what the real network charges, and a chain that
// starts at a mainnet-like height.
nlohmann::json newNetwork()
{
    const Hastings siacoin = static_cast<Hastings>(1000000000000ULL) * 1000000000000ULL; // 1e24
    nlohmann::json hosts = nlohmann::json::array();
    const TimePoint now = nowSeconds();
    for (int i = 0; i < kHostCount; ++i) {
        std::array<std::uint8_t, 32> seed{};
        crypto::fillRandom(seed);
        SimulatedHost h;
        h.publicKey = ed25519PublicKeyFromSeed(seed);
        h.netAddress = "host" + std::to_string(i + 1) + ".local:9984";
        h.contractPrice = siacoin / 5;                                               // 0.2 SC
        h.storagePrice = static_cast<Hastings>(150000000000ULL + 4000000000ULL * i); // ~650-1500 SC/TB/month
        h.collateral = h.storagePrice * 2;
        h.ingressPrice = static_cast<Hastings>(20000000000000ULL + 100000000000ULL * i);
        h.egressPrice = static_cast<Hastings>(50000000000000ULL + 100000000000ULL * i);
        h.freeSectorPrice = siacoin / 1000000;
        h.totalStorage = 10ULL << 40;
        h.maxContractDuration = 25920;
        h.knownSince = now;
        hosts.push_back(hostToJson(h));
    }
    std::array<std::uint8_t, 16> salt{};
    crypto::fillRandom(salt);
    return {{"version", 1},
            {"network", "mainnet"},
            {"salt", crypto::lowerHex(salt)},
            {"genesisHeight", 500000},
            {"genesisTime", Clock::to_time_t(now)},
            {"hosts", hosts}};
}

} // namespace

NetworkFolderLock::NetworkFolderLock(const std::filesystem::path& folder)
{
    fd_ = ::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        throw std::runtime_error("failed to lock the network folder " + folder.string());
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

NetworkFolderLock::~NetworkFolderLock()
{
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

LocalNetwork::LocalNetwork(std::filesystem::path folder) : folder_(std::move(folder))
{
    std::filesystem::create_directories(folder_);
    nlohmann::json description;
    {
        NetworkFolderLock lock(folder_);
        const auto file = folder_ / "network.json";
        if (!std::filesystem::exists(file))
            writeFileAtomically(file, newNetwork().dump(2));
        try {
            description = nlohmann::json::parse(readFile(file));
        } catch (const nlohmann::json::exception& e) {
            throw std::runtime_error("the network folder's network.json is unreadable: " +
                                     std::string(e.what()));
        }
    }
    if (description.value("version", 0) != 1)
        throw std::runtime_error("the network folder has an unsupported version");
    salt_ = description.at("salt").get<std::string>();
    genesisHeight_ = description.at("genesisHeight").get<std::uint64_t>();
    genesisTime_ = Clock::from_time_t(description.at("genesisTime").get<std::time_t>());
    for (const auto& h : description.at("hosts"))
        hosts_.push_back(hostFromJson(h));
}

bool LocalNetwork::setHostStoragePrice(const std::array<std::uint8_t, 32>& key, Hastings storagePrice)
{
    for (auto& h : hosts_) {
        if (h.publicKey == key) {
            h.storagePrice = storagePrice;
            return true;
        }
    }
    return false;
}

std::optional<SimulatedHost> LocalNetwork::host(const std::array<std::uint8_t, 32>& key) const
{
    for (const auto& h : hosts_)
        if (h.publicKey == key)
            return h;
    return std::nullopt;
}

std::uint64_t LocalNetwork::legacyTipHeight() const
{
    std::uint64_t extra = 0;
    try {
        const std::string text = readFile(folder_ / "chain-extra-blocks");
        extra = text.empty() ? 0 : static_cast<std::uint64_t>(std::max<long long>(0, std::stoll(text)));
    } catch (...) {
        extra = 0;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - genesisTime_).count();
    const std::uint64_t natural = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) / kBlockSeconds : 0;
    return genesisHeight_ + natural + extra;
}

Hash256 LocalNetwork::legacyBlockId(std::uint64_t height) const
{
    std::string input = "tessellarium-local-chain:" + salt_ + ":";
    for (int i = 0; i < 8; ++i)
        input.push_back(static_cast<char>(height >> (8 * i)));
    return blake2b256(input);
}

std::filesystem::path LocalNetwork::sectorPath(const std::array<std::uint8_t, 32>& host,
                                               const Hash256& root) const
{
    return std::filesystem::path(sectorFileName(host, root));
}

// The same text as the folder joined with each part in turn, made in one piece: every download of a
// small object opens a sector file, and joining six parts as paths, each parsed again, cost more than
// the open.
std::string LocalNetwork::sectorFileName(const std::array<std::uint8_t, 32>& host, const Hash256& root) const
{
    const std::string rootText = crypto::lowerHex(root);
    const std::string hostText = crypto::lowerHex(host);
    const std::string& folder = folder_.native();
    std::string name;
    name.reserve(folder.size() + hostText.size() + 2 * rootText.size() + 24);
    name += folder;
    if (!name.empty() && name.back() != '/')
        name += '/';
    name += "hosts/";
    name += hostText;
    name += "/sectors/";
    name.append(rootText, 0, 2);
    name += '/';
    name += rootText;
    return name;
}

namespace {

// Sector files are written past the page cache when the buffer allows it: copying a sector into fresh
// page-cache pages costs a page fault per page (a third of a large upload's processor time on a virtual
// machine), and the commit has to wait for the device anyway. They are read through the page cache, so
// that a sector read again (a download repeated, or a range after range of one object) comes from
// memory instead of waiting for the device each time.
constexpr std::size_t kDirectAlignment = 4096;
// Flushes of an upload's sectors run side by side: the device takes concurrent cache flushes as one,
// where flushes one after the other would each wait for their own.
constexpr std::size_t kFlushers = 16;

bool directlyWritable(const void* data, std::size_t size)
{
    return size > 0 && reinterpret_cast<std::uintptr_t>(data) % kDirectAlignment == 0 &&
           size % kDirectAlignment == 0;
}

std::error_code lastErrorCode()
{
    return std::error_code(errno, std::generic_category());
}

// Writes `size` bytes to the new file `temporary` (relative to the open folder `folder`), past the page
// cache when `direct`, and flushes them when `durable`; the caller renames the file into place. A
// buffered write that is not flushed yet starts its write-back at once, so that the flush before the
// commit finds little left to do. Returns EINVAL when the file system takes no direct writes, so that the
// caller can write it the ordinary way.
std::error_code writeSectorFile(int folder, const std::string& temporary, const std::uint8_t* data,
                                std::size_t size, bool direct, bool durable)
{
    const int fd = ::openat(folder, temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | (direct ? O_DIRECT : 0), 0666);
    if (fd < 0)
        return lastErrorCode();
    // Held until the file is renamed or removed: a sweep at start leaves locked staging files alone,
    // since another daemon on the same network is still writing them.
    ::flock(fd, LOCK_EX);
    std::error_code error;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = lastErrorCode();
            break;
        }
        if (n == 0) {
            error = std::make_error_code(std::errc::io_error);
            break;
        }
        done += static_cast<std::size_t>(n);
        // A short write leaves an unaligned rest: that goes through the page cache.
        if (direct && done < size && done % kDirectAlignment != 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT);
    }
    // Even a direct write's data is not safe until this flush, nor are the file's size and blocks.
    if (!error && durable && ::fdatasync(fd) != 0)
        error = lastErrorCode();
    if (!error && !durable && !direct)
        (void)::sync_file_range(fd, 0, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0 && !error)
        error = lastErrorCode();
    if (error)
        ::unlinkat(folder, temporary.c_str(), 0);
    return error;
}

// A read the page cache cannot answer that is smaller than this reads the whole sector first; a larger
// one reads on block by block, and the kernel reads ahead of it in large pieces.
constexpr std::size_t kWarmWholeBelow = 1 << 20;
constexpr std::size_t kWarmBlock = 256 << 10;

// The sectors one thread is reading whole into the page cache: a read beside it of the same sector reads
// only its own bytes (waiting for the pages on their way) instead of reading the sector again.
std::mutex warmingMutex;
std::vector<Hash256> warmingSectors;

// The null device, opened once for the daemon's life, to take a sector's bytes read only for the page
// cache; -1 where it cannot be opened.
int nullDevice()
{
    static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
}

// Reads a sector file whole, in order, into the page cache: the objects packed next to the one read now
// are read soon after it (a restore reads its small files from the same few sectors), and one device read
// of the sector costs far less than one per object. Reading in order lets the kernel read ahead in large
// pages; asking for the sector's pages instead (posix_fadvise) cost about half as much processor time
// again for the same device reads, in page-sized pieces of the cache. The read goes to the null device
// (the kernel's splice read of the file, which reads ahead as a read does), so that its bytes are not
// copied out of the cache at all: a copy into a buffer of the daemon's own cost more than the rest of a
// small download from a sector not read before. A kernel that cannot send a file to the null device
// reads it through a buffer instead.
void warmSector(int fd, const Hash256& root)
{
    {
        std::lock_guard guard(warmingMutex);
        if (std::find(warmingSectors.begin(), warmingSectors.end(), root) != warmingSectors.end())
            return;
        warmingSectors.push_back(root);
    }
    struct EndWarming {
        const Hash256& root;
        ~EndWarming()
        {
            std::lock_guard guard(warmingMutex);
            warmingSectors.erase(std::find(warmingSectors.begin(), warmingSectors.end(), root));
        }
    } endWarming{root};
    off_t at = 0;
    if (const int sink = nullDevice(); sink >= 0) {
        for (;;) {
            off_t from = at;
            const ssize_t n = ::sendfile(sink, fd, &from, kSectorSize);
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                return;
            if (n < 0)
                break;
            at += n;
        }
    }
    thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kWarmBlock]);
    for (;;) {
        const ssize_t n = ::pread(fd, scratch.get(), kWarmBlock, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += n;
    }
}

} // namespace

std::size_t LocalNetwork::sweepStagingFiles(std::chrono::seconds minimumAge)
{
    std::size_t removed = 0;
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code error;
    for (const auto& host : std::filesystem::directory_iterator(folder_ / "hosts", error)) {
        std::error_code hostError;
        for (const auto& group : std::filesystem::directory_iterator(host.path() / "sectors", hostError)) {
            std::error_code groupError;
            for (const auto& entry : std::filesystem::directory_iterator(group.path(), groupError)) {
                const std::string name = entry.path().filename().string();
                std::error_code ignored;
                if (name.front() != '.' || name.find(".tmp-") == std::string::npos ||
                    !entry.is_regular_file(ignored))
                    continue;
                // A staging file younger than this may have been created a moment ago and not be locked
                // yet by its writer.
                const auto modified = entry.last_write_time(ignored);
                if (ignored || now - modified < minimumAge)
                    continue;
                const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0)
                    continue;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(entry.path().c_str()) == 0)
                    ++removed;
                ::close(fd);
            }
        }
    }
    return removed;
}

void LocalNetwork::writeSector(const std::array<std::uint8_t, 32>& host, const Hash256& root,
                               const std::uint8_t* data, std::size_t size, bool durable)
{
    const auto path = sectorPath(host, root);
    const auto folderPath = path.parent_path();
    std::filesystem::create_directories(folderPath);
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        throw std::filesystem::filesystem_error("The sector could not be written", path, lastErrorCode());
    const std::string temporary =
        "." + path.filename().string() + ".tmp-" + crypto::lowerHex(crypto::randomBytes(6));
    const bool direct = directlyWritable(data, size);
    std::error_code error = writeSectorFile(folder, temporary, data, size, direct, durable);
    if (direct && error == std::errc::invalid_argument)
        error = writeSectorFile(folder, temporary, data, size, false, durable);
    // Renamed into place whole, and the folder flushed, as an atomic write of a file does.
    if (!error && ::renameat(folder, temporary.c_str(), folder, path.filename().c_str()) != 0) {
        error = lastErrorCode();
        ::unlinkat(folder, temporary.c_str(), 0);
    }
    if (!error && durable)
        (void)::fsync(folder);
    ::close(folder);
    if (!error)
        forgetOpenSector(host, root);
    if (error)
        throw std::filesystem::filesystem_error("The sector could not be written", path, error);
}

void LocalNetwork::syncSectors(const std::vector<std::pair<std::array<std::uint8_t, 32>, Hash256>>& sectors)
{
    if (sectors.empty())
        return;
    // The sector files and the folders that name them are flushed in one pass, side by side: each
    // flush answers for its own file or name whatever the order, and a pass of files followed by a pass
    // of folders waited for two of the file system's commits, one after the other, where one pass's
    // flushes share them.
    struct Flush {
        std::filesystem::path path;
        bool folder = false;
    };
    std::vector<Flush> flushes;
    std::set<std::filesystem::path> folders;
    for (const auto& [host, root] : sectors) {
        flushes.push_back(Flush{sectorPath(host, root), false});
        folders.insert(flushes.back().path.parent_path());
    }
    for (const auto& folder : folders)
        flushes.push_back(Flush{folder, true});
    auto flush = [](const Flush& item) -> std::error_code {
        if (item.folder)
            return syncFolder(item.path);
        const int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return lastErrorCode();
        std::error_code error;
        if (::fdatasync(fd) != 0)
            error = lastErrorCode();
        ::close(fd);
        return error;
    };
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::optional<std::filesystem::filesystem_error> failure;
    auto work = [&] {
        for (std::size_t i = next++; i < flushes.size(); i = next++) {
            if (std::error_code error = flush(flushes[i])) {
                std::lock_guard guard(failureMutex);
                if (!failure)
                    failure.emplace("The sector could not be flushed", flushes[i].path, error);
            }
        }
    };
    std::vector<std::thread> threads;
    // Flushed side by side wherever the connection's thread could run before any hold. A small
    // upload's tail has nothing to flush, or one file and its folder, flushed here one after the other:
    // it starts no thread, and the hold's changes of processors were most of the daemon's system calls
    // a request.
    if (sectors.size() > 1) {
        const ThreadStartOutsideHold start;
        for (std::size_t t = 1; t < std::min(kFlushers, flushes.size()); ++t)
            threads.emplace_back(work);
    }
    work();
    for (auto& thread : threads)
        thread.join();
    if (failure)
        throw *failure;
}

struct LocalNetwork::OpenSector {
    OpenSector(const std::array<std::uint8_t, 32>& h, const Hash256& r, int f) : host(h), root(r), fd(f) {}
    ~OpenSector() { ::close(fd); }
    OpenSector(const OpenSector&) = delete;
    OpenSector& operator=(const OpenSector&) = delete;

    std::array<std::uint8_t, 32> host;
    Hash256 root;
    int fd;
};

namespace {

// Sector files kept open for reading, the most recently read ones.
constexpr std::size_t kKeptSectorFiles = 32;

} // namespace

std::shared_ptr<const LocalNetwork::OpenSector> LocalNetwork::openSector(const std::array<std::uint8_t, 32>& host,
                                                                         const Hash256& root) const
{
    auto same = [&](const std::shared_ptr<const OpenSector>& kept) {
        return kept->root == root && kept->host == host;
    };
    std::shared_ptr<const OpenSector> kept;
    {
        std::lock_guard guard(openSectorsMutex_);
        if (auto it = std::find_if(openSectors_.rbegin(), openSectors_.rend(), same); it != openSectors_.rend()) {
            kept = *it;
            std::rotate(it.base() - 1, it.base(), openSectors_.end());
        }
    }
    // A kept file answers for the name only while the name still names it: a sector written again is
    // renamed over it, and a removed one is unlinked; either leaves the kept file without a link.
    // Nothing else renames or links sector files.
    struct stat status{};
    if (kept && ::fstat(kept->fd, &status) == 0 && status.st_nlink > 0)
        return kept;
    const int fd = ::open(sectorFileName(host, root).c_str(), O_RDONLY | O_CLOEXEC);
    std::lock_guard guard(openSectorsMutex_);
    std::erase_if(openSectors_, same);
    if (fd < 0)
        return nullptr;
    auto opened = std::make_shared<const OpenSector>(host, root, fd);
    openSectors_.push_back(opened);
    if (openSectors_.size() > kKeptSectorFiles)
        openSectors_.erase(openSectors_.begin());
    return opened;
}

void LocalNetwork::forgetOpenSector(const std::array<std::uint8_t, 32>& host, const Hash256& root) const
{
    // Closed here unless a read still holds it: a removed sector's space goes back at once.
    std::lock_guard guard(openSectorsMutex_);
    std::erase_if(openSectors_, [&](const std::shared_ptr<const OpenSector>& kept) {
        return kept->root == root && kept->host == host;
    });
}

bool LocalNetwork::readSector(const std::array<std::uint8_t, 32>& host, const Hash256& root,
                              std::uint64_t offset, std::uint8_t* out, std::size_t size) const
{
    return readSector(host, root, offset, out, size, size, [](std::size_t, std::size_t) {});
}

bool LocalNetwork::readSector(const std::array<std::uint8_t, 32>& host, const Hash256& root,
                              std::uint64_t offset, std::uint8_t* out, std::size_t size, std::size_t block,
                              const std::function<void(std::size_t, std::size_t)>& withBlock) const
{
    const std::shared_ptr<const OpenSector> file = openSector(host, root);
    if (!file)
        return false;
    const int fd = file->fd;
    // Sector files are written past the page cache, so the first read of a sector after its upload goes
    // to the device. A small read the cache cannot answer at once reads the whole sector first (see
    // warmSector); a large one is a run of reads in order that the kernel reads ahead of by itself.
    bool waits = false;
    std::size_t done = 0;
    while (done < size) {
        const std::size_t end = done + std::min(size - done, std::max<std::size_t>(block, 1));
        std::size_t at = done;
        while (at < end) {
            ssize_t n;
            if (waits) {
                n = ::pread(fd, out + at, end - at, static_cast<off_t>(offset + at));
            } else {
                iovec rest{out + at, end - at};
                n = ::preadv2(fd, &rest, 1, static_cast<off_t>(offset + at), RWF_NOWAIT);
                // A file system that cannot tell reads on as before, without reading the sector whole
                // on every read whether its pages are cached or not.
                if (n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP)) {
                    if (errno == EAGAIN && size < kWarmWholeBelow)
                        warmSector(fd, root);
                    waits = true;
                    continue;
                }
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        if (at < end)
            break;
        withBlock(done, end - done);
        done = end;
    }
    return done == size;
}

bool LocalNetwork::removeSector(const std::array<std::uint8_t, 32>& host, const Hash256& root)
{
    forgetOpenSector(host, root);
    std::error_code ignored;
    return std::filesystem::remove(sectorPath(host, root), ignored);
}

void LocalNetwork::recordContractRoots(std::string_view contractId, const std::vector<Hash256>& roots)
{
    if (roots.empty())
        return;
    NetworkFolderLock lock(folder_);
    std::filesystem::create_directories(folder_ / "contracts");
    std::ofstream out(folder_ / "contracts" / (std::string(contractId) + ".roots"),
                      std::ios::binary | std::ios::app);
    for (const auto& root : roots)
        out.write(reinterpret_cast<const char*>(root.data()), static_cast<std::streamsize>(root.size()));
}

std::size_t LocalNetwork::pruneContractRoots(std::string_view contractId,
                                             const std::array<std::uint8_t, 32>& host,
                                             const std::function<bool(const Hash256&)>& keep)
{
    NetworkFolderLock lock(folder_);
    const auto file = folder_ / "contracts" / (std::string(contractId) + ".roots");
    const std::string bytes = readFile(file);
    std::string kept;
    std::size_t removed = 0;
    for (std::size_t i = 0; i + 32 <= bytes.size(); i += 32) {
        Hash256 root{};
        std::memcpy(root.data(), bytes.data() + i, 32);
        if (keep(root)) {
            kept.append(bytes, i, 32);
        } else {
            removeSector(host, root);
            ++removed;
        }
    }
    if (removed > 0)
        writeFileAtomically(file, kept);
    return removed;
}

std::vector<std::array<std::uint8_t, 32>> LocalNetwork::holdersOf(const Hash256& root) const
{
    std::vector<std::array<std::uint8_t, 32>> holders;
    for (const auto& h : hosts_) {
        std::error_code ignored;
        if (std::filesystem::exists(sectorPath(h.publicKey, root), ignored))
            holders.push_back(h.publicKey);
    }
    return holders;
}

} // namespace tess::localdaemon
