#pragma once

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumSettingsProviding.h"
#include "platform/Plist.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

class UserDefaults;

// The program's authoritative settings: one owner-only binary property list, "Settings.plist", in
// the program's Application Support folder. Every change replaces the whole file through the
// authoritative file layer (compared with the file last read, written atomically with mode 0600 and
// read back exactly). Values still found under the same keys in the legacy user defaults are read as
// a fallback and moved into the file. While a Fresh Installation owner freeze is in force, changes
// are refused.
//
// Any thread may use the store. `lock()` is recursive; every operation takes it, and callers that need
// several steps to be atomic hold it across them.
class TessellariumSettingsStore final : public TessellariumSettingsProviding {
public:
    using Bytes = std::vector<std::uint8_t>;
    using Action = std::function<void()>;

    static constexpr const char* kSettingsFileName = "Settings.plist";
    static constexpr const char* kUnreadableMessage =
        "Settings.plist is unreadable or unsafe and was preserved unchanged.";
    static constexpr const char* kPermissionsMessage =
        "Settings.plist is readable, but its owner-only permissions could not be applied.";
    static constexpr const char* kFrozenMessage =
        "Settings cannot change while a Fresh Installation transaction or an "
        "uninspectable retained authority preserves owner state.";

    // The shared instance: the standard user defaults as legacy home, the default location, and the
    // legacy values moved in at creation unless a freeze marker is present.
    static TessellariumSettingsStore& shared();

    // The 28 keys the settings file owns, in their documented order.
    static const std::vector<std::string>& authoritativeSettingsKeyList();
    static const std::set<std::string>& authoritativeSettingsKeys();

    // On Linux the user's Application Support directory is the data root; the program's folder
    // "Tessellarium" lies in it.
    static std::filesystem::path applicationSupportDirectory();
    static std::filesystem::path defaultSettingsURL();

    // Any property-list format whose top level is a dictionary that may be written as a binary
    // property list. Throws `plist::PlistError`.
    static plist::Dictionary decodeSettingsDictionary(const Bytes& bytes);

    // The gate is consulted only for a store at the default location.
    TessellariumSettingsStore(std::shared_ptr<UserDefaults> legacyUserDefaults,
                              std::optional<std::filesystem::path> settingsURL = std::nullopt);
    TessellariumSettingsStore(std::shared_ptr<UserDefaults> legacyUserDefaults,
                              std::optional<std::filesystem::path> settingsURL,
                              TessellariumOwnerMutationFreezeGate& freezeGate);
    TessellariumSettingsStore(const TessellariumSettingsStore&) = delete;
    TessellariumSettingsStore& operator=(const TessellariumSettingsStore&) = delete;

    std::recursive_mutex& lock() const { return lock_; }
    const std::filesystem::path& settingsURL() const { return settingsURL_; }
    std::optional<std::string> latestPersistenceErrorDescription() const;

    // The settings interface; none of these throw.
    std::optional<plist::Value> object(const std::string& key) override;
    std::optional<std::string> string(const std::string& key) override;
    std::optional<std::vector<std::string>> stringArray(const std::string& key) override;
    std::optional<plist::Data> data(const std::string& key) override;
    bool boolean(const std::string& key) override;
    std::int64_t integer(const std::string& key) override;
    double doubleValue(const std::string& key) override;
    void setValue(const std::optional<plist::Value>& value, const std::string& key) override;
    void removeValue(const std::string& key) override;
    bool synchronize() override;

    // The steps the restore surfaces, seed recovery and the Recovery Lab compose under the lock.
    std::optional<plist::Dictionary> loadedValues();
    void persistValues(const plist::Dictionary& values);
    plist::Dictionary writeSettingsFile(const Bytes& bytes, const plist::Dictionary& expectedCurrentValues,
                                        const Action& beforeCommit);
    // Throws; records the failure's description as the latest error.
    void applyAndPersist(const plist::Dictionary& values, const std::set<std::string>& removals,
                         bool repairUnreadable, const Action& beforeCommit);
    bool migrateLegacyValues(const std::set<std::string>& keys);
    std::optional<plist::Value> legacyValue(const std::string& key);
    bool isWritable();
    TessellariumFreezeMarkerState freezeMarkerState() const;
    void reload();
    void clearAll(const std::set<std::string>& keys);

    // Restore surfaces: each refuses a set of keys that is not exactly the expected one.
    void applySetupHandoffSurface(const plist::Dictionary& values, const std::set<std::string>& removals);
    void applySetupCompletionSurface(const plist::Dictionary& values, const std::set<std::string>& removals);
    void applyValues(const plist::Dictionary& values);
    // The caller holds the lock.
    void restoreAppConfigurationSettings(const plist::Dictionary& values);
    void restoreFreshInstallationSetting(
        const plist::Value& value, const std::string& key,
        const TessellariumFreshInstallationOwnerMutationAuthorization& authorization);

private:
    void recordError(std::string description);
    void applySurface(const plist::Dictionary& values, const std::set<std::string>& removals,
                      const std::set<std::string>& keysToSet, const std::set<std::string>& keysToRemove,
                      const char* stageTitle);
    bool markerIsAbsent() const { return freezeMarkerState() == TessellariumFreezeMarkerState::absent; }
    bool freezeGateIsActive() const;
    bool isAtDefaultLocation() const;

    std::shared_ptr<UserDefaults> legacyUserDefaults_;
    mutable std::recursive_mutex lock_;
    std::filesystem::path settingsURL_;
    TessellariumOwnerMutationFreezeGate* freezeGate_ = nullptr; // process-lifetime gate, not owned
    std::optional<plist::Dictionary> cachedValues_;
    std::optional<std::string> latestPersistenceErrorDescription_;
};

} // namespace tess
