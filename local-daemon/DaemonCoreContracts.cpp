// Hosts and contracts: the host table, contract lists, revisions and pruning.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"

#include <algorithm>
#include <cstring>

namespace tess::localdaemon {

void DaemonCore::ensureHostsKnown()
{
    const Json gouging = gougingSettings();
    Database::Transaction tx(db_);
    for (const auto& h : network_.hosts()) {
        const Blob key = blobOf(h.publicKey);
        Json v2 = {{"protocolVersion", {1, 0, 0}},
                   {"release", "hostd v2.0.0"},
                   {"acceptingContracts", h.acceptingContracts},
                   {"maxContractDuration", h.maxContractDuration},
                   {"totalStorage", h.totalStorage},
                   {"remainingStorage", h.totalStorage}};
        db_.q("INSERT INTO hosts (created_at, public_key, settings, v2_settings, total_scans, last_scan, "
              "last_scan_success, second_to_last_scan_success, scanned, uptime, downtime, recent_downtime, "
              "recent_scan_failures, successful_interactions, failed_interactions, lost_sectors, "
              "last_announcement) "
              "VALUES (?, ?, '{}', ?, 1, ?, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, ?) ON CONFLICT(public_key) DO "
              "NOTHING",
              sqlTime(h.knownSince), key, v2.dump(), Clock::to_time_t(h.knownSince), sqlTime(h.knownSince));
        auto row = db_.one("SELECT id FROM hosts WHERE public_key = ?", key);
        if (!row)
            continue;
        const std::int64_t hostId = (*row)[0].asInt();
        if (db_.one("SELECT id FROM host_addresses WHERE db_host_id = ?", hostId) == std::nullopt)
            db_.q("INSERT INTO host_addresses (created_at, db_host_id, net_address, protocol) VALUES (?, ?, "
                  "?, 1)",
                  sqlTime(h.knownSince), hostId, h.netAddress);
        const Json checks = hostChecks(h, gouging);
        const Json& g = checks["gougingBreakdown"];
        db_.q(
            "INSERT INTO host_checks (created_at, db_host_id, usability_gouging, "
            "usability_not_accepting_contracts, "
            "score_age, score_collateral, score_interactions, score_storage_remaining, score_uptime, "
            "score_version, "
            "score_prices, gouging_download_err, gouging_gouging_err, gouging_prune_err, gouging_upload_err) "
            "VALUES (?, ?, ?, ?, 1, 1, 1, 1, 1, 1, 1, ?, ?, ?, ?) ON CONFLICT(db_host_id) DO UPDATE SET "
            "usability_gouging = excluded.usability_gouging, gouging_download_err = "
            "excluded.gouging_download_err, "
            "gouging_gouging_err = excluded.gouging_gouging_err, gouging_upload_err = "
            "excluded.gouging_upload_err",
            sqlTime(nowSeconds()), hostId, checks["usabilityBreakdown"]["gouging"].get<bool>(),
            !h.acceptingContracts, g["downloadErr"].get<std::string>(), g["gougingErr"].get<std::string>(),
            g["pruneErr"].get<std::string>(), g["uploadErr"].get<std::string>());
    }
    tx.commit();
}

void DaemonCore::refreshContractUsability()
{
    const Json gouging = gougingSettings();
    Database::Transaction tx(db_);
    for (const auto& row : db_.q("SELECT id, host_key FROM contracts WHERE archival_reason IS NULL")) {
        const Blob key = row[1].asBlob();
        if (key.size() != 32)
            continue;
        const auto h = network_.host(keyOf(key));
        const bool usable = h && hostChecks(*h, gouging)["usable"].get<bool>();
        db_.q("UPDATE contracts SET usability = ? WHERE id = ?", usable ? 2 : 1, row[0].asInt());
    }
    tx.commit();
}

void DaemonCore::formContracts()
{
    const Json document = autopilotDocument();
    const std::uint64_t amount = document.value("contracts", Json::object()).value("amount", 50ULL);
    const std::uint64_t period = document.value("contracts", Json::object()).value("period", 6048ULL);
    const Json gouging = gougingSettings();
    const ChainTip t = tip();
    // A contract is paid for from the wallet: one it cannot pay for is not formed until money arrives.
    Hastings balance = walletConfirmedBalance();
    Database::Transaction tx(db_);
    std::set<Blob> contracted;
    std::uint64_t active = 0;
    // The autopilot keeps `amount` good contracts: a host that became unusable is replaced, while its
    // contract stays active until it ends.
    for (const auto& row : db_.q("SELECT host_key, usability FROM contracts WHERE archival_reason IS NULL")) {
        contracted.insert(row[0].asBlob());
        if (row[1].asInt() == 2)
            ++active;
    }
    for (const auto& h : network_.hosts()) {
        if (active >= amount)
            break;
        const Blob key = blobOf(h.publicKey);
        if (contracted.count(key) || !hostChecks(h, gouging)["usable"].get<bool>())
            continue;
        auto hostRow = db_.one("SELECT id FROM hosts WHERE public_key = ?", key);
        if (!hostRow)
            continue;
        const Hastings funds = kSiacoin * 10;
        if (balance < funds + h.contractPrice)
            break;
        balance -= funds + h.contractPrice;
        const Key256 fcid = randomKey();
        db_.q("INSERT INTO contracts (created_at, fcid, host_id, host_key, proof_height, revision_height, "
              "revision_number, size, start_height, state, usability, window_start, window_end, "
              "contract_price, "
              "initial_renter_funds, delete_spending, fund_account_spending, sector_roots_spending, "
              "upload_spending) "
              "VALUES (?, ?, ?, ?, 0, ?, '1', 0, ?, 2, 2, ?, ?, ?, ?, '0', ?, '0', '0')",
              sqlTime(nowSeconds()), blobOf(fcid), (*hostRow)[0].asInt(), key,
              static_cast<std::int64_t>(t.height), static_cast<std::int64_t>(t.height),
              static_cast<std::int64_t>(t.height + period),
              static_cast<std::int64_t>(t.height + period + 144), hastingsText(h.contractPrice),
              hastingsText(funds), hastingsText(kSiacoin));
        db_.q("INSERT INTO contract_capacities (fcid, capacity) VALUES (?, 0)", blobOf(fcid));
        // The worker funds one ephemeral account per host it has a contract with.
        if (!db_.one("SELECT id FROM ephemeral_accounts WHERE host = ? AND owner = 'worker'", key)) {
            db_.q("INSERT INTO ephemeral_accounts (created_at, account_id, clean_shutdown, host, balance, "
                  "drift, "
                  "requires_sync, owner) VALUES (?, ?, 0, ?, ?, '0', 0, 'worker')",
                  sqlTime(nowSeconds()), blobOf(randomKey()), key, hastingsText(kSiacoin));
        }
        contracted.insert(key);
        ++active;
    }
    tx.commit();
}

Json DaemonCore::contractJson(const DbRow& row)
{
    static const char* states[] = {"invalid", "pending", "active", "complete", "failed"};
    const std::int64_t state = row[9].asInt();
    Json j = {{"id", crypto::lowerHex(row[0].asBlob())},
              {"hostKey", "ed25519:" + crypto::lowerHex(row[1].asBlob())},
              {"proofHeight", row[2].asInt()},
              {"renewedFrom", crypto::lowerHex(row[3].isNull() ? Blob(32, 0) : row[3].asBlob())},
              {"revisionHeight", row[4].asInt()},
              {"revisionNumber", static_cast<std::uint64_t>(row[5].asInt())},
              {"size", row[6].asInt()},
              {"startHeight", row[7].asInt()},
              {"state", states[state >= 0 && state <= 4 ? state : 0]},
              {"usability", row[10].asInt() == 2 ? "good" : "bad"},
              {"windowStart", row[11].asInt()},
              {"windowEnd", row[12].asInt()},
              {"contractPrice", currencyFromDb(row[13])},
              {"initialRenterFunds", currencyFromDb(row[14])},
              {"spending",
               {{"deletions", currencyFromDb(row[15])},
                {"fundAccount", currencyFromDb(row[16])},
                {"sectorRoots", currencyFromDb(row[17])},
                {"uploads", currencyFromDb(row[18])}}},
              {"v2", true}};
    if (!row[8].isNull()) {
        j["archivalReason"] = row[8].asText();
        j["renewedTo"] = crypto::lowerHex(row[19].isNull() ? Blob(32, 0) : row[19].asBlob());
    }
    return j;
}

Json DaemonCore::contracts(const std::string& filterMode)
{
    std::string where;
    if (filterMode.empty() || filterMode == "active")
        where = "WHERE archival_reason IS NULL";
    else if (filterMode == "archived")
        where = "WHERE archival_reason IS NOT NULL";
    else if (filterMode == "good")
        where = "WHERE archival_reason IS NULL AND usability = 2";
    else if (filterMode != "all")
        throw ApiError(400, "invalid filter mode: '" + filterMode + "'");
    Json list = Json::array();
    for (const auto& row : db_.q("SELECT fcid, host_key, proof_height, renewed_from, revision_height, "
                                 "revision_number, size, start_height, "
                                 "archival_reason, state, usability, window_start, window_end, "
                                 "contract_price, initial_renter_funds, "
                                 "delete_spending, fund_account_spending, sector_roots_spending, "
                                 "upload_spending, renewed_to FROM contracts " +
                                 where + " ORDER BY id"))
        list.push_back(contractJson(row));
    return list;
}

std::string DaemonCore::contractsText(const std::string& filterMode,
                                      const std::function<std::string(const Json&)>& render)
{
    // An unknown filter mode throws and is never kept.
    return contractsTexts_.get(db_.watchedChanges(), filterMode,
                               [&] { return render(contracts(filterMode)); });
}

std::string KeptTexts::get(std::uint64_t at, const std::string& key, const std::function<std::string()>& read)
{
    {
        std::lock_guard guard(mutex_);
        if (at_ == at)
            if (auto it = texts_.find(key); it != texts_.end())
                return it->second;
    }
    std::string text = read();
    std::lock_guard guard(mutex_);
    if (at_ != at || texts_.size() >= kMost)
        texts_.clear();
    at_ = at;
    texts_[key] = text;
    return text;
}

Json DaemonCore::prunableContracts()
{
    Json list = Json::array();
    std::uint64_t totalPrunable = 0, totalSize = 0;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> entries;
    for (const auto& row :
         db_.q("SELECT c.fcid, c.size, (SELECT COUNT(*) FROM contract_sectors cs WHERE "
               "cs.db_contract_id = c.id) FROM contracts c WHERE c.archival_reason IS NULL")) {
        const auto size = static_cast<std::uint64_t>(row[1].asInt());
        const auto used = static_cast<std::uint64_t>(row[2].asInt()) * kSectorSize;
        const std::uint64_t prunable = size > used ? size - used : 0;
        totalPrunable += prunable;
        totalSize += size;
        if (prunable > 0)
            entries.emplace_back(prunable, size, crypto::lowerHex(row[0].asBlob()));
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    for (const auto& [prunable, size, id] : entries)
        list.push_back(Json{{"id", id}, {"prunable", prunable}, {"size", size}});
    // Never null: the program's decoder requires an array here.
    return Json{{"contracts", list}, {"totalPrunable", totalPrunable}, {"totalSize", totalSize}};
}

namespace {
Blob parseContractId(const std::string& id)
{
    std::string hex = id;
    if (hex.rfind("fcid:", 0) == 0)
        hex = hex.substr(5);
    if (!isHex(hex, 32))
        throw ApiError(400,
                       "couldn't parse param \"id\": failed to unmarshal hex string: invalid contract id");
    return fromHex(hex);
}
} // namespace

Json DaemonCore::contractRevision(const std::string& id)
{
    const Blob fcid = parseContractId(id);
    auto row = db_.one(
        "SELECT c.size, c.revision_number, c.initial_renter_funds, c.upload_spending, "
        "COALESCE(cc.capacity, 0) FROM contracts c LEFT JOIN contract_capacities cc ON cc.fcid = c.fcid "
        "WHERE c.fcid = ?",
        fcid);
    if (!row)
        throw ApiError(404, "couldn't find contract");
    const auto size = static_cast<std::uint64_t>((*row)[0].asInt());
    const auto capacity = std::max(size, static_cast<std::uint64_t>((*row)[4].asInt()));
    const Hastings funds = parseHastings((*row)[2].asText()).value_or(0);
    const Hastings spent = parseHastings((*row)[3].asText()).value_or(0);
    return Json{{"contractID", crypto::lowerHex(fcid)},
                {"missedHostValue", "0"},
                {"renterFunds", hastingsText(funds > spent ? funds - spent : 0)},
                {"revisionNumber", static_cast<std::uint64_t>((*row)[1].asInt())},
                {"size", size},
                {"capacity", capacity}};
}

Json DaemonCore::pruneContract(const std::string& id)
{
    const Blob fcid = parseContractId(id);
    // One decision under the lock every upload's commit takes: a root is kept when a committed row
    // references it or an upload still writing holds it pending; a commit cannot land in between.
    auto lock = db_.lock();
    auto row = db_.one("SELECT id, size, host_key FROM contracts WHERE fcid = ?", fcid);
    if (!row)
        throw ApiError(404, "couldn't find contract");
    const std::int64_t contractRow = (*row)[0].asInt();
    const auto size = static_cast<std::uint64_t>((*row)[1].asInt());
    std::set<Hash256> used;
    for (const auto& r :
         db_.q("SELECT s.root FROM sectors s JOIN contract_sectors cs ON cs.db_sector_id = s.id "
               "WHERE cs.db_contract_id = ?",
               contractRow)) {
        Hash256 root{};
        const Blob b = r[0].asBlob();
        if (b.size() == root.size())
            std::memcpy(root.data(), b.data(), root.size());
        used.insert(root);
    }
    network_.pruneContractRoots(crypto::lowerHex(fcid), keyOf((*row)[2].asBlob()), [&](const Hash256& root) {
        return used.count(root) > 0 || isPendingSector(root);
    });
    const std::uint64_t remaining = used.size() * kSectorSize;
    const std::uint64_t newSize = std::min(size, remaining);
    db_.q("UPDATE contracts SET size = ? WHERE id = ?", static_cast<std::int64_t>(newSize), contractRow);
    return Json{{"size", newSize}, {"pruned", size - newSize}, {"remaining", 0}};
}

void DaemonCore::archiveContracts(const std::map<std::string, std::string>& reasons)
{
    for (const auto& [id, reason] : reasons)
        if (id.rfind("fcid:", 0) != 0)
            throw ApiError(400, "couldn't decode request type (map[types.FileContractID]string): invalid "
                                "contract id \"" +
                                    id + "\"");
    std::vector<std::pair<Blob, std::string>> archived;
    for (const auto& [id, reason] : reasons)
        archived.emplace_back(parseContractId(id), reason);
    Database::Transaction tx(db_);
    for (const auto& [fcid, reason] : archived) {
        if (!db_.one("SELECT id FROM contracts WHERE fcid = ?", fcid))
            throw ApiError(500, "failed to archive contracts: contract not found");
        db_.q("UPDATE contracts SET archival_reason = ? WHERE fcid = ? AND archival_reason IS NULL", reason,
              fcid);
    }
    tx.commit();
}

Json DaemonCore::host(const std::string& keyText)
{
    if (keyText.rfind("ed25519:", 0) != 0 || !isHex(keyText.substr(8), 32))
        throw ApiError(400, "couldn't parse param \"hostkey\": invalid public key \"" + keyText + "\"");
    const auto bytes = fromHex(keyText.substr(8));
    const PublicKey key = keyOf(Blob(bytes.begin(), bytes.end()));
    const auto h = network_.host(key);
    if (!h || !db_.one("SELECT id FROM hosts WHERE public_key = ?", blobOf(key)))
        throw ApiError(404, "host doesn't exist in hostdb");
    std::uint64_t stored = 0;
    if (auto row =
            db_.one("SELECT COUNT(*) FROM contract_sectors cs JOIN contracts c ON c.id = cs.db_contract_id "
                    "WHERE c.host_key = ?",
                    blobOf(key)))
        stored = static_cast<std::uint64_t>((*row)[0].asInt()) * kSectorSize;
    const ChainTip t = tip();
    return Json{{"publicKey", h->keyText()},
                {"knownSince", formatInternetDate(h->knownSince)},
                {"lastAnnouncement", formatInternetDate(h->knownSince)},
                {"v2Settings",
                 {{"protocolVersion", {1, 0, 0}},
                  {"release", "hostd v2.0.0"},
                  {"walletAddress", std::string(76, '0')},
                  {"acceptingContracts", h->acceptingContracts},
                  {"maxCollateral", hastingsText(kSiacoin * 1000)},
                  {"maxContractDuration", h->maxContractDuration},
                  {"remainingStorage", h->totalStorage - std::min(h->totalStorage, stored)},
                  {"totalStorage", h->totalStorage},
                  {"prices",
                   {{"contractPrice", hastingsText(h->contractPrice)},
                    {"collateral", hastingsText(h->collateral)},
                    {"storagePrice", hastingsText(h->storagePrice)},
                    {"ingressPrice", hastingsText(h->ingressPrice)},
                    {"egressPrice", hastingsText(h->egressPrice)},
                    {"freeSectorPrice", hastingsText(h->freeSectorPrice)},
                    {"tipHeight", t.height},
                    {"validUntil", formatInternetDate(nowSeconds() + std::chrono::minutes(30))},
                    {"signature", std::string(128, '0')}}},
                  {"validity", 1800000}}},
                {"interactions",
                 {{"totalScans", 1},
                  {"lastScan", formatInternetDate(h->knownSince)},
                  {"lastScanSuccess", true},
                  {"lostSectors", 0},
                  {"secondToLastScanSuccess", true},
                  {"uptime", 0},
                  {"downtime", 0},
                  {"successfulInteractions", 1},
                  {"failedInteractions", 0}}},
                {"scanned", true},
                {"blocked", false},
                {"checks", hostChecks(*h, gougingSettings())},
                {"storedData", stored},
                {"v2SiamuxAddresses", {h->netAddress}}};
}

} // namespace tess::localdaemon
