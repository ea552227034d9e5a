/*
 * Builds the Mac access checklist as plain data from one snapshot of the live state, and formats
 * two of its lines in a given language. Each row starts from the same defaults, then takes its
 * icon, detail and optional button from the state's readiness tests. Rows hold text keys with
 * their English, whereas the two line builders at the end return finished strings. Nothing is
 * stored between calls, so a changed state needs a new checklist.
 */
#include "app/presentation/TessellariumMacAccessChecklistPresentation.h"

#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLocalizedFormats.h"

#include <QString>

namespace tess {

namespace {

TessellariumLocalizableText macAccessText(const char* key, const char* english)
{
    return {std::string(key), std::string(english)};
}

// The other fields keep their defaults: required, a notReady icon and no action. A branch that
// sets no icon therefore shows the row as not ready.
TessellariumMacAccessRow macAccessRow(std::string identifier, TessellariumLocalizableText title)
{
    TessellariumMacAccessRow row;
    row.identifier = std::move(identifier);
    row.title = std::move(title);
    return row;
}

TessellariumMacAccessIcon iconFor(bool ready)
{
    return ready ? TessellariumMacAccessIcon::ready : TessellariumMacAccessIcon::notReady;
}

} // namespace

bool macAccessNeedsReopen(const TessellariumInstallLabLiveState& state)
{
    // True for the same states that reach the Finder row's "Reopen app" branch, so the two
    // conditions must change together.
    return allExtensionsReady(state) && !fileManagerIntegrationReady(state);
}

TessellariumMacAccessChecklist macAccessChecklist(const TessellariumInstallLabLiveState& state)
{
    TessellariumMacAccessChecklist list;

    auto app = macAccessRow("installed-app",
                            macAccessText("consumer.setup.mac-access.installed-app.title", "Installed app"));
    // The icon asks for both; the detail and the button follow the running copy alone.
    app.icon = iconFor(state.runningFromCanonicalApp && state.appInstalled);
    // With runningFromCanonicalApp true and appInstalled false, the row reads "Running from
    // Applications" and has no button, yet keeps the notReady icon.
    if (state.runningFromCanonicalApp) {
        app.detail =
            macAccessText("consumer.setup.mac-access.installed-app.ready", "Running from Applications");
    } else {
        app.detail = macAccessText("consumer.setup.mac-access.installed-app.needs-action",
                                   "Move Tessellarium to Applications");
        app.action = TessellariumMacAccessAction::showInstalledApp;
        app.actionTitle = macAccessText("consumer.setup.mac-access.installed-app.action", "Show app");
        app.actionHelp = macAccessText("consumer.setup.mac-access.installed-app.action-help",
                                       "Show the installed Tessellarium app in Applications.");
    }
    // The order of the push_back calls is the order of the rows, which are added in every state;
    // only their contents vary.
    list.rows.push_back(std::move(app));

    auto login =
        macAccessRow("login", macAccessText("consumer.setup.mac-access.login.title", "Open at login"));
    login.icon = iconFor(state.launchAtLoginEnabled);
    // The button exists only while the login item is off, so a ready row has an empty action and
    // empty button texts.
    if (state.launchAtLoginEnabled) {
        login.detail = macAccessText("consumer.setup.mac-access.login.ready", "Enabled");
    } else {
        login.detail = macAccessText("consumer.setup.mac-access.login.needs-action", "Needs approval");
        login.action = TessellariumMacAccessAction::enableLoginItem;
        login.actionTitle = macAccessText("consumer.setup.mac-access.login.action", "Enable");
        login.actionHelp =
            macAccessText("consumer.setup.mac-access.login.action-help",
                          "Enable automatic startup; macOS settings open only if approval is needed.");
    }
    list.rows.push_back(std::move(login));

    auto access =
        macAccessRow("full-disk-access",
                     macAccessText("consumer.setup.mac-access.full-disk-access.title", "Full Disk Access"));
    // Missing access gets its own icon, optionalMissing, so the row doesn't look like an unmet
    // requirement.
    access.isOptional = true;
    if (state.fullDiskAccessGranted) {
        access.icon = TessellariumMacAccessIcon::ready;
        access.detail = macAccessText("consumer.setup.mac-access.full-disk-access.ready", "Granted");
    } else {
        access.icon = TessellariumMacAccessIcon::optionalMissing;
        access.detail = macAccessText("consumer.setup.mac-access.full-disk-access.optional",
                                      "Recommended for all folders");
        access.action = TessellariumMacAccessAction::openReadAccessSettings;
        access.actionTitle =
            macAccessText("consumer.setup.mac-access.full-disk-access.action", "Open settings");
        access.actionHelp =
            macAccessText("consumer.setup.mac-access.full-disk-access.action-help",
                          "Recommended for protected Mac folders; enable it in Privacy & Security.");
    }
    list.rows.push_back(std::move(access));

    auto finder =
        macAccessRow("finder", macAccessText("consumer.setup.mac-access.finder.title", "Finder integration"));
    // The order of the tests matters. Full readiness is asked first, so the second branch means
    // that the extensions are ready but the integration as a whole is not. The last branch covers
    // extensions that are still missing.
    if (fileManagerIntegrationReady(state)) {
        finder.icon = TessellariumMacAccessIcon::ready;
        finder.detail =
            macAccessText("consumer.setup.mac-access.finder.ready", "All extensions and actions ready");
    } else if (allExtensionsReady(state)) {
        finder.detail =
            macAccessText("consumer.setup.mac-access.finder.needs-refresh", "macOS needs an app refresh");
        // Same action as in the setup branch below; only the texts tell the person whether to
        // expect a reopen or a setup.
        finder.action = TessellariumMacAccessAction::setUpOrReopenFileManagerIntegration;
        finder.actionTitle = macAccessText("consumer.setup.mac-access.finder.reopen-action", "Reopen app");
        finder.actionHelp =
            macAccessText("consumer.setup.mac-access.finder.reopen-help",
                          "Reopen Tessellarium so macOS refreshes its enabled Finder features.");
    } else {
        finder.detail = macAccessText("consumer.setup.mac-access.finder.needs-setup",
                                      "Tessellarium can prepare its extensions");
        finder.action = TessellariumMacAccessAction::setUpOrReopenFileManagerIntegration;
        finder.actionTitle = macAccessText("consumer.setup.mac-access.finder.setup-action", "Set up");
        finder.actionHelp =
            macAccessText("consumer.setup.mac-access.finder.setup-help",
                          "Register Finder features automatically; settings open only if approval remains.");
    }
    list.rows.push_back(std::move(finder));

    auto data = macAccessRow("local-data",
                             macAccessText("consumer.setup.mac-access.local-data.title", "Local app data"));
    // This row offers no button in either state; its icon and detail come from the same test and
    // so agree.
    data.icon = iconFor(localDataReady(state));
    data.detail =
        localDataReady(state)
            ? macAccessText("consumer.setup.mac-access.local-data.ready", "Prepared and writable")
            : macAccessText("consumer.setup.mac-access.local-data.needs-action", "Needs preparation");
    list.rows.push_back(std::move(data));

    // The count comes from the state, not from the icons set above, so a change to a row's icon
    // rule doesn't change it. Four is the number of rows not marked optional; the same number is
    // written again in macAccessRequiredCountText, and both must change if a required row is
    // added.
    list.completedCount = state.completedAccessCheckCount();
    list.isComplete = list.completedCount == 4;
    // Recheck is held back while the state reports a run in progress.
    list.recheckEnabled = !state.isRunning;
    return list;
}

// For example, 3 completed items in English give "3/4 REQUIRED".
std::string macAccessRequiredCountText(int completed, TessellariumLanguage language)
{
    const auto format =
        localizedString("consumer.setup.mac-access.required-count", "%@/%@ required", language);
    const auto text =
        fillFormat(format, {formatWholeInteger(completed, language), formatWholeInteger(4, language)});
    // Upper-casing goes through QString because it works on Unicode text; changing the UTF-8 bytes
    // one by one would miss or damage accented letters. It comes after filling, so the whole line
    // is covered.
    return QString::fromStdString(text).toUpper().toStdString();
}

// Expects a title already in the target language, since only the label around it is looked up
// here. "Full Disk Access" becomes "Full Disk Access · Optional" in English.
std::string macAccessOptionalTitle(const std::string& title, TessellariumLanguage language)
{
    return fillFormat(localizedString("consumer.setup.mac-access.optional-label", "%@ · Optional", language),
                      {title});
}

} // namespace tess
