#pragma once

#include "core/runtime/Published.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

class TessellariumSettingsProviding;
class TessellariumOwnerMutationFreezeGate;

// Which backup snapshots stay on the network. The three offered choices are presets; every consumer
// normalises before it plans, so a stored or restored policy can never ask for an impossible window.
struct BackupEngineRetentionPolicy {
    std::int64_t recentSnapshotGracePeriodHours = 0;
    std::int64_t minimumNewestSnapshotsToKeep = 1;
    std::int64_t hourlyLookbackHours = 0;
    std::int64_t hourlyKeepCount = 0;
    std::int64_t weeklyLookbackDays = 0;
    std::int64_t weeklyKeepCount = 0;
    std::int64_t monthlyLookbackDays = 0;
    std::int64_t monthlyKeepCount = 0;
    bool operator==(const BackupEngineRetentionPolicy&) const = default;

    BackupEngineRetentionPolicy normalized() const;
    std::string summaryText() const;
};

enum class BackupEngineRetentionPolicyPreset { mirror, light, year };

std::string_view rawValue(BackupEngineRetentionPolicyPreset preset);
std::optional<BackupEngineRetentionPolicyPreset> backupEngineRetentionPolicyPreset(std::string_view raw);
// In the order a policy is matched against them.
const std::vector<BackupEngineRetentionPolicyPreset>& allRetentionPolicyPresets();
const BackupEngineRetentionPolicy& presetPolicy(BackupEngineRetentionPolicyPreset preset);
const std::string& presetUserText(BackupEngineRetentionPolicyPreset preset);
// The first preset equal to the normalised policy.
std::optional<BackupEngineRetentionPolicyPreset> matchingRetentionPreset(const BackupEngineRetentionPolicy& policy);

// The coded form the recovery checkpoint's owner settings carry: the eight fields by name.
std::string encodeRetentionPolicyJSON(const BackupEngineRetentionPolicy& policy);
BackupEngineRetentionPolicy decodeRetentionPolicyJSON(const std::string& text);

// The level a recovery bundle carries: the policy's fields by name; and back, where a level that is
// empty (bundles made before the level was carried) stands for the default preset. Throws for a level
// that does not decode.
std::map<std::string, std::int64_t> recoveryBackupLevel(const BackupEngineRetentionPolicy& policy);
BackupEngineRetentionPolicy recoveryRetentionPolicy(const std::map<std::string, std::int64_t>& level);

// What the settings hold: {"version": 1, "preset": raw value}.
struct BackupEnginePersistedRetentionPolicy {
    static constexpr const char* kSettingsKey = "TessellariumBackupRetentionPolicy";
    std::int64_t version = 1;
    std::string preset;
    bool operator==(const BackupEnginePersistedRetentionPolicy&) const = default;

    // The stored bytes of a policy equal to a preset; throws "Retention safety" otherwise.
    static std::vector<std::uint8_t> validated(const BackupEngineRetentionPolicy& policy);
    // Strict: both fields of their exact types; none when the bytes are anything else.
    static std::optional<BackupEnginePersistedRetentionPolicy> decode(const std::vector<std::uint8_t>& bytes);
};

// The user's retention choice, published. It errs towards keeping data: a choice that cannot be read,
// saved or removed exactly raises `hasPersistedPolicyReadFailure`, which stops retention from deleting.
class BackupEngineRetentionPolicyStore {
public:
    static constexpr const char* kLogSource = "Retention";
    // Appends one activity line (source "Retention"); kind error when the flag is set.
    using Log = std::function<void(bool isError, const std::string& message)>;

    static BackupEngineRetentionPolicyStore& shared();

    BackupEngineRetentionPolicyStore(TessellariumSettingsProviding& settings,
                                     TessellariumOwnerMutationFreezeGate& freezeGate, Log log);

    Published<BackupEngineRetentionPolicy> policy;
    Published<bool> hasPersistedPolicyReadFailure;

    void reload();
    // The settings the choice is kept in.
    TessellariumSettingsProviding& settings() const { return settings_; }
    void select(const BackupEngineRetentionPolicy& requested);
    void resetToDefault();
    std::optional<BackupEngineRetentionPolicyPreset> selectedPreset() const;

private:
    TessellariumSettingsProviding& settings_;
    TessellariumOwnerMutationFreezeGate& freezeGate_;
    Log log_;
};

} // namespace tess
