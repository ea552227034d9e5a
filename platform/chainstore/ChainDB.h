#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace tess::bbolt {
class BoltDB;
class BoltTx;
} // namespace tess::bbolt

namespace tess::chainstore {

// The consensus database as the chain store uses it: the key-value store plus the one transaction the
// store keeps open. A read-write handle holds a write transaction that `flush` commits; a read-only
// handle holds a read transaction and never writes to the file.
class ChainDB {
public:
    struct Options {
        bool readOnly = false;
        // Leave the freelist out of commits (see the store's option of that name).
        bool noFreelistSync = false;
        bool noGrowSync = true;
        std::optional<std::chrono::milliseconds> lockTimeout;
    };

    static std::unique_ptr<ChainDB> open(const std::filesystem::path& path, Options options);
    ~ChainDB();
    ChainDB(const ChainDB&) = delete;
    ChainDB& operator=(const ChainDB&) = delete;

    bool readOnly() const { return readOnly_; }
    // The open transaction, begun on first use.
    bbolt::BoltTx& tx();
    // Commits the pending changes; the next `tx()` begins a new transaction.
    void flush();
    // Rolls back an open transaction and closes the file.
    void close();
    bbolt::BoltDB& db() { return *db_; }

private:
    ChainDB() = default;
    std::unique_ptr<bbolt::BoltDB> db_;
    std::unique_ptr<bbolt::BoltTx> tx_;
    bool readOnly_ = false;
};

} // namespace tess::chainstore
