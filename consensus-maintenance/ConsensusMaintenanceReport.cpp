/*
 * Writes the maintenance report as JSON text, with a fixed set of keys first and the index-check
 * keys after them when they hold something.
 */
#include "consensus-maintenance/ConsensusMaintenanceReport.h"

#include <nlohmann/json.hpp>

namespace tess {

std::string encodeConsensusMaintenanceReport(const ConsensusMaintenanceReport& r)
{
    // The ordered type keeps keys as inserted, so the assignments below set the output order;
    // plain nlohmann::json would sort them by name.
    nlohmann::ordered_json j;
    j["mode"] = r.mode;
    j["dbPath"] = r.dbPath;
    j["retainedBlocks"] = r.retainedBlocks;
    j["tipHeight"] = r.tipHeight;
    j["pruneBelowHeight"] = r.pruneBelowHeight;
    j["sizeBeforeBytes"] = r.sizeBeforeBytes;
    j["sizeAfterPruneBytes"] = r.sizeAfterPruneBytes;
    j["sizeAfterBytes"] = r.sizeAfterBytes;
    j["reclaimedBytes"] = r.reclaimedBytes;
    j["durationSeconds"] = r.durationSeconds;
    j["didPrune"] = r.didPrune;
    j["didCompact"] = r.didCompact;
    j["didReplace"] = r.didReplace;
    j["didCheck"] = r.didCheck;
    j["checkDescription"] = r.checkDescription;
    // From here on a default value leaves its key out, so a reader must take a missing key as 0,
    // empty or false.
    if (r.requestedIndexHeight != 0) {
        j["requestedIndexHeight"] = r.requestedIndexHeight;
    }
    if (!r.requestedIndexID.empty()) {
        j["requestedIndexID"] = r.requestedIndexID;
    }
    if (!r.actualIndexID.empty()) {
        j["actualIndexID"] = r.actualIndexID;
    }
    if (r.indexPresent) {
        j["indexPresent"] = true;
    }
    if (r.blockPresent) {
        j["blockPresent"] = true;
    }
    // A path that is not UTF-8 is written with replacement characters rather than failing the run.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace tess
