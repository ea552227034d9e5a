/*
 * Brings the daemon's core up and down and runs its periodic work, with the helpers that decode
 * request fields and stored keys. The constructor prepares the databases, the single-row tables,
 * the chain and the slab buffers in that order; startBackgroundWork then starts the thread
 * separately. That thread does timed maintenance and uploads complete buffers, and afterUpload
 * wakes it early when one is ready. shutdown first releases waiting threads, then joins the
 * background thread, and last records that the accounts were closed cleanly.
 */
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "platform/base/Paths.h"

#include <cstring>

namespace tess::localdaemon {

namespace {

std::filesystem::path defaultNetworkFolder()
{
    return tess::paths::localNetwork();
}

// The metadata holds every object's encryption keys: folders the daemon creates are the owner's alone.
std::filesystem::path privateFolder(const std::filesystem::path& folder)
{
    // Permissions are set only on a folder created here; one that already exists keeps its own.
    if (!std::filesystem::exists(folder)) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }
    return folder;
}

} // namespace

// The constructor writes the same numbers into autopilot_config as column values, so a changed
// default has to be changed in both places.
Json defaultAutopilotDocument()
{
    return Json{
        {"enabled", false},
        {"contracts",
         {{"amount", 50},
          {"period", 6048},
          {"renewWindow", 2016},
          {"download", 1000000000000ULL},
          {"upload", 1000000000000ULL},
          {"storage", 4000000000000ULL},
          {"prune", false}}},
        {"hosts",
         {{"maxConsecutiveScanFailures", 10}, {"maxDowntimeHours", 336}, {"minProtocolVersion", "1.6.0"}}}};
}

// Answers with status 400. Since it never returns, the callers can use the checked value right
// after the call without an else branch.
[[noreturn]] void decodeFailure(const std::string& type, const std::string& detail)
{
    throw ApiError(400, "couldn't decode request type (" + type + "): " + detail);
}

// Despite the name, an absent or null field is accepted and reads as 0; only a present value of
// the wrong kind fails.
std::uint64_t requireUnsigned(const Json& object, const char* key, const std::string& type)
{
    if (!object.contains(key) || object[key].is_null())
        return 0;
    const Json& v = object[key];
    // A non-negative number may also be held as a signed integer, so both forms pass: 5 is
    // accepted, -1 and 1.5 are rejected.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        decodeFailure(type, std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
                                " of type uint64");
    return v.get<std::uint64_t>();
}

std::int64_t requireSigned(const Json& object, const char* key, const std::string& type)
{
    if (!object.contains(key) || object[key].is_null())
        return 0;
    const Json& v = object[key];
    if (!v.is_number_integer())
        decodeFailure(type, std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
                                " of type int64");
    return v.get<std::int64_t>();
}

// Absent or null means false. Numbers and strings are not converted, so 1 and "true" both fail.
bool requireBool(const Json& object, const char* key, const std::string& type)
{
    if (!object.contains(key) || object[key].is_null())
        return false;
    if (!object[key].is_boolean())
        decodeFailure(type, std::string("json: cannot unmarshal ") + object[key].type_name() +
                                " into field " + key + " of type bool");
    return object[key].get<bool>();
}

// Amounts travel as decimal strings, so a bare JSON number is rejected even when its value would
// fit. Absent or null gives 0.
Hastings requireCurrency(const Json& object, const char* key, const std::string& type)
{
    if (!object.contains(key) || object[key].is_null())
        return 0;
    const Json& v = object[key];
    if (!v.is_string())
        decodeFailure(type, std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
                                " of type types.Currency");
    auto parsed = parseHastings(v.get<std::string>());
    if (!parsed)
        decodeFailure(type, "invalid currency \"" + v.get<std::string>() + "\"");
    return *parsed;
}

// The stored form is one type byte followed by 32 key bytes. Type 2 gives "skey:" and 64 hex
// digits, any other type "key:" and the digits; a blob of another length gives an empty string.
std::string objectKeyText(const Blob& key)
{
    if (key.size() != 33)
        return {};
    const std::string hex = crypto::lowerHex(std::span<const std::uint8_t>(key.data() + 1, 32));
    return (key[0] == 2 ? "skey:" : "key:") + hex;
}

// Accepts the hex digits with either prefix or with none. The prefix is dropped, so the result
// does not tell which type of key the text named.
std::optional<Key256> parseKeyText(const std::string& text)
{
    std::string hex = text;
    if (hex.rfind("skey:", 0) == 0)
        hex = hex.substr(5);
    else if (hex.rfind("key:", 0) == 0)
        hex = hex.substr(4);
    // Checked before the copy below, which takes a whole key's length without looking at how many
    // bytes were decoded.
    if (!isHex(hex, 32))
        return std::nullopt;
    const auto bytes = fromHex(hex);
    Key256 key{};
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
}

// Text that parses is returned unchanged, not rewritten; anything else becomes "0", so the result
// can always be parsed as an amount.
std::string currencyFromDb(const DbValue& value)
{
    const std::string text = value.asText();
    return parseHastings(text) ? text : "0";
}

// The db folder is made while the path for db_ is evaluated, so it exists before the database in
// it is opened. The data path is made absolute, so a later change of working directory does not
// move it.
DaemonCore::DaemonCore(DaemonOptions options, WalletSeed wallet, DaemonLog& log)
    : options_(std::move(options)), wallet_(std::move(wallet)), log_(log),
      dataDirectory_(std::filesystem::absolute(options_.dataDirectory).lexically_normal()),
      network_(options_.networkDirectory.empty() ? defaultNetworkFolder()
                                                 : std::filesystem::absolute(options_.networkDirectory)),
      db_(privateFolder(dataDirectory_ / "db") / "db.sqlite"), startTime_(nowSeconds())
{
    createSchema(db_);
    // walletConfirmedBalance subtracts contract costs and anchor fees from this amount, so it
    // stands for everything received, not for what is left.
    walletReceived_ = initialWalletBalance();
    // What an upload checks before it reads a body (see uploadChecks) is kept until these change.
    db_.watchTables({"buckets", "settings", "contracts"});
    // What an object record or a download reads of a slab's sectors (see objectAnswer and openObject)
    // is kept until these change.
    shardTablesGroup_ =
        db_.watchTables({"sectors", "contract_sectors", "contracts", "hosts", "host_sectors"});
    bucketTablesGroup_ = db_.watchTables({"buckets"});
    // What an object's metadata answer is read from (see rememberCommittedObject).
    objectTablesGroup_ = db_.watchTables({"objects", "object_user_metadata", "buckets"});
    // What the object totals kept for the statistics hold (see objectTotals).
    objectRemovalsGroup_ = db_.watchTables({"objects"}, true);
    {
        // The metrics database exists beside the main one, as the real daemon keeps it.
        Database metrics(dataDirectory_ / "db" / "metrics.sqlite");
        metrics.execScript(
            "CREATE TABLE IF NOT EXISTS contracts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "created_at datetime, timestamp integer, fcid blob, host blob, remaining_collateral text, "
            "remaining_funds text, revision_number integer, upload_spending text, "
            "fund_account_spending text, delete_spending text, list_spending text);"
            "CREATE TABLE IF NOT EXISTS contract_prunes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "created_at datetime, timestamp integer, fcid blob, host blob, host_version text, "
            "pruned integer, remaining integer, duration integer);"
            "CREATE TABLE IF NOT EXISTS wallets (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "created_at datetime, timestamp integer, confirmed text, spendable text, unconfirmed text, "
            "immature text);");
    }
    privateFolder(dataDirectory_ / "partial_slabs");
    // startChain reads its cursor from this row and changes it with UPDATE alone, so the row has
    // to exist before the chain starts. It is inserted only when missing, which keeps the cursor
    // across restarts.
    if (!db_.one("SELECT id FROM consensus_infos WHERE id = 1"))
        db_.q("INSERT INTO consensus_infos (id, created_at, height, block_id) VALUES (1, ?, 0, ?)",
              sqlTime(nowSeconds()), Blob(32, 0));
    if (!db_.one("SELECT id FROM autopilot_documents WHERE id = 1"))
        db_.q("INSERT INTO autopilot_documents (id, value) VALUES (1, ?)", defaultAutopilotDocument().dump());
    if (!db_.one("SELECT id FROM autopilot_config WHERE id = 1")) {
        db_.q("INSERT INTO autopilot_config (id, created_at, enabled, contracts_amount, contracts_period, "
              "contracts_renew_window, contracts_download, contracts_upload, contracts_storage, "
              "contracts_prune, "
              "hosts_max_downtime_hours, hosts_min_protocol_version, hosts_max_consecutive_scan_failures) "
              "VALUES (1, ?, 0, 50, 6048, 2016, 1000000000000, 1000000000000, 4000000000000, 0, 336, "
              "'1.6.0', 10)",
              sqlTime(nowSeconds()));
    }
    // Accounts that were not shut down cleanly must be synced with their hosts before use.
    db_.q(
        "UPDATE ephemeral_accounts SET requires_sync = 1 WHERE clean_shutdown IS NULL OR clean_shutdown = 0");
    // Has to follow the update above, or every account would be marked for a sync. From here on
    // the flag is 0 until shutdown sets it to 1, so a killed process leaves 0 behind and the next
    // start sets requires_sync.
    db_.q("UPDATE ephemeral_accounts SET clean_shutdown = 0");
    watchForOrphanedSlabs();
    // Sector writes cut short by a kill leave their staging files behind; nothing else removes them.
    if (const std::size_t swept = network_.sweepStagingFiles(std::chrono::minutes(1)); swept > 0)
        log_.info("worker", "removed " + std::to_string(swept) + " unfinished sector file(s)");
    ensureHostsKnown();
    startChain();
    loadBuffers();
    if (autopilotRunning())
        formContracts();
}

// Harmless after an explicit shutdown: the second call returns once it sees stopping_.
DaemonCore::~DaemonCore()
{
    shutdown();
}

void DaemonCore::startBackgroundWork()
{
    std::lock_guard guard(backgroundMutex_);
    // A second call while the thread exists does nothing; assigning over a joinable std::thread
    // would end the process.
    if (background_.joinable())
        return;
    background_ = std::thread([this] { backgroundLoop(); });
}

// Wakes the threads held by a stall or a bandwidth pause, without stopping the background loop.
// Each state changes under its own mutex before the notification, so a waiter that checks it under
// that mutex cannot miss the change. It may run ahead of shutdown, which calls it again.
void DaemonCore::beginStopping()
{
    {
        std::lock_guard guard(hooksMutex_);
        draining_ = true;
        ++stallGeneration_;
    }
    stallReleased_.notify_all();
    {
        std::lock_guard guard(bandwidthMutex_);
        paused_ = false;
    }
    bandwidthChanged_.notify_all();
}

void DaemonCore::shutdown()
{
    beginStopping();
    {
        std::lock_guard guard(backgroundMutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    // stopping_ is set before this wake, and the lock is released before the join: the loop needs
    // backgroundMutex_ to leave its wait.
    backgroundWake_.notify_all();
    if (background_.joinable())
        background_.join();
    try {
        // Written after the join, when the background thread can no longer sync accounts. A
        // failure is only logged, because the destructor also comes through here and must not
        // throw; accounts still at 0 are then marked for a sync at the next start.
        db_.q("UPDATE ephemeral_accounts SET clean_shutdown = 1");
        db_.execScript("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
        log_.warn("bus", std::string("failed to record the accounts' clean shutdown: ") + e.what());
    }
}

// Holds backgroundMutex_ only to wait and to read the flags. The work runs unlocked, so
// wakeBackground, shutdown and syncerPeers, which take the same mutex, are not held up by it.
void DaemonCore::backgroundLoop()
{
    constexpr auto kMaintenanceInterval = std::chrono::seconds(2);
    std::unique_lock lock(backgroundMutex_);
    auto lastMaintenance = std::chrono::steady_clock::now();
    while (!stopping_) {
        backgroundWake_.wait_for(lock, kMaintenanceInterval,
                                 [&] { return stopping_ || backgroundWakeAsked_; });
        if (stopping_)
            break;
        // Cleared before the work starts: a request made during the work sets it again, and the
        // next wait returns at once.
        backgroundWakeAsked_ = false;
        lock.unlock();
        try {
            // An upload's wake-up is about slab buffers; the chain, accounts and contracts keep their
            // own pace, so that a stream of small uploads does not run them after every request.
            const auto now = std::chrono::steady_clock::now();
            // With the last maintenance at 0 s, an upload's wake at 0.5 s handles buffers only.
            // The wait then starts anew and times out at 2.5 s, when maintenance runs. Frequent
            // wakes do not starve it, since the first pass at least 2 s after the last one does
            // the work.
            if (now - lastMaintenance >= kMaintenanceInterval) {
                // Noted before the work, so maintenance that throws is tried again after the
                // interval, not at the next wake.
                lastMaintenance = now;
                chain_->mineIfDue(std::chrono::duration_cast<std::chrono::seconds>(options_.blockInterval));
                syncChain();
                if (!holdAccountSync_)
                    syncAccounts();
                if (autopilotRunning())
                    formContracts();
            }
            if (!holdBuffers_) {
                std::vector<std::int64_t> ready;
                {
                    // Only the ids are gathered under the lock; the uploads run after it is
                    // released, so other users of buffers_ need not wait for them.
                    std::lock_guard guard(buffersMutex_);
                    for (const auto& [id, buffer] : buffers_)
                        if (buffer.complete() && !buffer.locked)
                            ready.push_back(id);
                }
                for (std::int64_t id : ready)
                    uploadBuffer(id);
            }
        } catch (const std::exception& e) {
            log_.error("worker", std::string("background maintenance failed: ") + e.what());
        }
        lock.lock();
    }
}

// Applies the loop's own test for a ready buffer, so an upload that completes none does not wake
// the thread. While buffers are held, the loop would skip them anyway.
void DaemonCore::afterUpload()
{
    if (holdBuffers_)
        return;
    bool ready = false;
    {
        std::lock_guard guard(buffersMutex_);
        for (const auto& [id, buffer] : buffers_)
            ready = ready || (buffer.complete() && !buffer.locked);
    }
    if (ready)
        wakeBackground();
}

void DaemonCore::wakeBackground()
{
    {
        // The flag is set under the mutex the loop waits with, so a request arriving just before
        // the loop falls asleep is not lost.
        std::lock_guard guard(backgroundMutex_);
        backgroundWakeAsked_ = true;
    }
    backgroundWake_.notify_all();
}

} // namespace tess::localdaemon
