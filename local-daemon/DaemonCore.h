#pragma once

#include "local-daemon/CommitLabelledCache.h"
#include "local-daemon/ConsensusStore.h"
#include "local-daemon/DaemonCrypto.h"
#include "local-daemon/DaemonDatabase.h"
#include "local-daemon/DaemonLog.h"
#include "local-daemon/DaemonOptions.h"
#include "local-daemon/DaemonTypes.h"
#include "local-daemon/DaemonValues.h"
#include "local-daemon/LocalNetwork.h"
#include "local-daemon/SharedChain.h"
#include "local-daemon/WalletSeed.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tess::localdaemon {

// A refusal with the storage daemon's status code and plain-text message.
class ApiError : public std::exception {
public:
    ApiError(int status, std::string message) : status_(status), message_(std::move(message)) {}
    int status() const { return status_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int status_;
    std::string message_;
};

struct Redundancy {
    int minShards = 10;
    int totalShards = 30;
    std::uint64_t slabSize() const { return static_cast<std::uint64_t>(minShards) * kSectorSize; }
    bool operator==(const Redundancy&) const = default;
};

// One shard of a slab that lives on the network.
struct ShardPlacement {
    Hash256 root{};
    PublicKey host{};
    Blob contractId;
    bool operator==(const ShardPlacement&) const = default;
};

// A stretch of stored data: `length` bytes at `offset` of a slab.
struct SliceRef {
    std::int64_t slabId = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool operator==(const SliceRef&) const = default;
};

// A slab written to hosts during an upload, not yet in the database.
struct PendingSlab {
    Key256 key{};
    Redundancy redundancy;
    std::vector<ShardPlacement> shards;
    std::uint64_t length = 0; // bytes of data in the slab (the rest is padding)
};

// A slice of an upload: either a slab written during the upload or a stretch of a slab buffer.
struct PendingSlice {
    std::optional<std::size_t> pendingSlab; // index into the upload's slabs
    std::int64_t bufferedSlabId = 0;        // slab row of a slab buffer
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

class DaemonCore;

// Answers kept by key, valid while a count of watched changes (Database::watchedChanges) stays what it
// was when they were read. The count is read before the rows: a change that lands during the read leaves
// the answer kept under an older count, which the next request then reads anew.
class KeptTexts {
public:
    // The text kept for `key` under the count `at`, or `read()` (kept unless it throws).
    std::string get(std::uint64_t at, const std::string& key, const std::function<std::string()>& read);

private:
    // Kept at most; past that the next one starts them over.
    static constexpr std::size_t kMost = 256;
    std::mutex mutex_;
    std::uint64_t at_ = 0;
    std::map<std::string, std::string> texts_;
};

// A confirmed transaction of the wallet, as its event lists it.
struct WalletEvent {
    ChainTransaction transaction;
    std::uint64_t height = 0;
    Hash256 blockId{};
    TimePoint time{};
    bool operator==(const WalletEvent&) const = default;
};

// An object or part upload in progress: bytes stream in, full slabs go to hosts at once, the rest is
// packed into a slab buffer (or uploaded padded) when the body ends.
class Upload {
public:
    virtual ~Upload() = default;
    virtual void write(const char* data, std::size_t size) = 0;
    // Room for the next bytes of the body, filled in place and then announced with wrote(): a body read
    // straight from the connection lands in the upload's own buffers without a copy. Never empty.
    virtual std::span<char> space() = 0;
    virtual void wrote(std::size_t size) = 0;
    // The length the request announced for its body, told before its first byte; a guide for where the
    // body will end, never a promise (what arrives is what counts).
    virtual void announceLength(std::uint64_t) {}
    // Commits the upload; returns the ETag (MD5 hex of the bytes).
    virtual std::string finish() = 0;
};

// Reads an object's bytes for a download.
class ObjectReader {
public:
    virtual ~ObjectReader() = default;
    virtual std::uint64_t size() const = 0;
    virtual const std::string& etag() const = 0;
    virtual const std::string& mimeType() const = 0;
    virtual TimePoint modTime() const = 0;
    // Fills `out` with `size` bytes starting at `offset`; throws ApiError when the data is unreachable.
    virtual void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) = 0;
};

class FileHandle;

struct BufferState {
    std::int64_t id = 0;
    std::int64_t slabId = 0;
    std::string filename;
    Redundancy redundancy;
    Key256 key{};
    std::uint64_t size = 0;
    bool locked = false;
    // Slices packed into the buffer by uploads that have not committed them yet (nor given up).
    int packedUncommitted = 0;
    // The buffer file opened for writing, kept for the next upload that packs into it.
    std::shared_ptr<FileHandle> writer;
    // Its last upload failed; cleared when the next one begins. Such a buffer waits for a retry, so a
    // listing does not wait for it.
    bool uploadFailed = false;
    std::uint64_t maxSize() const { return redundancy.slabSize(); }
    bool complete() const { return size + kBufferCompletionThreshold >= maxSize(); }
    static constexpr std::uint64_t kBufferCompletionThreshold = 4096;
};

// Failures, delays and stalls that tests inject into routes (only with --test-hooks).
struct RouteHook {
    std::string method; // empty: any
    std::string pathPrefix;
    enum class Kind { fail, delay, stall } kind = Kind::fail;
    int status = 500;
    std::string body;
    std::int64_t delayMilliseconds = 0;
    std::int64_t remaining = 1; // calls left; negative: unlimited
};

class DaemonCore {
public:
    DaemonCore(DaemonOptions options, WalletSeed wallet, DaemonLog& log);
    ~DaemonCore();
    DaemonCore(const DaemonCore&) = delete;
    DaemonCore& operator=(const DaemonCore&) = delete;

    const DaemonOptions& options() const { return options_; }
    DaemonLog& log() { return log_; }
    Database& database() { return db_; }
    LocalNetwork& network() { return network_; }

    void startBackgroundWork();
    // The first step of a stop: calls that wait on a test hook or a paused or throttled bandwidth are
    // let go at once, and none waits from now on, so that running requests can end promptly.
    void beginStopping();
    // Stops background work and records a clean shutdown of the worker accounts.
    void shutdown();

    // Bus: identity, chain, wallet, syncer.
    Json busState();
    Json consensusState();
    Json wallet();
    // Newest first; `limit` -1 means all.
    Json walletEvents(std::int64_t offset, std::int64_t limit);
    Json walletPending();
    // Broadcasts a transaction carrying the data; returns its ID.
    std::string walletAnchor(const Json& body);
    // Writes an online copy of the main or metrics database into a new file inside the data directory.
    void backupDatabase(const Json& body);
    Json syncerPeers();
    void syncerConnect(const std::string& address);

    // Autopilot.
    Json autopilotConfig();
    void putAutopilotConfig(const Json& body);
    Json autopilotState();
    Json autopilotTrigger(bool forceScan);
    Json evaluateConfig(const Json& body);

    // Settings.
    Json gougingSettings();
    void putGougingSettings(const Json& body);
    Json uploadSettingsJson();
    void putUploadSettings(const Json& body);
    Json uploadParams();
    bool packingEnabled();
    // What an upload needs of the upload settings, read in one go.
    struct UploadSettings {
        Redundancy redundancy;
        bool packing = true;
        std::int64_t bufferSoftLimit = 0;
    };
    UploadSettings uploadSettings();
    // The upload settings stored as `stored` (the settings row's text; the defaults without one).
    static UploadSettings uploadSettingsFrom(const std::optional<std::string>& stored);

    // Contracts and hosts.
    Json contracts(const std::string& filterMode);
    // The contracts route's answer: `render` of contracts(filterMode), kept while the watched tables
    // stay as they were, since the program reads the list after every upload it makes.
    std::string contractsText(const std::string& filterMode,
                              const std::function<std::string(const Json&)>& render);
    Json prunableContracts();
    Json contractRevision(const std::string& id);
    Json pruneContract(const std::string& id);
    // Ends this daemon's use of the contracts: they leave the active list (the host keeps what they
    // hold), and the autopilot may form new ones with their hosts. Unknown IDs fail the whole request.
    void archiveContracts(const std::map<std::string, std::string>& reasons);
    Json host(const std::string& keyText);

    // Buckets and objects on the bus.
    Json bucket(const std::string& name);
    // The bucket route's answer: `render` of bucket(name), kept until a bucket row changes (the
    // program asks for its bucket before every file it stores).
    std::string bucketText(const std::string& name, const std::function<std::string(const Json&)>& render);
    void createBucket(const Json& body);
    Json buckets();
    // The object's record as the text of the API's answer.
    std::string objectAnswer(const std::string& bucket, const std::string& key, bool onlyMetadata);
    void putObjectRecord(const std::string& key, const Json& body);
    // The listing's answer as its text.
    std::string listObjectsText(const std::string& prefix, const std::string& bucket, std::int64_t limit,
                                const std::string& marker, const std::string& sortDir,
                                const std::string& substring);
    void renameObjects(const Json& body);
    Json objectStats(const std::string& bucket);
    // The buffers as they stand once every complete buffer being (or about to be) uploaded has reached
    // the hosts, or failed, or the listing's wait has run out.
    Json slabBuffers();

    // Multipart on the bus.
    Json multipartCreate(const Json& body);
    Json multipartComplete(const Json& body);
    void multipartAbort(const Json& body);
    Json multipartListParts(const Json& body);

    // Worker transfers.
    std::unique_ptr<Upload> beginObjectUpload(const std::string& bucket, const std::string& key,
                                              const std::string& mimeType,
                                              const std::map<std::string, std::string>& metadata,
                                              std::optional<Redundancy> redundancy);
    std::unique_ptr<Upload> beginPartUpload(const std::string& bucket, const std::string& uploadId,
                                            int partNumber, std::optional<std::int64_t> encryptionOffset);
    std::unique_ptr<ObjectReader> openObject(const std::string& bucket, const std::string& key);
    // The object as a pinned description: object key, slab keys, ranges and the host of every sector.
    Json pinnedObject(const std::string& bucket, const std::string& key);
    // Reads an object from the hosts with nothing but its pinned description.
    std::unique_ptr<ObjectReader> openPinnedObject(const Json& pinned);
    void deleteObject(const std::string& bucket, const std::string& key);

    // Worker state. The accounts come as JSON text: balances and drifts are integers beyond 64 bits,
    // written out digit for digit as the daemon's big integers are.
    std::string accounts();
    void resetDrift(const std::string& id);
    Json memory();
    Json uploadStats();
    Json downloadStats();
    Json bandwidth();
    Json putBandwidth(const Json& body);

    // Test hooks.
    void addRouteHook(RouteHook hook);
    void clearRouteHooks();
    // The hook that applies to a call, consuming one of its remaining calls; nullopt when none.
    std::optional<RouteHook> takeRouteHook(const std::string& method, const std::string& path);
    // Whether any route hook is set.
    bool hasRouteHooks();
    // Blocks while the call is stalled; returns when released (or once the daemon is stopping).
    void waitWhileStalled();
    // Sleeps for a delay hook; returns early once the daemon is stopping.
    void waitForDelay(std::chrono::milliseconds delay);
    void releaseStalls();
    int stalledCalls();
    // Whole or ranged object reads served, for tests that prove what was fetched.
    void countObjectRead() { ++objectReads_; }
    void holdSlabBuffers(bool hold);
    // How long a listing of the slab buffers waits at most for a complete buffer's upload to settle.
    void setSlabBufferSettleWait(std::chrono::milliseconds wait) { slabBufferSettleWait_ = wait.count(); }
    // Uploads every complete (or, when asked, every non-empty) slab buffer now; returns how many.
    int flushSlabBuffers(bool includeIncomplete);
    void markAccountsRequireSync(bool requireSync, bool holdSync);
    // A simulated host's new storage price (hastings per byte per block); throws 404 for an unknown host.
    void setHostStoragePrice(const std::string& hostKey, const std::string& storagePrice);
    // Every active contract's paid capacity, at least its size.
    void setContractCapacities(std::uint64_t capacity);
    Json hookState();
    // Every object or multipart part body a worker upload route received since the start, counted by
    // bucket and key, so that tests can tell what a client sent and how often.
    void countReceivedUpload(const std::string& bucket, const std::string& key);
    Json receivedUploads();

    // Chain helpers.
    // The tip the bus has applied (its chain cursor).
    ChainTip tip();
    bool isSynced();
    // Follows the network folder's chain: new blocks go into consensus.db, the cursor and the wallet.
    void syncChain();
    // Test hooks: mine `count` blocks now; mark the chain (un)synced.
    void advanceChain(std::uint64_t count);
    void setChainSynced(bool synced);
    // Test hook: the siacoins the wallet has received from now on (money arriving, or none yet).
    void setWalletReceivedSiacoins(std::uint64_t siacoins);

    // Internal pieces used by uploads and readers.
    using Contract = std::pair<PublicKey, Blob>;
    using TailReader = std::function<void(std::uint64_t offset, std::uint8_t* out, std::size_t size)>;
    // The active contracts uploads may use; throws when there are fewer than `count`.
    std::vector<Contract> uploadContracts(int count);
    // Throws as uploadContracts does, without reading the contracts: most uploads are small enough for a
    // slab buffer and never need them.
    void requireUploadContracts(int count);
    // Throws as uploadContracts does when `have` usable contracts are fewer than `count`.
    static void requireContractCount(std::int64_t have, int count);
    // What an object upload checks before it reads the body: the bucket's row (none when it does not
    // exist), the stored upload settings and how many contracts are usable.
    struct UploadChecks {
        std::optional<std::int64_t> bucketId;
        std::optional<std::string> settings;
        std::int64_t usableContracts = 0;
    };
    UploadChecks uploadChecks(const std::string& bucket);
    // Encrypts a data sector (`size` bytes of `in`) under the slab key into `out` (which may be `in`) and
    // stores it on the contract's host, pending and recorded on the contract (so that a prune can
    // reclaim it if no upload ever commits it).
    // With `durable` false the sector must go through syncShards before any commit refers to it.
    ShardPlacement storeShard(const Key256& slabKey, int index, const std::uint8_t* in, std::uint8_t* out,
                              std::size_t size, const Contract& contract, bool durable = true);
    // Flushes data sectors stored without `durable`, together.
    void syncShards(const std::vector<ShardPlacement>& shards);
    // Sectors an upload wrote that no committed row references yet are pending: a prune keeps them.
    // settleShards ends that once the upload's rows are committed; discardShards removes the sectors
    // of an upload that will never commit.
    void settleShards(const std::vector<ShardPlacement>& shards);
    void discardShards(const std::vector<ShardPlacement>& shards);
    bool isPendingSector(const Hash256& root);
    // A parity shard: its root and placement (the simulated network keeps only data shards' bytes).
    ShardPlacement parityShard(const Key256& slabKey, int index, const Contract& contract);
    // Reads and decrypts part of a data shard: the stored bytes (still under the object's key), or with
    // `objectKey` the object's own bytes, `objectOffset` being where `out` starts in the object.
    void readShard(const Key256& slabKey, int index, const std::vector<PublicKey>& hosts, const Hash256& root,
                   std::uint64_t offset, std::uint8_t* out, std::size_t size,
                   const Key256* objectKey = nullptr, std::uint64_t objectOffset = 0);
    // Appends an upload's tail to slab buffers of its redundancy; returns the slices it occupies.
    std::vector<PendingSlice> packTail(const Redundancy& redundancy, const TailReader& reader,
                                       std::uint64_t length);
    // The upload that packed these slices has committed them or given up: their buffers no longer wait
    // for its rows.
    void releasePackedSlices(const std::vector<PendingSlice>& slices);
    // Records pending slabs (sectors, contract links, contract sizes) inside an open transaction and
    // returns the slab row ids in order.
    std::vector<std::int64_t> insertPendingSlabs(const std::vector<PendingSlab>& slabs);
    void attachShards(std::int64_t slabId, const std::vector<ShardPlacement>& shards);
    // After an upload: keeps the buffered bytes under the soft limit by uploading a full buffer.
    // `knownSoftLimit`: the upload settings' soft limit when the caller has read it already.
    void enforceBufferLimit(std::optional<std::int64_t> knownSoftLimit = std::nullopt);
    std::int64_t bufferSoftLimit();
    // Removes the slabs that lost their last slice since the previous call (not buffered ones).
    void removeOrphanedSlabs();
    std::filesystem::path bufferPath(const std::string& filename) const;
    void afterUpload();
    // Asks the background thread for a round of slab-buffer uploads (and sees that one asked while it
    // was busy is not lost).
    void wakeBackground();
    void countHostTraffic(std::uint64_t uploaded, std::uint64_t downloaded);
    void recordUploadSpeed(std::uint64_t bytes, std::chrono::nanoseconds elapsed);
    void recordDownloadSpeed(std::uint64_t bytes, std::chrono::nanoseconds elapsed);
    // Waits while host traffic is paused and paces it to the configured rates.
    void throttle(bool upload, std::uint64_t bytes);
    // Whether a read from hosts may wait for the bandwidth now (paused, or paced to a rate).
    bool hostReadsMayWait();
    std::optional<std::int64_t> bucketId(const std::string& bucket);

    // What an object's metadata answer is made of, as its row and its metadata rows hold it.
    struct ObjectMetadataFields {
        std::string bucket;
        std::string key;
        std::int64_t size = 0;
        std::string etag;
        double health = 1.0;
        std::string createdAt; // as the row holds it
        std::string mimeType;
        std::map<std::string, std::string> metadata;
    };
    // The metadata answer of what an object upload committed, kept for the read-back that follows every
    // stored file; `at` is objectTablesCommittedChanges() as the upload read it under the writer's lock
    // right after its commit.
    void rememberCommittedObject(ObjectMetadataFields fields, std::uint64_t at);
    // The count of committed changes to the tables a metadata answer is read from.
    std::uint64_t objectTablesCommittedChanges() const { return db_.committedChanges(objectTablesGroup_); }
    // The metadata answer of the object an upload just committed, while it still holds (see
    // rememberCommittedObject); none for any other object, or once a later commit may have changed it.
    std::optional<std::string> keptCommittedObjectAnswer(const std::string& bucket, const std::string& key);

private:
    Json defaultGouging() const;
    Json readSetting(const std::string& key, const Json& fallback);
    void writeSetting(const std::string& key, const Json& value);
    Json autopilotDocument();
    bool autopilotRunning();
    void formContracts();
    // A contract is good while its host passes the checks under the current gouging settings.
    void refreshContractUsability();
    void syncAccounts();
    // Opens consensus.db, catches it up and puts the bus's cursor on it; throws ChainSyncFailure when the
    // cursor cannot be continued even from the start.
    void startChain();
    void applyStoreTipLocked();
    Hastings confirmedAnchorFees();
    Hastings walletConfirmedBalance();
    // What the wallet has received at start: the simulation's, or the test's own.
    Hastings initialWalletBalance() const;
    Json walletEventJson(const WalletEvent& event, std::uint64_t tipHeight) const;
    Json transactionJson(const ChainTransaction& transaction) const;
    void ensureHostsKnown();
    void loadBuffers();
    void watchForOrphanedSlabs();
    bool uploadBuffer(std::int64_t bufferId);
    // Whether a buffer's slab is still used: by a slice, or by an upload that packed into it and has not
    // committed yet. Called with buffersMutex_ held.
    bool bufferedSlabUsed(const BufferState& buffer);
    // Removes a buffer whose slab nothing uses, with its slab; called with buffersMutex_ held.
    void dropUnusedBuffer(const BufferState& buffer);
    // Whether a buffer is complete and on its way to the hosts: being uploaded, or due for the
    // background thread's next look. Called with buffersMutex_ held.
    bool bufferSettling(const BufferState& buffer) const;
    void backgroundLoop();
    Json hostChecks(const SimulatedHost& host, const Json& gouging);
    Json contractJson(const DbRow& row);

    DaemonOptions options_;
    WalletSeed wallet_;
    DaemonLog& log_;
    std::filesystem::path dataDirectory_;
    LocalNetwork network_;
    Database db_;
    TimePoint startTime_;

    std::mutex buffersMutex_;
    std::map<std::int64_t, BufferState> buffers_;
    std::atomic<bool> holdBuffers_{false};
    // Notified, under buffersMutex_, whenever a buffer's upload ends or the hold on uploads changes.
    std::condition_variable buffersSettled_;
    // Milliseconds. A complete buffer's upload takes some 25-45 ms of reading, encrypting, writing and
    // flushing; the bound keeps a slow disk from holding a listing long.
    std::atomic<std::int64_t> slabBufferSettleWait_{100};
    std::atomic<std::int64_t> objectReads_{0};
    std::atomic<bool> holdAccountSync_{false};

    std::mutex hooksMutex_;
    std::map<std::string, std::uint64_t> receivedUploads_;
    std::condition_variable stallReleased_;
    std::vector<RouteHook> hooks_;
    std::uint64_t stallGeneration_ = 0;
    int stalledCalls_ = 0;
    // Set by beginStopping(); read by waiting calls under their own mutex.
    std::atomic<bool> draining_{false};

    std::mutex statsMutex_;
    std::uint64_t uploadedBytes_ = 0;
    std::uint64_t downloadedBytes_ = 0;
    double uploadMbps_ = 0;
    double downloadMbps_ = 0;

    std::mutex bandwidthMutex_;
    std::condition_variable bandwidthChanged_;
    std::int64_t uploadRate_ = 0;
    std::int64_t downloadRate_ = 0;
    bool paused_ = false;
    std::uint64_t hostUploadBytes_ = 0;
    std::uint64_t hostDownloadBytes_ = 0;

    std::mutex backgroundMutex_;
    std::condition_variable backgroundWake_;
    // A wake-up asked for while the background thread was busy (uploading a buffer, or in the
    // maintenance): it runs the buffers again as soon as it is done, instead of sleeping out its
    // interval on a notification nobody was waiting for. Guarded by backgroundMutex_.
    bool backgroundWakeAsked_ = false;
    std::atomic<bool> stopping_{false};
    std::thread background_;
    std::set<std::string> peers_;

    // The chain: the folder's blocks, this daemon's consensus.db and the bus's applied tip. Guarded by
    // chainMutex_ (the chain object has its own lock for readers).
    std::unique_ptr<SharedChain> chain_;
    std::unique_ptr<ConsensusStore> store_;
    std::mutex chainMutex_;
    ChainTip applied_;
    // The wallet's confirmed transactions in chain order, and how many of the folder's blocks were
    // scanned for them.
    std::vector<WalletEvent> walletEvents_;
    std::size_t walletScannedBlocks_ = 0;
    // What the wallet has received; its balance is this less what it spent. Guarded by chainMutex_.
    Hastings walletReceived_;
    std::mutex anchorMutex_;

    // Upload checks by bucket name, valid while the database's count of watched changes is `checksAt`.
    std::mutex checksMutex_;
    std::uint64_t checksAt_ = 0;
    std::map<std::string, UploadChecks> checks_;
    // The contracts route's answers by filter mode, under the count of watched changes.
    KeptTexts contractsTexts_;

    // The "shards" text of object records by slab row, for the count of committed changes to the
    // shards' tables (`shardTablesGroup_`) that the snapshot it was read from held.
    std::size_t shardTablesGroup_ = 0;
    // At most this many slabs' texts (about 8 KiB each with 30 shards), and as many ranges of sectors.
    static constexpr std::size_t kKeptShardTexts = 4096;
    CommitLabelledCache<std::unordered_map<std::int64_t, std::string>> shardTexts_{kKeptShardTexts};
    // The sectors a download reads (see openObject) by slab row and range of shards, each with the hosts
    // that hold it, for the same count.
    CommitLabelledCache<std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>,
                                 std::vector<std::pair<Hash256, std::vector<PublicKey>>>>>
        readShards_{kKeptShardTexts};

    // The bucket route's answers by name, under the count of changes to `buckets`.
    std::size_t bucketTablesGroup_ = 0;

    // The metadata answer of the object last stored by an upload, valid while the count of committed
    // changes to the tables that answer is read from is still the one its commit left: a program reads
    // each file's record back right after its PUT, and answering that from the rows just written
    // saves a snapshot that finds its pages evicted by the very commit it follows.
    struct CommittedObjectAnswer {
        std::string bucket;
        std::string key;
        std::string text;
        std::uint64_t at = 0;
    };
    std::size_t objectTablesGroup_ = 0;
    // The statistics' object totals per bucket row (0: every bucket) over the rows up to `lastRow`,
    // valid while no object row was changed or removed since (the count of `objectRemovalsGroup_`
    // is still `removals`): the rows added since are the only ones read again. A backup asks for the
    // statistics every few hundred uploads, and counting every object each time cost about 3 ms a
    // call at 100,000 objects.
    struct ObjectTotals {
        std::uint64_t removals = 0;
        std::int64_t lastRow = 0;
        std::int64_t count = 0;
        std::optional<double> minHealth;
        std::int64_t size = 0;
    };
    ObjectTotals objectTotals(Database::Snapshot& read, std::int64_t bucketRow);
    std::size_t objectRemovalsGroup_ = 0;
    std::mutex objectTotalsMutex_;
    std::map<std::int64_t, ObjectTotals> objectTotals_;
    std::mutex committedObjectMutex_;
    std::optional<CommittedObjectAnswer> committedObject_;
    KeptTexts bucketTexts_;

    // Roots of sectors written by uploads that have not committed (a root may be written twice).
    std::mutex pendingMutex_;
    std::map<Hash256, int> pendingSectors_;
};

// Helpers shared by the route code.
// The MIME type of a key's extension, or empty when it has none the daemon knows.
std::string mimeTypeForKey(const std::string& key);
std::string objectKeyText(const Blob& key);
std::optional<Key256> parseKeyText(const std::string& text);
std::string currencyFromDb(const DbValue& value);

} // namespace tess::localdaemon
