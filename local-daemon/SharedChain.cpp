#include "local-daemon/SharedChain.h"

#include "local-daemon/DaemonCrypto.h"
#include "local-daemon/LocalNetwork.h"
#include "platform/base/AtomicFile.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::localdaemon {

namespace {

using Json = nlohmann::json;

std::string hexOf(const std::array<std::uint8_t, 32>& bytes)
{
    return crypto::lowerHex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::array<std::uint8_t, 32> bytesOfHex(const std::string& text)
{
    return bytes32FromHex(text, "the network folder's chain holds an invalid 32-byte value");
}

Json transactionToJson(const ChainTransaction& t)
{
    return {{"id", t.id},
            {"address", t.address},
            {"arbitraryData", t.arbitraryData},
            {"minerFee", hastingsText(t.minerFee)}};
}

ChainTransaction transactionFromJson(const Json& j)
{
    ChainTransaction t;
    t.id = j.at("id").get<std::string>();
    t.address = j.at("address").get<std::string>();
    t.arbitraryData = j.at("arbitraryData").get<std::string>();
    t.minerFee = parseHastings(j.at("minerFee").get<std::string>()).value_or(0);
    return t;
}

// The commitment binds a block to its parent, its height and its transactions, so that blocks with
// other contents get other IDs.
chainstore::Hash256 commitmentOf(const std::string& salt, std::uint64_t height,
                                 const chainstore::BlockID& parent,
                                 const std::vector<ChainTransaction>& transactions)
{
    std::string input = "tessellarium-local-block:" + salt + ":" + std::to_string(height) + ":";
    input.append(reinterpret_cast<const char*>(parent.data()), parent.size());
    for (const auto& t : transactions)
        input += ":" + t.id;
    return chainstore::blake2b256(input);
}

std::string blockLine(const ChainBlock& b)
{
    Json transactions = Json::array();
    for (const auto& t : b.transactions)
        transactions.push_back(transactionToJson(t));
    const Json j = {{"height", b.height},
                    {"parent", hexOf(b.header.parentID)},
                    {"nonce", b.header.nonce},
                    {"timestamp", b.header.timestamp},
                    {"commitment", hexOf(b.header.commitment)},
                    {"transactions", transactions}};
    return j.dump() + "\n";
}

ChainBlock blockFromLine(const std::string& line)
{
    const Json j = Json::parse(line);
    ChainBlock b;
    b.height = j.at("height").get<std::uint64_t>();
    b.header.parentID = bytesOfHex(j.at("parent").get<std::string>());
    b.header.nonce = j.at("nonce").get<std::uint64_t>();
    b.header.timestamp = j.at("timestamp").get<std::uint64_t>();
    b.header.commitment = bytesOfHex(j.at("commitment").get<std::string>());
    for (const auto& t : j.at("transactions"))
        b.transactions.push_back(transactionFromJson(t));
    b.id = b.header.id();
    return b;
}

std::uint64_t unixSeconds(TimePoint time)
{
    const auto t = Clock::to_time_t(time);
    return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

} // namespace

SharedChain::SharedChain(const LocalNetwork& network)
    : network_(network), unsyncedMarker_(network.folder() / "chain-unsynced"), folder_(network.folder() / "chain")
{
    std::filesystem::create_directories(poolFolder());
    // Any entry of the folder made, removed or renamed, and the folder's own move, removal or change;
    // where no watch can be had, every question looks at the marker.
    folderWatch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (folderWatch_ >= 0 &&
        ::inotify_add_watch(folderWatch_, network_.folder().c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR) < 0) {
        ::close(folderWatch_);
        folderWatch_ = -1;
    }
    NetworkFolderLock lock(network_.folder());
    std::lock_guard guard(mutex_);
    refreshLocked();
    if (blocks_.empty()) {
        // A folder's chain starts where its clock-derived chain had come to (a new folder: its genesis
        // height), so that heights never go back for daemons that used the folder before.
        ChainBlock first;
        first.height = network_.legacyTipHeight();
        first.header.nonce = first.height;
        first.header.timestamp = unixSeconds(nowSeconds());
        first.header.commitment = commitmentOf(network_.salt(), first.height, first.header.parentID, {});
        first.id = first.header.id();
        const std::string line = blockLine(first);
        writeFileAtomically(blocksFile(), line);
        refreshLocked();
    }
}

SharedChain::~SharedChain()
{
    if (folderWatch_ >= 0)
        ::close(folderWatch_);
}

std::filesystem::path SharedChain::blocksFile() const
{
    return folder_ / "blocks.jsonl";
}

std::filesystem::path SharedChain::poolFolder() const
{
    return folder_ / "pool";
}

void SharedChain::refresh()
{
    std::lock_guard guard(mutex_);
    refreshLocked();
}

void SharedChain::refreshLocked()
{
    const int fd = ::open(blocksFile().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::string added;
    char buffer[1 << 16];
    std::uint64_t position = consumed_;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(position));
        if (n <= 0)
            break;
        added.append(buffer, static_cast<std::size_t>(n));
        position += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // Only whole lines count: a block being appended right now is read next time.
    const auto end = added.rfind('\n');
    if (end == std::string::npos)
        return;
    std::istringstream lines(added.substr(0, end + 1));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        ChainBlock block;
        try {
            block = blockFromLine(line);
        } catch (const std::exception& e) {
            throw std::runtime_error("the network folder's chain is damaged after height " +
                                     std::to_string(blocks_.empty() ? 0 : blocks_.back().height) + ": " +
                                     e.what());
        }
        if (!blocks_.empty() &&
            (block.height != blocks_.back().height + 1 || block.header.parentID != blocks_.back().id))
            throw std::runtime_error("the network folder's chain is damaged at height " +
                                     std::to_string(block.height) + ": the block does not extend its parent");
        blocks_.push_back(std::move(block));
    }
    consumed_ += end + 1;
}

std::size_t SharedChain::size() const
{
    std::lock_guard guard(mutex_);
    return blocks_.size();
}

std::vector<ChainBlock> SharedChain::blocksFrom(std::size_t position) const
{
    std::lock_guard guard(mutex_);
    if (position >= blocks_.size())
        return {};
    return std::vector<ChainBlock>(blocks_.begin() + static_cast<std::ptrdiff_t>(position), blocks_.end());
}

std::optional<ChainBlock> SharedChain::blockAt(std::uint64_t height) const
{
    std::lock_guard guard(mutex_);
    if (blocks_.empty() || height < blocks_.front().height || height > blocks_.back().height)
        return std::nullopt;
    return blocks_[static_cast<std::size_t>(height - blocks_.front().height)];
}

ChainBlock SharedChain::tip() const
{
    std::lock_guard guard(mutex_);
    return blocks_.back();
}

ChainBlock SharedChain::first() const
{
    std::lock_guard guard(mutex_);
    return blocks_.front();
}

void SharedChain::mineLocked(TimePoint time, bool takePool)
{
    refreshLocked();
    const ChainBlock& parent = blocks_.back();
    ChainBlock block;
    block.height = parent.height + 1;
    block.header.parentID = parent.id;
    block.header.nonce = block.height;
    block.header.timestamp = std::max(unixSeconds(time), parent.header.timestamp);
    std::vector<std::filesystem::path> taken;
    if (takePool) {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(poolFolder()))
            if (entry.path().extension() == ".json")
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            taken.push_back(file);
            try {
                std::ifstream in(file);
                ChainTransaction t = transactionFromJson(Json::parse(in));
                // A crash between appending a block and emptying the pool leaves its transactions
                // behind; they are confirmed already.
                const bool confirmed = std::any_of(parent.transactions.begin(), parent.transactions.end(),
                                                   [&](const ChainTransaction& c) { return c.id == t.id; });
                if (!confirmed)
                    block.transactions.push_back(std::move(t));
            } catch (const std::exception&) {
                // An unreadable pool entry cannot be mined; it is dropped with the others.
            }
        }
    }
    block.header.commitment =
        commitmentOf(network_.salt(), block.height, block.header.parentID, block.transactions);
    block.id = block.header.id();

    const std::string line = blockLine(block);
    const int fd = ::open(blocksFile().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("failed to open the network folder's chain for appending");
    // A line cut short by a crash is dropped before the next block goes on.
    bool written = ::ftruncate(fd, static_cast<off_t>(consumed_)) == 0;
    std::size_t done = 0;
    while (written && done < line.size()) {
        const ssize_t n =
            ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(consumed_ + done));
        if (n <= 0)
            written = false;
        else
            done += static_cast<std::size_t>(n);
    }
    written = written && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!written)
        throw std::runtime_error("failed to append a block to the network folder's chain");
    for (const auto& file : taken) {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    }
    refreshLocked();
}

void SharedChain::advance(std::uint64_t count)
{
    NetworkFolderLock lock(network_.folder());
    std::lock_guard guard(mutex_);
    for (std::uint64_t i = 0; i < count; ++i)
        mineLocked(nowSeconds(), i == 0);
}

bool SharedChain::mineIfDue(std::chrono::seconds interval)
{
    if (interval.count() <= 0)
        return false;
    {
        std::lock_guard guard(mutex_);
        refreshLocked();
        if (Clock::now() - blocks_.back().time() < interval)
            return false;
    }
    NetworkFolderLock lock(network_.folder());
    std::lock_guard guard(mutex_);
    refreshLocked();
    // Another daemon of the folder may have mined meanwhile.
    if (Clock::now() - blocks_.back().time() < interval)
        return false;
    mineLocked(nowSeconds(), true);
    return true;
}

void SharedChain::broadcast(const ChainTransaction& transaction)
{
    NetworkFolderLock lock(network_.folder());
    std::uint64_t next = 1;
    for (const auto& entry : std::filesystem::directory_iterator(poolFolder())) {
        if (entry.path().extension() != ".json")
            continue;
        try {
            next = std::max<std::uint64_t>(next, std::stoull(entry.path().stem().string()) + 1);
        } catch (...) {
        }
    }
    // Zero-padded sequence numbers keep the pool in arrival order by name.
    std::string name = std::to_string(next);
    name.insert(0, 20 - std::min<std::size_t>(20, name.size()), '0');
    writeFileAtomically(poolFolder() / (name + ".json"), transactionToJson(transaction).dump());
}

std::vector<ChainTransaction> SharedChain::pool() const
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(poolFolder(), error))
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<ChainTransaction> list;
    for (const auto& file : files) {
        try {
            std::ifstream in(file);
            if (!in)
                continue; // mined meanwhile
            list.push_back(transactionFromJson(Json::parse(in)));
        } catch (const std::exception&) {
        }
    }
    return list;
}

bool SharedChain::synced() const
{
    // Asked by every upload. The marker is made and removed by any daemon of the folder and by tests,
    // and the next question must see it: the change's event is queued on the watch before the call
    // that made it returns, so a question that finds the queue empty finds the marker as the last look
    // did. That costs one short system call instead of the marker's path walked (about a fortieth of
    // the daemon's time an upload).
    if (folderWatch_ >= 0 && !watchLost_.load(std::memory_order_acquire)) {
        int queued = 0;
        if (::ioctl(folderWatch_, FIONREAD, &queued) == 0 && queued == 0) {
            const int looked = markerLooked_.load(std::memory_order_seq_cst);
            if (looked >= 0)
                return looked == 1;
        }
        std::lock_guard guard(markerMutex_);
        return lookAfterChanges();
    }
    return ::access(unsyncedMarker_.c_str(), F_OK) != 0;
}

bool SharedChain::lookAfterChanges() const
{
    // Forgotten before the queue is read out: a question that then finds it empty looks again itself
    // (below, after this look) instead of taking what was seen before the change.
    markerLooked_.store(-1, std::memory_order_seq_cst);
    alignas(inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = ::read(folderWatch_, events, sizeof events);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            // The folder itself moved, went or changed (another folder renamed over its path): the
            // marker's path may now name another folder than the one watched.
            if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT) ||
                ((event->mask & IN_ATTRIB) && event->len == 0))
                watchLost_.store(true, std::memory_order_release);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    const bool synced = ::access(unsyncedMarker_.c_str(), F_OK) != 0;
    if (!watchLost_.load(std::memory_order_acquire))
        markerLooked_.store(synced ? 1 : 0, std::memory_order_seq_cst);
    return synced;
}

void SharedChain::setSynced(bool synced)
{
    NetworkFolderLock lock(network_.folder());
    if (synced)
        std::filesystem::remove(unsyncedMarker_);
    else
        writeFileAtomically(unsyncedMarker_, "");
}

} // namespace tess::localdaemon
