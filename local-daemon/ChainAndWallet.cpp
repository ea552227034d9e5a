// The bus's identity, syncer, chain and wallet: following the network folder's chain into consensus.db, the
// chain cursor in consensus_infos, and the wallet's balance, events and anchor transactions.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "platform/base/DaemonBuildIdentity.h"
#include "platform/base/TextPattern.h"

#include <algorithm>
#include <cstring>

namespace tess::localdaemon {

namespace {

// What every wallet of the simulation holds before it spends anything.
constexpr Hastings kInitialBalance = kSiacoin * 100000;
// The miner fee of an anchor transaction (0.01 SC).
constexpr Hastings kAnchorFee = kSiacoin / 100;
constexpr int kChainSyncAttempts = 3;

std::string hexOf(const Hash256& bytes)
{
    return crypto::lowerHex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

} // namespace

void DaemonCore::startChain()
{
    std::lock_guard guard(chainMutex_);
    chain_ = std::make_unique<SharedChain>(network_);
    chain_->mineIfDue(std::chrono::duration_cast<std::chrono::seconds>(options_.blockInterval));
    // Both an instant sync and a full one start at the first block the folder's chain stores: the
    // simulated chain has nothing below it.
    store_ = std::make_unique<ConsensusStore>(dataDirectory_ / "consensus.db", *chain_, chain_->first());
    store_->sync(*chain_);

    chainstore::ChainIndex cursor;
    if (auto row = db_.one("SELECT height, block_id FROM consensus_infos WHERE id = 1")) {
        cursor.height = static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*row)[0].asInt()));
        const Blob id = (*row)[1].asBlob();
        if (id.size() == cursor.id.size())
            std::memcpy(cursor.id.data(), id.data(), id.size());
    }
    // A new bus starts at the store's first block; so does one whose cursor still names a block of the
    // clock-derived chain that network folders had before their blocks were stored.
    const bool fresh = cursor == chainstore::ChainIndex{} ||
                       (cursor.height > 0 && cursor.id == network_.legacyBlockId(cursor.height));
    std::string failure;
    for (int attempt = 1; attempt <= kChainSyncAttempts; ++attempt) {
        if ((attempt == 1 && fresh) || store_->canContinueFrom(cursor)) {
            failure.clear();
            break;
        }
        // The blocks after the cursor cannot be applied: the cursor is reset and the sync retried, as
        // the storage daemon does before it gives up.
        failure = "missing block at index " + chainIndexText(cursor);
        log_.warn("bus", "failed to sync chain state, resetting the chain cursor",
                  Json{{"attempt", attempt}, {"error", failure}}.dump());
        cursor = chainstore::ChainIndex{};
        db_.q("UPDATE consensus_infos SET height = 0, block_id = ? WHERE id = 1", Blob(32, 0));
    }
    if (!failure.empty())
        throw ChainSyncFailure(
            "failed to sync chain state after multiple attempts: failed to apply chain updates: " + failure);
    applyStoreTipLocked();
}

void DaemonCore::syncChain()
{
    std::lock_guard guard(chainMutex_);
    chain_->refresh();
    store_->sync(*chain_);
    applyStoreTipLocked();
}

void DaemonCore::applyStoreTipLocked()
{
    const chainstore::ChainIndex index = store_->tip();
    if (applied_.height != index.height || applied_.id != index.id) {
        // The program compares consensus_infos with /api/bus/consensus/state: the cursor is the tip
        // that consensus.db holds.
        db_.q("UPDATE consensus_infos SET height = ?, block_id = ? WHERE id = 1",
              static_cast<std::int64_t>(index.height), blobOf(index.id));
        const auto block = chain_->blockAt(index.height);
        applied_.height = index.height;
        applied_.id = index.id;
        applied_.time = block ? block->time() : TimePoint{};
    }
    // The wallet reads the whole folder chain, also blocks older than this store's first one, so that a
    // new installation with the seed sees every transaction the seed made.
    for (const ChainBlock& block : chain_->blocksFrom(walletScannedBlocks_)) {
        if (block.height > applied_.height)
            break;
        for (const ChainTransaction& t : block.transactions)
            if (t.address == wallet_.address)
                walletEvents_.push_back(WalletEvent{t, block.height, block.id, block.time()});
        ++walletScannedBlocks_;
    }
}

ChainTip DaemonCore::tip()
{
    // Asked outside the lock (a look at the network folder): every upload asks, and the chain's work
    // holds the lock for long stretches.
    const bool synced = chain_->synced();
    std::lock_guard guard(chainMutex_);
    ChainTip t = applied_;
    t.synced = synced;
    return t;
}

bool DaemonCore::isSynced()
{
    const ChainTip t = tip();
    // Synced means the tip block is at most three hours old.
    return t.synced && Clock::now() - t.time <= std::chrono::hours(3);
}

void DaemonCore::advanceChain(std::uint64_t count)
{
    chain_->advance(count);
    syncChain();
}

void DaemonCore::setChainSynced(bool synced)
{
    chain_->setSynced(synced);
}

void DaemonCore::setWalletReceivedSiacoins(std::uint64_t siacoins)
{
    std::lock_guard guard(chainMutex_);
    walletReceived_ = kSiacoin * siacoins;
}

Hastings DaemonCore::initialWalletBalance() const
{
    return options_.testHooks && options_.testWalletSiacoins ? kSiacoin * *options_.testWalletSiacoins
                                                             : kInitialBalance;
}

Json DaemonCore::consensusState()
{
    syncChain();
    const ChainTip t = tip();
    return Json{
        {"blockHeight", t.height}, {"lastBlockTime", formatInternetDate(t.time)}, {"synced", isSynced()}};
}

Hastings DaemonCore::confirmedAnchorFees()
{
    std::lock_guard guard(chainMutex_);
    Hastings fees = 0;
    for (const auto& e : walletEvents_)
        fees += e.transaction.minerFee;
    return fees;
}

Hastings DaemonCore::walletConfirmedBalance()
{
    Hastings spent = confirmedAnchorFees();
    for (const auto& row : db_.q("SELECT initial_renter_funds, contract_price FROM contracts"))
        spent += parseHastings(row[0].asText()).value_or(0) + parseHastings(row[1].asText()).value_or(0);
    Hastings received = 0;
    {
        std::lock_guard guard(chainMutex_);
        received = walletReceived_;
    }
    return spent > received ? 0 : received - spent;
}

Json DaemonCore::wallet()
{
    syncChain();
    const Hastings confirmed = walletConfirmedBalance();
    Hastings pending = 0;
    for (const auto& t : chain_->pool())
        if (t.address == wallet_.address)
            pending += t.minerFee;
    return Json{{"spendable", hastingsText(pending > confirmed ? 0 : confirmed - pending)},
                {"confirmed", hastingsText(confirmed)},
                {"unconfirmed", "0"},
                {"immature", "0"},
                {"address", wallet_.address},
                {"scanHeight", tip().height}};
}

Json DaemonCore::transactionJson(const ChainTransaction& t) const
{
    // The wallet spends one output of exactly the fee; there is no change.
    const Hash256 parent = blake2b256("tessellarium-local-output:" + t.id);
    Json j = {
        {"id", t.id},
        {"siacoinInputs",
         Json::array({Json{{"parent",
                            {{"id", hexOf(parent)},
                             {"stateElement", {{"leafIndex", 0}}},
                             {"siacoinOutput", {{"value", hastingsText(t.minerFee)}, {"address", t.address}}},
                             {"maturityHeight", 0}}}}})},
        {"minerFee", hastingsText(t.minerFee)}};
    if (!t.arbitraryData.empty())
        j["arbitraryData"] = t.arbitraryData;
    return j;
}

Json DaemonCore::walletEventJson(const WalletEvent& e, std::uint64_t tipHeight) const
{
    return Json{{"id", e.transaction.id},
                {"index", {{"height", e.height}, {"id", hexOf(e.blockId)}}},
                {"confirmations", tipHeight >= e.height ? tipHeight - e.height + 1 : 0},
                {"type", "v2Transaction"},
                {"data", transactionJson(e.transaction)},
                {"maturityHeight", e.height},
                {"timestamp", formatInternetDate(e.time)},
                {"relevant", Json::array({wallet_.address})}};
}

Json DaemonCore::walletEvents(std::int64_t offset, std::int64_t limit)
{
    if (offset < 0)
        throw ApiError(400, "offset must be non-negative");
    if (limit < -1)
        throw ApiError(400, "limit must be -1 or bigger");
    syncChain();
    std::lock_guard guard(chainMutex_);
    // Newest first: by block, and inside a block the later transaction first. Chain order is total, so
    // pages are stable while no block arrives.
    Json list = Json::array();
    const auto total = static_cast<std::int64_t>(walletEvents_.size());
    for (std::int64_t i = total - 1 - offset; i >= 0; --i) {
        if (limit >= 0 && static_cast<std::int64_t>(list.size()) >= limit)
            break;
        list.push_back(walletEventJson(walletEvents_[static_cast<std::size_t>(i)], applied_.height));
    }
    return list;
}

Json DaemonCore::walletPending()
{
    syncChain();
    const ChainTip t = tip();
    Json list = Json::array();
    for (const auto& transaction : chain_->pool()) {
        if (transaction.address != wallet_.address)
            continue;
        Json event =
            walletEventJson(WalletEvent{transaction, t.height + 1, Hash256{}, nowSeconds()}, t.height);
        event["confirmations"] = 0;
        list.push_back(event);
    }
    return list;
}

std::string DaemonCore::walletAnchor(const Json& body)
{
    const std::string type = "api.WalletAnchorRequest";
    if (!body.is_object())
        throw ApiError(400, "couldn't decode request type (" + type + "): json: cannot unmarshal " +
                                std::string(body.type_name()) + " into Go value of type " + type);
    if (body.contains("useUnconfirmed") && !body["useUnconfirmed"].is_boolean())
        throw ApiError(400, "couldn't decode request type (" + type +
                                "): json: cannot unmarshal into field useUnconfirmed of type bool");
    if (!body.contains("arbitraryData") || !body["arbitraryData"].is_string())
        throw ApiError(400,
                       "couldn't decode request type (" + type + "): arbitraryData must be a Base64 string");
    const std::string text = body["arbitraryData"].get<std::string>();
    std::size_t badByte = 0;
    const auto data = decodeBase64(text, &badByte);
    if (!data)
        throw ApiError(400, "couldn't decode request type (" + type +
                                "): illegal base64 data at input byte " + std::to_string(badByte));
    if (data->empty())
        throw ApiError(400, "arbitrary data is empty");

    syncChain();
    // Funding and broadcasting are one step, so that two anchors cannot spend the same balance.
    std::lock_guard guard(anchorMutex_);
    const Hastings confirmed = walletConfirmedBalance();
    Hastings pending = 0;
    for (const auto& t : chain_->pool())
        if (t.address == wallet_.address)
            pending += t.minerFee;
    if (confirmed < pending + kAnchorFee)
        throw ApiError(500, "failed to fund transaction: insufficient balance");
    std::array<std::uint8_t, 16> nonce{};
    crypto::fillRandom(nonce);
    ChainTransaction transaction;
    transaction.id = hexOf(blake2b256("tessellarium-local-txn:" + wallet_.address + ":" +
                                      crypto::lowerHex(nonce) + ":" + *data));
    transaction.address = wallet_.address;
    transaction.arbitraryData = encodeBase64(*data);
    transaction.minerFee = kAnchorFee;
    chain_->broadcast(transaction);
    log_.info("bus", "broadcast transaction", Json{{"id", transaction.id}, {"size", data->size()}}.dump());
    return transaction.id;
}

Json DaemonCore::busState()
{
    return Json{{"startTime", formatInternetDate(startTime_)},
                {"network", "mainnet"},
                {"version", std::string(daemonbuild::kVersion)},
                {"commit", std::string(daemonbuild::kBuildIdentifier)},
                {"os", "linux"},
                {"buildTime", formatInternetDate(startTime_)},
                {"explorer", {{"enabled", false}}}};
}

Json DaemonCore::syncerPeers()
{
    Json peers = Json::array();
    std::lock_guard guard(backgroundMutex_);
    for (const auto& p : peers_)
        peers.push_back(p);
    return peers;
}

void DaemonCore::syncerConnect(const std::string& address)
{
    static const TextPattern pattern(R"(^[A-Za-z0-9.\-]+:[0-9]{1,5}$|^\[[0-9A-Fa-f:.]+\]:[0-9]{1,5}$)");
    if (!pattern.matches(address))
        throw ApiError(500, "couldn't connect to peer: invalid peer address \"" + address + "\"");
    std::lock_guard guard(backgroundMutex_);
    peers_.insert(address);
}

} // namespace tess::localdaemon
