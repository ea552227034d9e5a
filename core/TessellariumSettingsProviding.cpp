/*
 * Forwards each settings call unchanged to one shared `UserDefaults` object, so code written
 * against the settings interface can run on plain user defaults. It adds no lock, cache, fallback
 * or error record of its own; how a stored value converts and whether a change is kept is up to
 * `UserDefaults`.
 */
#include "core/TessellariumSettingsProviding.h"

#include "platform/UserDefaults.h"

namespace tess {

// `defaults` must not be null, because the methods below dereference it without a check. Ownership
// is shared, so the object lives at least as long as this provider.
TessellariumUserDefaultsSettingsProvider::TessellariumUserDefaultsSettingsProvider(
    std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults))
{
}

std::optional<plist::Value> TessellariumUserDefaultsSettingsProvider::object(const std::string& key)
{
    return defaults_->object(key);
}
std::optional<std::string> TessellariumUserDefaultsSettingsProvider::string(const std::string& key)
{
    return defaults_->string(key);
}
std::optional<std::vector<std::string>>
TessellariumUserDefaultsSettingsProvider::stringArray(const std::string& key)
{
    return defaults_->stringArray(key);
}
std::optional<plist::Data> TessellariumUserDefaultsSettingsProvider::data(const std::string& key)
{
    return defaults_->data(key);
}
bool TessellariumUserDefaultsSettingsProvider::boolean(const std::string& key)
{
    return defaults_->boolean(key);
}
std::int64_t TessellariumUserDefaultsSettingsProvider::integer(const std::string& key)
{
    return defaults_->integer(key);
}
double TessellariumUserDefaultsSettingsProvider::doubleValue(const std::string& key)
{
    return defaults_->doubleValue(key);
}
void TessellariumUserDefaultsSettingsProvider::setValue(const std::optional<plist::Value>& value,
                                                        const std::string& key)
{
    defaults_->setObject(value, key);
}
void TessellariumUserDefaultsSettingsProvider::removeValue(const std::string& key)
{
    defaults_->remove(key);
}
bool TessellariumUserDefaultsSettingsProvider::synchronize()
{
    return defaults_->synchronize();
}

} // namespace tess
