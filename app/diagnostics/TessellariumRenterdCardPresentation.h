#pragma once

#include "app/diagnostics/TessellariumDiagnosticsFormatting.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <string>
#include <vector>

namespace tess {

// One tile of the renterd card's metric grid.
struct TessellariumDiagnosticsMetricTile {
    std::string title;
    std::string value;
    std::string caption;
    int minimumWidth = 170;
    // The seventeen storage and wallet tiles word title and caption through the table; the five
    // pruning and spend tiles show all three as they stand.
    bool isLocalized = true;
    bool operator==(const TessellariumDiagnosticsMetricTile&) const = default;
};

// The daemon's stage as the card classifies it, the first that holds.
struct TessellariumRenterdProgressStage {
    std::string title;
    std::string symbol;
    TessellariumDiagnosticsTone tone = TessellariumDiagnosticsTone::secondary;
    bool operator==(const TessellariumRenterdProgressStage&) const = default;
};

// The renterd card: four dials, the 22 tiles, the wallet address row and the progress stage row, all
// from one copy of the daemon's live state; the start and stop enablement from the service.
struct TessellariumRenterdCardPresentation {
    std::vector<TessellariumDiagnosticsDial> dials;
    std::vector<TessellariumDiagnosticsMetricTile> tiles;
    TessellariumRenterdProgressStage stage;
    std::string stageDetail;
    std::optional<std::string> stageError;
    // The address, or the waiting sentence while there is none.
    std::string walletAddressText;
    bool hasWalletAddress = false;

    static TessellariumRenterdCardPresentation make(const RenterdLiveState& state);
};

// Funds: the confirmed balance above "0", or else the spendable one; an amount that is not a decimal
// never counts.
bool renterdCardIsFunded(const RenterdLiveState& state);
// Enough good contracts: the required shard count when above 1, else one.
bool renterdCardHasSufficientContracts(const RenterdLiveState& state);
TessellariumRenterdProgressStage renterdCardProgressStage(const RenterdLiveState& state);

} // namespace tess
