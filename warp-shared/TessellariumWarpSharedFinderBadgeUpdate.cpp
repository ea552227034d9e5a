#include "warp-shared/TessellariumWarpSharedFinderBadgeUpdate.h"

#include "core/TessellariumPathHelpers.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/InternetDate.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "warp-shared/TessellariumWarpSharedLocations.h"

#include <nlohmann/json.hpp>

#include <set>

namespace tess {

namespace {

struct BadgeStateRow {
    TessellariumWarpSharedFinderBadgeState state;
    std::string_view rawValue;
    std::string_view tagName;
};

constexpr BadgeStateRow kBadgeStateRows[] = {
    {TessellariumWarpSharedFinderBadgeState::warpedRoot, "warpedRoot", "Tessellarium"},
    {TessellariumWarpSharedFinderBadgeState::remoteOnly, "remoteOnly", "Tessellarium Remote"},
    {TessellariumWarpSharedFinderBadgeState::cached, "cached", "Tessellarium Cached"},
    {TessellariumWarpSharedFinderBadgeState::opening, "opening", "Tessellarium Opening"},
    {TessellariumWarpSharedFinderBadgeState::issue, "issue", "Tessellarium Issue"},
};

const BadgeStateRow& badgeStateRow(TessellariumWarpSharedFinderBadgeState state)
{
    for (const auto& row : kBadgeStateRows)
        if (row.state == state)
            return row;
    return kBadgeStateRows[0];
}

[[noreturn]] void refuseBadgeUpdate(const std::string& why)
{
    throw std::invalid_argument("The Finder badge update " + why);
}

std::string badgePath(const std::string& path)
{
    return resolveStandardizedFileURL(path).string();
}

} // namespace

std::string_view rawValue(TessellariumWarpSharedFinderBadgeState state)
{
    return badgeStateRow(state).rawValue;
}

std::optional<TessellariumWarpSharedFinderBadgeState>
warpSharedFinderBadgeStateFromRawValue(std::string_view text)
{
    for (const auto& row : kBadgeStateRows)
        if (row.rawValue == text)
            return row.state;
    return std::nullopt;
}

const std::vector<TessellariumWarpSharedFinderBadgeState>& allWarpSharedFinderBadgeStates()
{
    static const std::vector<TessellariumWarpSharedFinderBadgeState> states = [] {
        std::vector<TessellariumWarpSharedFinderBadgeState> all;
        for (const auto& row : kBadgeStateRows)
            all.push_back(row.state);
        return all;
    }();
    return states;
}

std::string_view finderTagName(TessellariumWarpSharedFinderBadgeState state)
{
    return badgeStateRow(state).tagName;
}

std::optional<TessellariumWarpSharedFinderBadgeState> finderBadgeStateForTagName(std::string_view tagName)
{
    for (const auto& row : kBadgeStateRows)
        if (row.tagName == tagName)
            return row.state;
    return std::nullopt;
}

std::string encodeFinderBadgeUpdate(const TessellariumWarpSharedFinderBadgeUpdate& update)
{
    nlohmann::json states = nlohmann::json::object();
    for (const auto& [path, state] : update.badgeStatesByPath)
        states[path] = std::string(rawValue(state));
    nlohmann::json object{{"badgeStatesByPath", std::move(states)},
                          {"clearPaths", update.clearPaths},
                          {"createdAt", formatInternetDate(update.createdAt)}};
    if (update.requestIdentifier)
        object["requestIdentifier"] = *update.requestIdentifier;
    return object.dump();
}

TessellariumWarpSharedFinderBadgeUpdate decodeFinderBadgeUpdate(std::string_view json)
{
    const auto object = nlohmann::json::parse(json, nullptr, false);
    if (!object.is_object())
        refuseBadgeUpdate("is not a JSON object.");
    TessellariumWarpSharedFinderBadgeUpdate update;
    if (const auto found = object.find("requestIdentifier"); found != object.end() && !found->is_null()) {
        if (!found->is_string())
            refuseBadgeUpdate("has a request identifier that is not text.");
        update.requestIdentifier = found->get<std::string>();
    }
    const auto createdAt = object.find("createdAt");
    const auto date = createdAt != object.end() && createdAt->is_string()
                          ? parseInternetDate(createdAt->get<std::string>())
                          : std::nullopt;
    if (!date)
        refuseBadgeUpdate("has no valid creation date.");
    update.createdAt = *date;
    const auto states = object.find("badgeStatesByPath");
    if (states == object.end() || !states->is_object())
        refuseBadgeUpdate("has no badge states.");
    for (const auto& [path, value] : states->items()) {
        const auto state = value.is_string()
                               ? warpSharedFinderBadgeStateFromRawValue(value.get<std::string>())
                               : std::nullopt;
        if (!state)
            refuseBadgeUpdate("names an unknown badge.");
        update.badgeStatesByPath.emplace(path, *state);
    }
    const auto clear = object.find("clearPaths");
    if (clear == object.end() || !clear->is_array())
        refuseBadgeUpdate("has no cleared paths.");
    for (const auto& path : *clear) {
        if (!path.is_string())
            refuseBadgeUpdate("has a cleared path that is not text.");
        update.clearPaths.push_back(path.get<std::string>());
    }
    return update;
}

std::optional<TessellariumWarpSharedFinderBadgeUpdate>
writeFinderBadgeUpdate(const std::map<std::string, TessellariumWarpSharedFinderBadgeState>& badgeStatesByPath,
                       const std::vector<std::string>& clearPaths,
                       const std::optional<std::string>& requestIdentifier)
{
    try {
        return writeFinderBadgeUpdate(badgeStatesByPath, clearPaths, requestIdentifier, sharedWarpRootURL(),
                                      DistributedNotificationCenter::shared());
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<TessellariumWarpSharedFinderBadgeUpdate>
writeFinderBadgeUpdate(const std::map<std::string, TessellariumWarpSharedFinderBadgeState>& badgeStatesByPath,
                       const std::vector<std::string>& clearPaths,
                       const std::optional<std::string>& requestIdentifier,
                       const std::filesystem::path& warpRoot, DistributedNotificationCenter& notifications,
                       const TessellariumWarpSharedLockWaiting& waiting)
{
    TessellariumWarpSharedFinderBadgeUpdate update;
    try {
        const auto file = sharedWarpItemURL(sharedWarpNames::finderBadgeUpdate, warpRoot);
        auto lock = acquireFinderBadgeUpdateLock(std::chrono::seconds(5), warpRoot, waiting);

        std::map<std::string, TessellariumWarpSharedFinderBadgeState> states;
        std::set<std::string> cleared;
        try {
            auto pending = decodeFinderBadgeUpdate(readWholeFile(file));
            states = std::move(pending.badgeStatesByPath);
            cleared.insert(pending.clearPaths.begin(), pending.clearPaths.end());
        } catch (...) {
            // Missing, unreadable or undecodable: this write starts afresh and replaces it.
        }
        for (const auto& path : clearPaths) {
            const auto standardized = badgePath(path);
            states.erase(standardized);
            cleared.insert(standardized);
        }
        for (const auto& [path, state] : badgeStatesByPath) {
            const auto standardized = badgePath(path);
            states[standardized] = state;
            cleared.erase(standardized);
        }
        update.requestIdentifier = requestIdentifier;
        update.createdAt = std::chrono::floor<std::chrono::seconds>(now());
        update.badgeStatesByPath = std::move(states);
        update.clearPaths.assign(cleared.begin(), cleared.end());
        const auto encoded = encodeFinderBadgeUpdate(update);

        std::error_code ignored;
        std::filesystem::create_directories(warpRoot, ignored);
        writeFileAtomically(file, encoded);
        lock.release();
    } catch (...) {
        return std::nullopt;
    }
    notifications.post(kFinderBadgeUpdateNotificationName);
    return update;
}

} // namespace tess
