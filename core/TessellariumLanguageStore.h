#pragma once

#include "core/Bundle.h"
#include "core/TessellariumLanguage.h"
#include "core/runtime/Published.h"
#include "platform/base/Paths.h"
#include "platform/notifications/DistributedNotificationCenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

class UserDefaults;

// The person's choice of presentation language, shared by every process of the system through the
// app-group defaults; a distributed notification tells the other processes to read it again. Lives
// on the main thread.
class TessellariumLanguageStore {
public:
    static constexpr const char* kSuiteName = paths::kAppGroupIdentifier;
    static constexpr const char* kSelectionKey = "TessellariumSelectedLanguage.v1";

    // "io.quorvatel.Tessellarium.selected-presentation-language-did-change.v1", made once per process.
    static const std::string& changeNotificationName();

    // Opens the app-group suite; none when it cannot be opened.
    using SuiteOpener = std::function<std::shared_ptr<UserDefaults>()>;
    static SuiteOpener appGroupSuiteOpener();

    // The process-wide store, made on first use and kept until the process ends.
    static TessellariumLanguageStore& shared();

    // A store over the given suite and notification centre (the shared store uses the app-group suite
    // and the session-wide centre).
    TessellariumLanguageStore(SuiteOpener openSuite, DistributedNotificationCenter& center);
    TessellariumLanguageStore(const TessellariumLanguageStore&) = delete;
    TessellariumLanguageStore& operator=(const TessellariumLanguageStore&) = delete;

    // The current choice, for reading and subscribing. Only select() and a reload after the change
    // notification set it.
    Published<TessellariumLanguage>& selection() { return selection_; }
    const Published<TessellariumLanguage>& selection() const { return selection_; }

    // Makes `language` the choice of every process: written, read back, published, announced.
    // Nothing changes when it is already the choice, the suite cannot be opened or the write does not
    // read back unchanged.
    void select(TessellariumLanguage language);

    // Runs when the change notification arrives: reads the stored choice after synchronising.
    void reloadFromSharedDefaults();

    // The stored choice in the app-group suite; systemDefault for no value, an unknown value or a
    // suite that cannot be opened.
    static TessellariumLanguage readStoredSelection();
    static TessellariumLanguage readStoredSelection(UserDefaults* suite);

    // Writes the raw value, synchronises and reads it back; true only if it reads back unchanged.
    static bool persistSelection(TessellariumLanguage language, UserDefaults& suite);

private:
    SuiteOpener openSuite_;
    DistributedNotificationCenter& center_;
    Published<TessellariumLanguage> selection_;
    NotificationObservation languageChangeObserver_;
};

// As localizedString; without a selection it first reads the stored choice. For places that hold no
// store, such as the tray menu and the file-manager services.
std::string localizedStringUsingStoredLanguage(
    std::string_view key, std::string_view english, std::optional<TessellariumLanguage> selection,
    const Bundle& bundle = Bundle::main(),
    const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());

} // namespace tess
