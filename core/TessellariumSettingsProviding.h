#pragma once

#include "platform/Plist.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class UserDefaults;

// How every component reads and writes its settings, so that it can be given the settings store or
// plain user defaults. None of the operations throw: a change that did not stick shows only through
// the provider's own error record and `synchronize` returning false.
class TessellariumSettingsProviding {
public:
    virtual ~TessellariumSettingsProviding() = default;

    virtual std::optional<plist::Value> object(const std::string& key) = 0;
    virtual std::optional<std::string> string(const std::string& key) = 0;
    virtual std::optional<std::vector<std::string>> stringArray(const std::string& key) = 0;
    virtual std::optional<plist::Data> data(const std::string& key) = 0;
    // Numbers and Booleans convert; anything else (text included) or nothing gives false, 0 and 0.
    virtual bool boolean(const std::string& key) = 0;
    virtual std::int64_t integer(const std::string& key) = 0;
    virtual double doubleValue(const std::string& key) = 0;
    // None removes the key.
    virtual void setValue(const std::optional<plist::Value>& value, const std::string& key) = 0;
    virtual void removeValue(const std::string& key) = 0;
    virtual bool synchronize() = 0;
};

// Plain user defaults behind the settings interface.
class TessellariumUserDefaultsSettingsProvider final : public TessellariumSettingsProviding {
public:
    explicit TessellariumUserDefaultsSettingsProvider(std::shared_ptr<UserDefaults> defaults);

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

private:
    std::shared_ptr<UserDefaults> defaults_;
};

} // namespace tess
