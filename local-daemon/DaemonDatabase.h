#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tess::localdaemon {

using Blob = std::vector<std::uint8_t>;

// A failure of the metadata database; the text is SQLite's own message.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One value of a result row.
class DbValue {
public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
    DbValue() = default;
    explicit DbValue(Storage value) : value_(std::move(value)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
    std::int64_t asInt(std::int64_t fallback = 0) const;
    double asDouble(double fallback = 0) const;
    std::string asText() const;
    Blob asBlob() const;
    // The text itself when the value is text (nullptr otherwise), for a reader that only writes it out.
    const std::string* text() const { return std::get_if<std::string>(&value_); }

private:
    friend class Database;
    Storage value_;
};

using DbRow = std::vector<DbValue>;

// The current row of a statement as SQLite holds it, valid only during the visit it is handed to: a
// reader of many rows takes each column where it is, without a copy into a row of values first. Each
// column reads as DbValue's asText, asInt and asDouble read it. A text is valid until the next text
// asked for.
class DbColumns {
public:
    std::size_t size() const { return columns_; }
    std::string_view text(int column) const;
    std::int64_t integer(int column, std::int64_t fallback = 0) const;
    double real(int column, double fallback = 0) const;

private:
    friend class Database;
    DbColumns(sqlite3_stmt* statement, std::size_t columns) : statement_(statement), columns_(columns) {}
    // A column of a type other than the usual one, as a row of values holds it.
    DbValue value(int column) const;

    sqlite3_stmt* statement_;
    std::size_t columns_;
    mutable std::string converted_;
};

// A NULL argument.
struct DbNull {};

// When the checkpoints' thread takes its next turn. It copies the log into the database file a turn
// after commits land, and again while a checkpoint left frames behind (a reader held them back): until
// then those commits are in the log alone, which is synced only as the checkpoint copies it. With
// nothing committed since the last checkpoint began and nothing left behind there is nothing to copy,
// and the thread sleeps until the next commit instead of waking every turn (an idle daemon, the
// pauses between a client's packages). Used under the checkpoint's mutex.
class CheckpointTurns {
public:
    // A commit landed in the log.
    void committed() { committed_ = true; }
    // A checkpoint begins: what it copies includes every commit so far.
    void checkpointBegins() { committed_ = false; }
    // It ended with `logged` frames in the log (-1 without one), `copied` of them in the file.
    void checkpointEnded(int logged, int copied) { leftBehind_ = logged > 0 && copied < logged; }
    // Whether there is anything for a turn to copy.
    bool wantsTurn() const { return committed_ || leftBehind_; }

private:
    bool committed_ = false;
    // The log a database opens with may hold frames no checkpoint copied yet: the first turn is taken.
    bool leftBehind_ = true;
};

// The daemon's metadata database: db/db.sqlite in WAL mode with foreign keys on, in the table layout the
// program's own sqlite3 scripts read and edit. One writing connection, serialised by a recursive lock,
// so that a transaction is one lock scope; snapshots read beside it on a few read-only connections.
class Database {
    struct Connection;
    friend class DbColumns;

public:
    // Text and bytes given to a statement's call are bound where they are, not copied: the call's
    // arguments outlive its run, and each run lets go of its bindings before it returns.
    using BytesView = std::span<const std::uint8_t>;
    using Arg = std::variant<DbNull, std::int64_t, double, std::string, Blob, std::string_view, BytesView>;

    // A statement whose text is fixed for the life of the process, prepared on the writer's connection
    // on its first run there and held for as long as that connection is open: its runs neither hash
    // its text to find it nor lose it when the cache of statements found by text is cleared. Made
    // once (a static of its caller), from text that lives as long.
    class HeldStatement {
    public:
        explicit HeldStatement(std::string_view sql);
        HeldStatement(const HeldStatement&) = delete;
        HeldStatement& operator=(const HeldStatement&) = delete;
        std::string_view text() const { return sql_; }

    private:
        friend class Database;
        std::string_view sql_;
        std::size_t index_;
    };

    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs a script of statements without arguments.
    void execScript(std::string_view sql);
    // Runs one statement; returns its rows.
    std::vector<DbRow> query(std::string_view sql, std::span<const Arg> args = {});
    template <typename... A> std::vector<DbRow> q(std::string_view sql, A&&... args)
    {
        return queryOn(*this, sql, std::forward<A>(args)...);
    }
    template <typename... A> std::optional<DbRow> one(std::string_view sql, A&&... args)
    {
        return firstRowOn(*this, sql, std::forward<A>(args)...);
    }
    // Runs a held statement on the writer's connection; returns its rows.
    std::vector<DbRow> query(const HeldStatement& statement, std::span<const Arg> args = {});
    template <typename... A> std::vector<DbRow> q(const HeldStatement& statement, A&&... args)
    {
        return queryOn(*this, statement, std::forward<A>(args)...);
    }
    std::int64_t lastInsertId();
    int changes();

    // Counts the row changes (inserts, updates, deletes, also those rolled back later) made through
    // this connection to the tables `watchTables` names, one count per call (the first call's count is
    // number 0, and so on, up to kWatchGroups). While the daemon runs it is the only writer of the
    // database, so an answer read from those tables holds for as long as their count stays as it was
    // before the read.
    // With `removalsOnly`, inserts are not counted: rows read from those tables stay as they were for
    // as long as the count stays, while rows may be added beside them.
    static constexpr std::size_t kWatchGroups = 5;
    std::size_t watchTables(std::vector<std::string> tables, bool removalsOnly = false);
    std::uint64_t watchedChanges(std::size_t group = 0) const
    {
        return watchedChanges_[group].load(std::memory_order_acquire);
    }
    // The same count as of the last statement on the writer's connection that ended outside a
    // transaction: every change it counts is committed (or rolled back). A snapshot that begins after
    // this is read holds every change it counts, which watchedChanges, counting changes still in their
    // transaction, cannot promise a reader that does not wait for the writer's lock.
    std::uint64_t committedChanges(std::size_t group = 0) const
    {
        return committedChanges_[group].load(std::memory_order_acquire);
    }

    // How many read-only connections the snapshots share at most: about as many as the requests that
    // read at once (a backup reads six object records at a time), each opened when first needed.
    static constexpr std::size_t kReaders = 6;

    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

    // An immediate transaction under the lock; rolled back unless committed.
    class Transaction {
    public:
        explicit Transaction(Database& db);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        Database& db_;
        std::unique_lock<std::recursive_mutex> lock_;
        bool done_ = false;
    };

    // Several reads from one snapshot under the lock, as one read transaction: each statement outside a
    // transaction would take and release the database's file locks on its own. Inside a transaction that
    // is already open it adds nothing.
    class ReadTransaction {
    public:
        explicit ReadTransaction(Database& db);
        ~ReadTransaction();
        ReadTransaction(const ReadTransaction&) = delete;
        ReadTransaction& operator=(const ReadTransaction&) = delete;

    private:
        Database& db_;
        std::unique_lock<std::recursive_mutex> lock_;
        bool began_ = false;
    };

    // Reads from one snapshot of what was committed, on a read-only connection of their own: they never
    // wait for the lock a write holds for its whole transaction, nor make a write wait for them. A
    // write whose transaction is still open is not in it; every write answered before the snapshot
    // began is. Snapshots on other threads read at once, each on a connection of its own, up to
    // kReaders; one more waits for the first to end. Without a write-ahead log (where a reader would
    // block the writer) the reads run on the writer's connection under its lock, as a ReadTransaction.
    // A snapshot holds its connection: no other statement of this Database may run on the same thread
    // while it lives (the log's restart holds the writer's lock while it waits for every snapshot).
    // A snapshot's read transaction stays open on its connection after it ends, for the next snapshot
    // there to read on in while no commit comes in between; kept ones are ended before each checkpoint
    // and before the log's restart, so that none holds on to the log for longer than a checkpoint's turn.
    class Snapshot {
    public:
        explicit Snapshot(Database& db);
        // A snapshot for one statement alone. It reads in the transaction the last snapshot on its
        // connection kept open where no commit came since, and otherwise begins one that it keeps (or,
        // where none are kept, reads one snapshot by itself without a transaction around it). A second
        // statement on it is refused.
        struct OneStatement {};
        Snapshot(Database& db, OneStatement);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;

        template <typename... A> std::vector<DbRow> q(std::string_view sql, A&&... args)
        {
            return queryOn(*this, sql, std::forward<A>(args)...);
        }
        template <typename... A> std::optional<DbRow> one(std::string_view sql, A&&... args)
        {
            return firstRowOn(*this, sql, std::forward<A>(args)...);
        }
        // Hands each row of `sql` to `visit` as it is read, in one row that the next one overwrites
        // (valid only during the call): a long answer is written from its rows without holding them all
        // or allocating each value anew.
        template <typename... A>
        void each(std::string_view sql, const std::function<void(const DbRow&)>& visit, A&&... args)
        {
            const Arg list[] = {Arg(DbNull{}), toArg(std::forward<A>(args))...};
            eachRow(sql, std::span<const Arg>(list + 1, sizeof...(A)), visit);
        }
        // The same, handing each row as SQLite holds it (see DbColumns).
        template <typename... A>
        void eachColumns(std::string_view sql, const std::function<void(const DbColumns&)>& visit,
                         A&&... args)
        {
            const Arg list[] = {Arg(DbNull{}), toArg(std::forward<A>(args))...};
            eachColumnsRow(sql, std::span<const Arg>(list + 1, sizeof...(A)), visit);
        }

        // Database::committedChanges as it was before this snapshot's first read: every change it
        // counts is in the snapshot (on the writer's connection, under its lock, the count itself).
        std::uint64_t changesBefore(std::size_t group = 0) const { return changesBefore_[group]; }

    private:
        friend class Database;
        // Takes the connection the snapshot reads on and the change counts before its first read: a
        // reader's (true), or the writer's under its lock where the database has no readers (false).
        bool takeConnection();
        void beginRead();
        std::vector<DbRow> query(std::string_view sql, std::span<const Arg> args);
        void eachRow(std::string_view sql, std::span<const Arg> args,
                     const std::function<void(const DbRow&)>& visit);
        void eachColumnsRow(std::string_view sql, std::span<const Arg> args,
                            const std::function<void(const DbColumns&)>& visit);

        Database& db_;
        Connection* reader_ = nullptr;
        std::optional<ReadTransaction> onWriter_;
        std::array<std::uint64_t, kWatchGroups> changesBefore_{};
        // The writer's count of writes before this snapshot's transaction began (or the kept one it
        // reads in), and whether one of its statements failed (its transaction is then not kept).
        std::uint64_t commitsBefore_ = 0;
        bool reusesKeptRead_ = false;
        bool failed_ = false;
        bool began_ = false;
        // Statements left to a snapshot for one statement (unlimited for the others).
        int statementsLeft_ = -1;
    };

    // How many writes the writer's connections made to their write-ahead logs so far, in this process:
    // a commit's frames go in one.
    static std::uint64_t logWrites();
    // How many writes the copies of backupTo made to their files so far, in this process: a run of pages
    // that follow each other goes in one.
    static std::uint64_t copyWrites();

    // How many times, in this process, the connections' page caches were told to drop the pages past
    // the database's end and did (a page there may have been held), and how many times the drop was
    // left out because none could be.
    struct PageDrops {
        std::uint64_t passedOn = 0;
        std::uint64_t skipped = 0;
    };
    static PageDrops pageDrops();

    // Writes a consistent copy of the live database to `destination` with SQLite's online backup.
    void backupTo(const std::filesystem::path& destination);

    // One passive checkpoint on the log's own connection, as its thread runs every 250 ms: the number
    // of log frames now in the database file, or -1 when the database has no log to checkpoint.
    int checkpointLog();
    // Copies the rest of the log into the database file while no commit and no snapshot can come
    // between (it waits for every snapshot to end and holds off new ones), so that the next commit
    // starts the log over: what the log's thread does once the log is long. The frames now copied.
    int startLogOver();

    // The size in bytes from which the snapshots' readers map the database file only during a run of
    // reads with no commit beside it, and read its pages by call otherwise (kMapBelowBytes unless
    // changed); below it they always map it. Read again at each checkpoint, as the file grows.
    static constexpr std::uint64_t kMapBelowBytes = 256ull << 20;
    void mapFilesSmallerThan(std::uint64_t bytes);

    // How many threads wait for a connection of the snapshots now: a snapshot beyond kReaders, the
    // log's restart, or the database closing, each until every snapshot it waits for ended.
    std::size_t waitingForReaders() const { return waitingForReaders_.load(std::memory_order_acquire); }

    static Arg toArg(DbNull) { return DbNull{}; }
    static Arg toArg(const Arg& v) { return v; }
    static Arg toArg(std::nullptr_t) { return DbNull{}; }
    static Arg toArg(bool v) { return std::int64_t(v ? 1 : 0); }
    static Arg toArg(int v) { return std::int64_t(v); }
    static Arg toArg(long v) { return std::int64_t(v); }
    static Arg toArg(long long v) { return std::int64_t(v); }
    static Arg toArg(unsigned v) { return std::int64_t(v); }
    static Arg toArg(unsigned long v) { return static_cast<std::int64_t>(v); }
    static Arg toArg(unsigned long long v) { return static_cast<std::int64_t>(v); }
    static Arg toArg(double v) { return v; }
    // Views of the caller's text and bytes, which live until its statement's call returns.
    static Arg toArg(const char* v) { return std::string_view(v); }
    static Arg toArg(std::string_view v) { return v; }
    static Arg toArg(const std::string& v) { return std::string_view(v); }
    static Arg toArg(const Blob& v) { return BytesView(v); }
    template <typename T> static Arg toArg(const std::optional<T>& v)
    {
        return v ? toArg(*v) : Arg(DbNull{});
    }

private:
    // The rows of `sql` with `args` bound in order, run by `reader` (the writer's connection or a
    // snapshot), and the first of them.
    template <typename Reader, typename Sql, typename... A>
    static std::vector<DbRow> queryOn(Reader& reader, const Sql& sql, A&&... args)
    {
        const Arg list[] = {Arg(DbNull{}), toArg(std::forward<A>(args))...};
        return reader.query(sql, std::span<const Arg>(list + 1, sizeof...(A)));
    }
    template <typename Reader, typename... A>
    static std::optional<DbRow> firstRowOn(Reader& reader, std::string_view sql, A&&... args)
    {
        auto rows = queryOn(reader, sql, std::forward<A>(args)...);
        if (rows.empty())
            return std::nullopt;
        return std::move(rows.front());
    }

    // An open connection with the statements prepared on it.
    // Found by the statement's text without copying it for each lookup.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    struct Connection {
        sqlite3* handle = nullptr;
        std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements;
        // The held statements prepared on it so far, by their index (null where not yet prepared).
        std::vector<sqlite3_stmt*> held;
        // A reader's read transaction left open by the snapshot that ended last on it, and the count of
        // the writer's commits read before it began (see Database::commits_).
        bool keptRead = false;
        std::uint64_t keptSince = 0;
        // The writer's count of writes when the last snapshot on this reader took it, how many
        // snapshots in a row took it with no write since the one before, and whether it maps the file.
        std::uint64_t takenAt = 0;
        std::uint32_t quietTakes = 0;
        bool mapped = false;
        void close();
    };

    // The prepared statement of `sql` on `connection`, kept for the next call with the same text:
    // preparing costs as much as running the small statements the daemon mostly runs.
    static sqlite3_stmt* statementFor(Connection& connection, std::string_view sql);
    // The held statement `statement` on `connection`, prepared on its first use there.
    static sqlite3_stmt* statementFor(Connection& connection, const HeldStatement& statement);
    // Prepares `sql` on `connection`, whose lock the caller holds.
    static sqlite3_stmt* prepare(Connection& connection, std::string_view sql);
    // Runs the prepared `raw` with `args` bound in order; returns its rows.
    static std::vector<DbRow> runPrepared(sqlite3* handle, sqlite3_stmt* raw, std::span<const Arg> args);
    // Runs one statement on `connection`, whose lock the caller holds.
    static std::vector<DbRow> run(Connection& connection, std::string_view sql, std::span<const Arg> args);
    // The same, handing each row as the statement holds it.
    static void runEachColumns(Connection& connection, std::string_view sql, std::span<const Arg> args,
                               const std::function<void(const DbColumns&)>& visit);
    // Reads one column of the current row into `into`, reusing the storage it holds.
    static void readColumn(sqlite3_stmt* raw, int column, DbValue& into);
    // Ends the read transaction a snapshot left open on `reader`, which no snapshot holds now.
    static void endKeptRead(Connection& reader);
    // Maps the database file for a reader's reads, or reads its pages by call, as the file's size and
    // the reader's recent snapshots call for; only between its read transactions.
    void fitMapping(Connection& reader, bool quiet);
    // Whether the next snapshot on `reader`, taken with no write since the last one there or not,
    // would have it map the file.
    bool wantsMapping(const Connection& reader, bool quiet) const;
    // Reads the database file's size against the bound of mapBelowBytes_ (see mapFilesSmallerThan).
    void noteFileSize();
    // Ends the kept read transactions of the idle readers, so that none holds on to pages of the log
    // a checkpoint would copy or the writer would start over.
    void endIdleKeptReads();
    // Opens the snapshots' first connection; without it they read on the writer's.
    void openReader(const std::filesystem::path& file);
    // A read-only connection of the snapshots, to the caller alone until handed back: an idle one, a
    // new one while fewer than kReaders are open, else the first one handed back.
    Connection& takeReader();
    void handBack(Connection& reader);
    // Waits on readerHandedBack_ (under `lock`, of readerMutex_) until `ready`, counted while it waits.
    void waitForReaders(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
    // Waits until no snapshot holds a connection and keeps them all (the lock it returns) until the
    // caller lets go: nothing then holds on to an old part of the log.
    std::unique_lock<std::mutex> takeEveryReader();
    // After a statement on the writer's connection: outside a transaction, its changes are committed.
    void noteCommitted();

    // Copies committed pages from the write-ahead log into the database file on a connection of its
    // own, so that no request waits for a checkpoint (and its sync) inside its commit.
    void checkpointWhileOpen();
    // One passive checkpoint: the frames in the log and how many of them are in the database file now
    // (both -1 without a log to checkpoint).
    std::pair<int, int> checkpointPassively();

    // The page size of a database this makes.
    static constexpr int kPageBytes = 1024;
    // About what SQLite's own automatic checkpoint would let the log grow to, in pages: a checkpoint
    // follows each step of this many pages.
    static constexpr int kLogPages = 1000;
    // A log this long (16 MiB of pages of 1 KiB, 64 MiB of 4 KiB) is made to start over.
    static constexpr int kRestartPages = 16 * kLogPages;

    // The writer's connection. Only used under mutex_, so SQLite's own lock for it is left out.
    Connection main_;
    std::recursive_mutex mutex_;
    // The snapshots' read-only connections (none when they read on the writer's), each used by one
    // snapshot at a time; the list and which of them are idle are kept under readerMutex_.
    std::vector<std::unique_ptr<Connection>> readers_;
    std::vector<Connection*> idleReaders_;
    std::filesystem::path readerFile_;
    // The database's file, set before any other thread runs.
    std::filesystem::path file_;
    std::atomic<std::uint64_t> mapBelowBytes_{kMapBelowBytes};
    // Whether the database file was at least mapBelowBytes_ long when last looked at.
    std::atomic<bool> largeFile_{false};
    std::mutex readerMutex_;
    std::condition_variable readerHandedBack_;
    std::atomic<std::size_t> waitingForReaders_{0};
    // Threads in takeEveryReader, which new snapshots wait behind (under readerMutex_).
    std::size_t everyReaderWanted_ = 0;
    // Set before any statement runs; read by SQLite's hook under the connection's lock.
    struct WatchedTable {
        std::string name;
        std::size_t group = 0;
        bool removalsOnly = false;
    };
    std::vector<WatchedTable> watchedTables_;
    std::size_t watchGroups_ = 0;
    std::array<std::atomic<std::uint64_t>, kWatchGroups> watchedChanges_{};
    std::array<std::atomic<std::uint64_t>, kWatchGroups> committedChanges_{};
    // Counts each write on the writer's connection twice: as its first statement starts outside a
    // transaction, and once it is back outside one (committed or rolled back); odd while one is under
    // way. A reader's transaction that began with the count even still reads all that is committed
    // while the count stays as it was, and a snapshot may go on reading in it: beginning and ending a
    // read transaction (its locks, its look at the log) cost a small download's one statement as much
    // as the statement itself. (A commit counted only once readers can see it would let a reader that
    // saw it on one connection read on from before it on another.) Plain SELECTs are not counted.
    // Read transactions are kept only where the checkpoint's thread ends the idle ones in turn.
    std::atomic<std::uint64_t> writes_{0};
    bool keepsReads_ = false;
    // Before a statement on the writer's connection (under its lock): counts a write starting.
    void noteWriteStarts(std::string_view sql);
    // The log's length (in frames) at which a commit wakes the checkpoint.
    std::atomic<int> nextCheckpointAt_{kLogPages};
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWake_;
    bool closing_ = false;
    CheckpointTurns checkpointTurns_;
    // Whether a commit came since the last checkpoint began, for the commit hook to read without the
    // mutex: only the first commit after a checkpoint takes the mutex and wakes the thread.
    std::atomic<bool> committedSinceCheckpoint_{false};
    // The log's length (in frames) at the last commit.
    std::atomic<int> logFrames_{0};
    // The checkpoints' connection; only their thread uses it once that runs.
    sqlite3* checkpointConnection_ = nullptr;
    std::thread checkpointer_;
};

// Creates every table of the store (idempotent) and records the migrations.
void createSchema(Database& db);

} // namespace tess::localdaemon
