#pragma once

#include "renterd/records/RenterdJSON.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tess {

// The daemon's state as the program reads it. Amounts of money stay decimal texts of hastings.

struct RenterdBusStateResponse {
    std::string network;
    std::string version;
    std::string commit;
    bool operator==(const RenterdBusStateResponse&) const = default;
};

struct RenterdConsensusStateResponse {
    std::uint64_t blockHeight = 0;
    // The daemon's timestamp text, unparsed.
    std::optional<std::string> lastBlockTime;
    bool synced = false;
    bool operator==(const RenterdConsensusStateResponse&) const = default;
};

struct RenterdWalletStateResponse {
    std::string spendable;
    std::string confirmed;
    std::string address;
    std::uint64_t scanHeight = 0;
    bool operator==(const RenterdWalletStateResponse&) const = default;
};

struct RenterdAutopilotStateResponse {
    bool enabled = false;
    bool migrating = false;
    bool pruning = false;
    bool scanning = false;
    bool operator==(const RenterdAutopilotStateResponse&) const = default;
};

struct RenterdAutopilotConfigurationEvaluationResponse {
    std::uint64_t hosts = 0;
    std::uint64_t usable = 0;
    bool operator==(const RenterdAutopilotConfigurationEvaluationResponse&) const = default;
};

struct RenterdWorkerMemoryStatusResponse {
    std::uint64_t available = 0;
    std::uint64_t total = 0;
    bool operator==(const RenterdWorkerMemoryStatusResponse&) const = default;
};

struct RenterdWorkerMemoryResponse {
    RenterdWorkerMemoryStatusResponse download;
    RenterdWorkerMemoryStatusResponse upload;
    bool operator==(const RenterdWorkerMemoryResponse&) const = default;
};

struct RenterdWorkerAccountResponse {
    std::string id;
    std::optional<std::string> owner;
    std::optional<bool> requiresSync;
    std::optional<bool> cleanShutdown;
    // The balance in hastings as the exact plain decimal text of the daemon's JSON number (balances
    // exceed what a double holds exactly); a fraction or an exponent is written out ("1.5e3" is "1500").
    std::optional<std::string> balance;

    // Ready unless the daemon says it requires a sync.
    bool isReady() const { return requiresSync != true; }
    bool operator==(const RenterdWorkerAccountResponse&) const = default;
};

struct RenterdSQLiteBackupRequest {
    std::string database;
    std::string path;
    bool operator==(const RenterdSQLiteBackupRequest&) const = default;
};

// What the campaign seal read of the daemon before it allows a cleanup checkpoint on the capacity that
// exists. The first five fields are the evidence; the last two are what the check itself needs.
struct RenterdCampaignCheckpointCreationReadinessEvidence {
    std::int64_t consensusBlockHeight = 0;
    std::int64_t walletScanHeight = 0;
    std::int64_t goodContractCount = 0;
    std::int64_t readyWorkerAccountCount = 0;
    std::int64_t requiredShardCount = 0;
    bool autopilotEnabled = true;
    bool consensusSynced = false;
    bool operator==(const RenterdCampaignCheckpointCreationReadinessEvidence&) const = default;
};

} // namespace tess
