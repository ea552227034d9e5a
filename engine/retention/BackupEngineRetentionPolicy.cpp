/*
 * Defines the three retention presets, turns policies into text and JSON, and holds the user's
 * selected mode. The settings store only a version and a preset name; the numbers come from the
 * preset table whenever that name is read. Reloading goes from stored bytes to a record, to a
 * preset, to the published policy, and selecting goes the other way and then reads the bytes back.
 * A failure flag is published beside the policy and is set when the stored choice cannot be
 * understood or a change cannot be confirmed.
 */
#include "engine/retention/BackupEngineRetentionPolicy.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/TessellariumSettingsStore.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace tess {

namespace {

constexpr const char* kRetentionSafety = "Retention safety";

std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high)
{
    return std::min(std::max(value, low), high);
}

// Days as the summary shows a span: a year, whole weeks, days, or rounded months.
std::string spanText(std::int64_t days)
{
    // The year test must come before the weeks, otherwise 364 days would read as 52w instead of
    // 12mo.
    if (days >= 330 && days <= 370)
        return "12mo";
    // Whole weeks count from two upward, whatever their number: 21 days read as 3w and 84 as 12w,
    // but 7 days stay 7d.
    if (days >= 14 && days % 7 == 0)
        return std::to_string(days / 7) + "w";
    if (days < 60)
        return std::to_string(days) + "d";
    // Only spans of 60 days or more that are not whole weeks get here: 90 days give 3mo, and 100
    // days round down to 3mo as well.
    const auto months = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(static_cast<double>(days) / 30.0)));
    return std::to_string(months) + "mo";
}

// `raw` is the name written to the settings, so changing it makes choices already saved under the
// old name unreadable.
struct PresetRow {
    BackupEngineRetentionPolicyPreset preset;
    const char* raw;
    BackupEngineRetentionPolicy policy;
    std::string userText;
};

const std::array<PresetRow, 3>& presetRows()
{
    // Each row must equal its own normalized form, because matching normalizes the policy it is
    // given and compares it with the row as it stands. In each policy the grace hours and the
    // newest count come first, then a lookback and a count for each window: 72, 3 means three
    // daily picks over 72 hours.
    static const std::array<PresetRow, 3> rows{{
        {BackupEngineRetentionPolicyPreset::mirror, "mirror", {0, 1, 0, 0, 0, 0, 0, 0},
         "Keep the latest backup and files deleted within the last 30 days."},
        {BackupEngineRetentionPolicyPreset::light, "light", {0, 1, 72, 3, 21, 3, 84, 2},
         "Keep 3 daily, 3 weekly, and 2 monthly restore points, including the latest backup."},
        {BackupEngineRetentionPolicyPreset::year, "year", {0, 1, 96, 4, 28, 4, 365, 4},
         "Keep 4 daily, 4 weekly, and 4 older restore points across 12 months, including the latest backup."},
    }};
    return rows;
}

const PresetRow& row(BackupEngineRetentionPolicyPreset preset)
{
    // The enumerator's value is the index, so the rows must stand in the order of the enum.
    return presetRows()[static_cast<std::size_t>(preset)];
}

// These are the JSON keys of a policy, paired by position with the pointers from fields(); a
// change to one list needs the same change in the other.
const char* const kFieldNames[] = {
    "recentSnapshotGracePeriodHours", "minimumNewestSnapshotsToKeep", "hourlyLookbackHours", "hourlyKeepCount",
    "weeklyLookbackDays",             "weeklyKeepCount",              "monthlyLookbackDays", "monthlyKeepCount",
};

// The pointers lead into `p` itself, which lets one loop both read and fill a policy; they are
// valid only as long as `p` is.
std::array<std::int64_t*, 8> fields(BackupEngineRetentionPolicy& p)
{
    return {&p.recentSnapshotGracePeriodHours, &p.minimumNewestSnapshotsToKeep, &p.hourlyLookbackHours,
            &p.hourlyKeepCount,                &p.weeklyLookbackDays,           &p.weeklyKeepCount,
            &p.monthlyLookbackDays,            &p.monthlyKeepCount};
}

} // namespace

// Brings every number into its range, so that policies with the same effect compare equal. At
// least one newest snapshot always remains, and normalizing twice changes nothing more.
BackupEngineRetentionPolicy BackupEngineRetentionPolicy::normalized() const
{
    BackupEngineRetentionPolicy n;
    n.recentSnapshotGracePeriodHours = clamp(recentSnapshotGracePeriodHours, 0, 168);
    n.minimumNewestSnapshotsToKeep = clamp(minimumNewestSnapshotsToKeep, 1, 100);
    n.hourlyKeepCount = clamp(hourlyKeepCount, 0, 72);
    // Without picks the lookback has no effect, so it becomes 0: a count of 0 with 72 hours equals
    // a count of 0 with none. With picks it is at least 1, so the window is never empty. The
    // weekly and monthly pairs follow the same rule.
    n.hourlyLookbackHours = hourlyKeepCount <= 0 ? 0 : clamp(hourlyLookbackHours, 1, 168);
    n.weeklyKeepCount = clamp(weeklyKeepCount, 0, 104);
    n.weeklyLookbackDays = weeklyKeepCount <= 0 ? 0 : clamp(weeklyLookbackDays, 1, 730);
    n.monthlyKeepCount = clamp(monthlyKeepCount, 0, 240);
    n.monthlyLookbackDays = monthlyKeepCount <= 0 ? 0 : clamp(monthlyLookbackDays, 1, 3650);
    return n;
}

std::string BackupEngineRetentionPolicy::summaryText() const
{
    const auto n = normalized();
    // The presets all have a grace period of 0, so a policy with one cannot match and goes
    // straight to the composed text.
    if (n.recentSnapshotGracePeriodHours == 0)
        if (const auto preset = matchingRetentionPreset(n))
            return presetUserText(*preset);
    std::vector<std::string> parts;
    parts.push_back("Keep latest " + std::to_string(n.minimumNewestSnapshotsToKeep));
    if (n.recentSnapshotGracePeriodHours > 0)
        parts.push_back("all from last " + std::to_string(n.recentSnapshotGracePeriodHours) + "h");
    // Hours are rounded up to whole days: 30 hours give (30 + 23) / 24 = 2, shown as 2d. A policy
    // with 2 newest, 24 grace hours and 5 daily picks over 30 hours reads "Keep latest 2; all from
    // last 24h; 5 daily across 2d."
    if (n.hourlyKeepCount > 0)
        parts.push_back(std::to_string(n.hourlyKeepCount) + " daily across " +
                        spanText(std::max<std::int64_t>(1, (n.hourlyLookbackHours + 23) / 24)));
    if (n.weeklyKeepCount > 0)
        parts.push_back(std::to_string(n.weeklyKeepCount) + " weekly across " + spanText(n.weeklyLookbackDays));
    if (n.monthlyKeepCount > 0)
        parts.push_back(std::to_string(n.monthlyKeepCount) + " monthly across " + spanText(n.monthlyLookbackDays));
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
        text += (i ? "; " : "") + parts[i];
    return text + ".";
}

std::string_view rawValue(BackupEngineRetentionPolicyPreset preset)
{
    return row(preset).raw;
}

std::optional<BackupEngineRetentionPolicyPreset> backupEngineRetentionPolicyPreset(std::string_view raw)
{
    // The name must match exactly, including case. An unknown name is no error here; reload()
    // decides what it means.
    for (const auto& r : presetRows())
        if (raw == r.raw)
            return r.preset;
    return std::nullopt;
}

const std::vector<BackupEngineRetentionPolicyPreset>& allRetentionPolicyPresets()
{
    static const std::vector<BackupEngineRetentionPolicyPreset> all{
        BackupEngineRetentionPolicyPreset::mirror, BackupEngineRetentionPolicyPreset::light,
        BackupEngineRetentionPolicyPreset::year};
    return all;
}

// The reference leads into the static table and stays valid for the life of the program, as does
// that of presetUserText.
const BackupEngineRetentionPolicy& presetPolicy(BackupEngineRetentionPolicyPreset preset)
{
    return row(preset).policy;
}

const std::string& presetUserText(BackupEngineRetentionPolicyPreset preset)
{
    return row(preset).userText;
}

std::optional<BackupEngineRetentionPolicyPreset> matchingRetentionPreset(const BackupEngineRetentionPolicy& policy)
{
    // Normalizing first lets harmless differences pass: a policy of all zeros gets a newest count
    // of 1 and so matches mirror.
    const auto n = policy.normalized();
    for (const auto preset : allRetentionPolicyPresets())
        if (presetPolicy(preset) == n)
            return preset;
    return std::nullopt;
}

std::string encodeRetentionPolicyJSON(const BackupEngineRetentionPolicy& policy)
{
    // fields() needs a policy it may write to, hence the copy.
    auto copy = policy;
    nlohmann::json object = nlohmann::json::object();
    const auto values = fields(copy);
    for (std::size_t i = 0; i < values.size(); ++i)
        object[kFieldNames[i]] = *values[i];
    // The library sorts object keys by name, so the text does not follow the order of the fields;
    // readers must look the values up by key.
    return object.dump();
}

BackupEngineRetentionPolicy decodeRetentionPolicyJSON(const std::string& text)
{
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // object either, so both cases end in the same error.
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object())
        throw std::runtime_error("The retention policy is not a JSON object.");
    BackupEngineRetentionPolicy policy;
    const auto values = fields(policy);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto found = object.find(kFieldNames[i]);
        // All eight fields must be present as integers: a missing one or a value such as 3.0
        // throws, while unknown extra keys are ignored. The numbers are taken as they are, without
        // clamping.
        if (found == object.end() || !found->is_number_integer())
            throw std::runtime_error(std::string("The retention policy has no integer ") + kFieldNames[i] + ".");
        *values[i] = found->get<std::int64_t>();
    }
    return policy;
}

std::map<std::string, std::int64_t> recoveryBackupLevel(const BackupEngineRetentionPolicy& policy)
{
    std::map<std::string, std::int64_t> level;
    // Going through the JSON form keeps the names of the level identical to the encoder's, which
    // recoveryRetentionPolicy relies on when it reads them back.
    const auto object = nlohmann::json::parse(encodeRetentionPolicyJSON(policy));
    for (const auto& [name, value] : object.items())
        level[name] = value.get<std::int64_t>();
    return level;
}

BackupEngineRetentionPolicy recoveryRetentionPolicy(const std::map<std::string, std::int64_t>& level)
{
    // Bundles made before the level was carried hold none: the default preset stands for it.
    if (level.empty())
        return presetPolicy(BackupEngineRetentionPolicyPreset::mirror);
    // A level that is not empty must hold all eight names, since the decoder throws on a missing
    // one instead of filling in a default.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, value] : level)
        object[name] = value;
    return decodeRetentionPolicyJSON(object.dump());
}


// Only a policy that amounts to a preset can be stored. As just the name is saved, changing a
// preset's numbers also changes what existing saved choices mean.
std::vector<std::uint8_t> BackupEnginePersistedRetentionPolicy::validated(const BackupEngineRetentionPolicy& policy)
{
    const auto preset = matchingRetentionPreset(policy);
    if (!preset)
        throw BackupEngineError::stageFailed(kRetentionSafety, "The selected retention mode is not supported.");
    // The members in declaration order, compact, as the settings have always held them.
    const std::string text = "{\"version\":1,\"preset\":\"" + std::string(rawValue(*preset)) + "\"}";
    return {text.begin(), text.end()};
}

std::optional<BackupEnginePersistedRetentionPolicy>
BackupEnginePersistedRetentionPolicy::decode(const std::vector<std::uint8_t>& bytes)
{
    // Checks the form only: an object with an integer version and a string preset. Whether the
    // version is supported and the name known is left to reload(), so a record returned here may
    // still be rejected.
    const auto object = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!object.is_object())
        return std::nullopt;
    const auto version = object.find("version");
    const auto preset = object.find("preset");
    if (version == object.end() || !version->is_number_integer() || preset == object.end() || !preset->is_string())
        return std::nullopt;
    return BackupEnginePersistedRetentionPolicy{version->get<std::int64_t>(), preset->get<std::string>()};
}

BackupEngineRetentionPolicyStore& BackupEngineRetentionPolicyStore::shared()
{
    // Built on first use, and the constructor reloads at once, so the first caller already sees
    // the saved choice.
    static BackupEngineRetentionPolicyStore store(
        TessellariumSettingsStore::shared(), TessellariumOwnerMutationFreezeGate::shared(),
        [](bool isError, const std::string& message) {
            TessellariumActivityLogStore::shared().append(
                kLogSource, isError ? TessellariumActivityLogEntryKind::error : TessellariumActivityLogEntryKind::action,
                message);
        });
    return store;
}

BackupEngineRetentionPolicyStore::BackupEngineRetentionPolicyStore(TessellariumSettingsProviding& settings,
                                                                   TessellariumOwnerMutationFreezeGate& freezeGate,
                                                                   Log log)
    : policy(presetPolicy(BackupEngineRetentionPolicyPreset::mirror)), hasPersistedPolicyReadFailure(false),
      settings_(settings), freezeGate_(freezeGate), log_(std::move(log))
{
    reload();
}

void BackupEngineRetentionPolicyStore::reload()
{
    using P = BackupEngineRetentionPolicyPreset;
    // No stored value means the user never chose or has reset, which is not a failure: mirror
    // applies.
    auto chosen = P::mirror;
    bool failed = false;
    if (const auto bytes = settings_.data(BackupEnginePersistedRetentionPolicy::kSettingsKey)) {
        const auto record = BackupEnginePersistedRetentionPolicy::decode(*bytes);
        // Version and name must both be known. A record with version 2 and preset light is treated
        // like unreadable bytes: year is published, the preset that reaches furthest back, and the
        // failure flag is set.
        const auto preset = record && record->version == 1 ? backupEngineRetentionPolicyPreset(record->preset)
                                                            : std::nullopt;
        chosen = preset.value_or(P::year);
        failed = !preset;
    }
    policy.set(presetPolicy(chosen));
    hasPersistedPolicyReadFailure.set(failed);
}

void BackupEngineRetentionPolicyStore::select(const BackupEngineRetentionPolicy& requested)
{
    // While the freeze gate is active the request is dropped without a message, and neither the
    // policy nor the settings change.
    if (freezeGate_.isActive())
        return;
    // A policy that matches no preset is not refused but replaced by year.
    const auto preset = matchingRetentionPreset(requested).value_or(BackupEngineRetentionPolicyPreset::year);
    // Published before it is saved, so the new mode is in effect for this run even if saving
    // fails; the flag set below tells the two cases apart.
    policy.set(presetPolicy(preset));
    bool saved = false;
    try {
        const auto bytes = BackupEnginePersistedRetentionPolicy::validated(presetPolicy(preset));
        settings_.setValue(plist::Value(plist::Data(bytes)), BackupEnginePersistedRetentionPolicy::kSettingsKey);
        // A write that returns without an error is not taken as proof: the stored bytes must read
        // back exactly as written. An exception from any step counts as not saved as well.
        saved = settings_.data(BackupEnginePersistedRetentionPolicy::kSettingsKey) == bytes;
    } catch (...) {
        saved = false;
    }
    // A confirmed save also clears a failure left by an earlier reload or selection.
    hasPersistedPolicyReadFailure.set(!saved);
    if (!saved)
        log_(true, "The selected retention mode could not be saved safely. Tessellarium will preserve every restore "
                   "point until it is saved successfully.");
    log_(false, "Updated backup retention policy: " + presetPolicy(preset).summaryText());
}

void BackupEngineRetentionPolicyStore::resetToDefault()
{
    if (freezeGate_.isActive())
        return;
    // The default is stored as the absence of a value, which reload() reads as mirror.
    settings_.removeValue(BackupEnginePersistedRetentionPolicy::kSettingsKey);
    policy.set(presetPolicy(BackupEngineRetentionPolicyPreset::mirror));
    // If the old value is still there, the next reload would bring the former mode back, so the
    // reset counts as failed although mirror is already published.
    const bool stillThere = settings_.data(BackupEnginePersistedRetentionPolicy::kSettingsKey).has_value();
    hasPersistedPolicyReadFailure.set(stillThere);
    if (stillThere)
        log_(true, "The retention reset did not persist safely. Tessellarium will preserve every restore point "
                   "until a retention mode is saved successfully.");
    log_(false, "Reset backup retention policy to default: " +
                    presetPolicy(BackupEngineRetentionPolicyPreset::mirror).summaryText());
}

std::optional<BackupEngineRetentionPolicyPreset> BackupEngineRetentionPolicyStore::selectedPreset() const
{
    // Compares without normalizing, which suffices because reload, select and reset publish only
    // policies taken from the preset table.
    for (const auto preset : allRetentionPolicyPresets())
        if (presetPolicy(preset) == policy.get())
            return preset;
    return std::nullopt;
}

} // namespace tess
