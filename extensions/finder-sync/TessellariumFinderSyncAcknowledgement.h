#pragma once

#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// What the badge extension registered and applied, for which launch of it and in which language:
// finder-sync-presentation-acknowledgement.json in the shared Zira folder, replaced whole by every
// record. Nothing in the system reads it back; it is the trace a person or a support check looks at.
namespace tess {

enum class TessellariumWarpSharedFinderSyncAcknowledgementReason {
    initialRegistration,
    languageChange,
    badgeUpdate
};

std::string_view rawValue(TessellariumWarpSharedFinderSyncAcknowledgementReason reason);

struct TessellariumWarpSharedFinderSyncPresentationAcknowledgement {
    std::int64_t schemaVersion = 1;
    std::string acknowledgementIdentifier;
    std::chrono::system_clock::time_point acknowledgedAt;
    TessellariumWarpSharedFinderSyncAcknowledgementReason reason =
        TessellariumWarpSharedFinderSyncAcknowledgementReason::initialRegistration;
    std::int64_t processIdentifier = 0;
    std::string processLaunchIdentifier;
    std::string selectedLanguageIdentifier;
    std::string resolvedLanguageIdentifier;
    std::optional<std::string> badgeUpdateRequestIdentifier;
    std::optional<std::chrono::system_clock::time_point> badgeUpdateCreatedAt;
    std::map<std::string, std::string> badgeIdentifiersByPath;
    std::vector<std::string> clearedPaths;
    std::map<std::string, std::string> registeredBadgeLabelSHA256ByState;
    std::map<std::string, std::string> registeredBadgeAccessibilityDescriptionSHA256ByState;
    std::map<std::string, std::string> presentationCopySHA256ByKey;
    bool operator==(const TessellariumWarpSharedFinderSyncPresentationAcknowledgement&) const = default;
};

// Compact JSON, the keys in the record's order, whole-second UTC dates; the two optional keys left out
// when absent.
std::string encodeFinderSyncPresentationAcknowledgement(
    const TessellariumWarpSharedFinderSyncPresentationAcknowledgement& record);
// Every key required but the two optional ones; throws std::invalid_argument otherwise.
TessellariumWarpSharedFinderSyncPresentationAcknowledgement
decodeFinderSyncPresentationAcknowledgement(std::string_view json);

// Replaces the file in the Zira folder atomically, creating the folder; every failure is swallowed.
void writeFinderSyncPresentationAcknowledgement(
    const TessellariumWarpSharedFinderSyncPresentationAcknowledgement& record,
    const std::filesystem::path& warpRoot);

} // namespace tess
