/*
 * Keeps one language choice in step between a defaults suite, an observable value and other
 * processes. A selection is written to the suite first and reaches the observable value and the
 * notification only after it reads back unchanged; the notification handler works the other way,
 * from the suite to the observable value. The suite is opened anew for each read or write and is
 * not held between them, and a missing suite or value reads as systemDefault.
 */
#include "core/TessellariumLanguageStore.h"

#include "core/TessellariumConsumerMainCopy.h"
#include "platform/UserDefaults.h"

namespace tess {

const std::string& TessellariumLanguageStore::changeNotificationName()
{
    static const std::string name = "io.quorvatel.Tessellarium.selected-presentation-language-did-change.v1";
    return name;
}

TessellariumLanguageStore::SuiteOpener TessellariumLanguageStore::appGroupSuiteOpener()
{
    return []() -> std::shared_ptr<UserDefaults> {
        try {
            return UserDefaults::suite(kSuiteName);
        } catch (const std::exception&) {
            return nullptr;
        }
    };
}

TessellariumLanguageStore& TessellariumLanguageStore::shared()
{
    static TessellariumLanguageStore store(appGroupSuiteOpener(), DistributedNotificationCenter::shared());
    return store;
}

// The initialisers run in the order the header declares the members: selection_ calls openSuite_,
// so openSuite_ must stay declared before it. languageChangeObserver_ is declared last, so it is
// destroyed first, while selection_ still exists.
TessellariumLanguageStore::TessellariumLanguageStore(SuiteOpener openSuite,
                                                     DistributedNotificationCenter& center)
    : openSuite_(std::move(openSuite)), center_(center),
      selection_(readStoredSelection(openSuite_ ? openSuite_().get() : nullptr))
{
    // The observation belongs to the store and ends with it, so the handler never outlives `this`.
    languageChangeObserver_ = center_.observe(
        changeNotificationName(), [this](const DistributedNotification&) { reloadFromSharedDefaults(); });
}

TessellariumLanguage TessellariumLanguageStore::readStoredSelection()
{
    auto suite = appGroupSuiteOpener()();
    return readStoredSelection(suite.get());
}

TessellariumLanguage TessellariumLanguageStore::readStoredSelection(UserDefaults* suite)
{
    if (!suite)
        return TessellariumLanguage::systemDefault;
    auto stored = suite->string(kSelectionKey);
    if (!stored)
        return TessellariumLanguage::systemDefault;
    return TessellariumLanguage::fromRawValue(*stored).value_or(TessellariumLanguage::systemDefault);
}

bool TessellariumLanguageStore::persistSelection(TessellariumLanguage language, UserDefaults& suite)
{
    const std::string raw(language.rawValue());
    if (!suite.set(plist::Value(raw), kSelectionKey))
        return false;
    // Synchronise before the read-back, so that the comparison is made after the write has been
    // pushed out.
    suite.synchronize();
    return suite.string(kSelectionKey) == raw;
}

void TessellariumLanguageStore::select(TessellariumLanguage language)
{
    if (language == selection_.get())
        return;
    auto suite = openSuite_ ? openSuite_() : nullptr;
    if (!suite)
        return;
    if (!persistSelection(language, *suite))
        return;
    // Set before posting, so that if this store's own notification comes back,
    // reloadFromSharedDefaults finds the stored choice equal to the current one and does not
    // publish twice.
    selection_.set(language);
    center_.post(changeNotificationName());
}

void TessellariumLanguageStore::reloadFromSharedDefaults()
{
    auto suite = openSuite_ ? openSuite_() : nullptr;
    if (suite)
        suite->synchronize();
    auto stored = readStoredSelection(suite.get());
    if (stored != selection_.get())
        selection_.set(stored);
}

std::string localizedStringUsingStoredLanguage(std::string_view key, std::string_view english,
                                               std::optional<TessellariumLanguage> selection,
                                               const Bundle& bundle, const TessellariumLocaleEnvironment& env)
{
    // A given selection wins and the suite is not opened at all.
    auto language = selection ? *selection : TessellariumLanguageStore::readStoredSelection();
    return localizedString(key, english, language, bundle, env);
}

} // namespace tess
