#pragma once

#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "app/windows/TessellariumWindowViewHost.h"
#include "core/TessellariumLanguage.h"

#include <QRect>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QWidget;

namespace tess {

class ScheduledWake;
struct TessellariumAppServices;
struct TessellariumConsumerWindowLayout;
struct TessellariumTrayStatusRenderSnapshot;

// What the status item and the windows ask of the application: its services, the tray's presentation
// and the actions of the status item's menu, besides what the views ask. The application controller is
// the one host; the windows reach it only through this.
class TessellariumAppWindowsHost : public TessellariumWindowViewHost {
public:
    virtual std::string
    trayTooltip(const TessellariumConsumerActivityPresentation& activity,
                const std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation>& layers) const = 0;
    virtual void handleShowMainWindow() = 0;
    virtual void handleCheckForUpdates() = 0;
    virtual void handleShowBugReportWindow() = 0;
    virtual void handleQuitApp() = 0;
    virtual void checkFinderHandoffFolder() = 0;
    virtual void refreshRuntimeServices() = 0;
    virtual void log(const std::string& source, const std::string& kind, const std::string& message) const = 0;
};

// The status item and the application's windows: each kept by a strong retainer and looked up through
// a weak slot, the tray's last drawn presentation, and the appearance refresh. Owned by the application
// controller, whose window operations forward here. Main thread only.
// What the update-check box says: the sentence in the stored language, whether it is a failure, whether
// the check still runs (the box then offers to cancel it rather than an OK) and the newer version's
// release-notes page when there is one.
struct TessellariumUpdateCheckBoxContent {
    std::string text;
    bool isFailure = false;
    bool isChecking = false;
    std::optional<std::string> releaseNotesLink;
    bool operator==(const TessellariumUpdateCheckBoxContent&) const = default;
};

class TessellariumAppWindows {
public:
    static constexpr const char* kControlWindowIdentifier = "tessellarium-control-window";
    static constexpr const char* kDiagnosticsWindowIdentifier = "tessellarium-diagnostics-window";
    static constexpr const char* kBugReportWindowIdentifier = "tessellarium-bug-report-window";
    static constexpr const char* kRestoreBrowserWindowIdentifier = "tessellarium-backup-browser-window";
    static constexpr const char* kDesignDemoWindowIdentifier = "design-demo-noir-signal";

    // Whether the window is the bug report window: its identifier, never its title; a window without an
    // identifier is not.
    static bool isBugReportWindow(const QWidget* window);

    explicit TessellariumAppWindows(TessellariumAppWindowsHost& host);
    ~TessellariumAppWindows();
    TessellariumAppWindows(const TessellariumAppWindows&) = delete;
    TessellariumAppWindows& operator=(const TessellariumAppWindows&) = delete;

    // ---- Tray ----
    void installStatusItem();
    const std::optional<std::string>& systemTrayNotice() const { return systemTrayNotice_; }
    void refreshTrayStatusItem();
    void handleStatusItemClick(bool rightButtonOrControl);
    void toggleConsumerWindowsFromTray();
    // The one update-check box, shown (or brought forward) with this content. `dismissed` runs once the
    // person closes it, by any of its buttons or its window's close.
    void showUpdateCheckResult(const TessellariumUpdateCheckBoxContent& content,
                               std::function<void()> dismissed);
    QWidget* updateCheckResultWindow() const;
    int trayRedrawCount() const { return trayRedrawCount_; }
    // Texts the status item has translated since it was installed.
    int trayTranslationCount() const { return trayTranslationCount_; }
    const std::optional<std::string>& lastTrayTooltip() const { return lastTrayTooltip_; }
    // The next refresh draws the status item again even when its presentation did not change.
    void forgetTrayPresentation();

    // ---- Windows ----
    void presentMainWindow();
    void showRestoreBrowserWindow();
    void closeRestoreBrowserWindow();
    void showDiagnosticsWindow();
    void showBugReportWindow();
    void showDesignDemoWindow();
    TessellariumConsumerWindowLayout consumerWindowFrame() const;
    void layoutConsumerWindow(bool expanded);
    void fitConsumerWindowToContent(int contentHeight);
    QWidget* controlWindow() const;
    QWidget* diagnosticsWindow() const;
    QWidget* bugReportWindow() const;
    QWidget* designDemoWindow() const;
    bool hasExplicitConsumerWindowPresentationRequest() const { return hasExplicitConsumerWindowPresentationRequest_; }
    void setApplicationHiddenBySystem(bool hidden) { isApplicationHiddenBySystem_ = hidden; }
    void orderOutAllWindows();

    // ---- Appearance ----
    void scheduleAppearanceRefresh();
    void performAppearanceRefresh();
    bool isDarkAppearance() const;

private:
    struct Ui;
    void drawStatusItem(bool checksChange);
    // Where the geometry is given, in place of a window made in another language.
    void makeDiagnosticsWindow(std::optional<QRect> geometry);

    TessellariumAppWindowsHost& host_;
    // Callbacks of Qt objects and timers hold this weakly.
    std::shared_ptr<TessellariumAppWindows*> self_;
    std::set<std::string> trayHiddenConsumerWindowIdentifiers_;
    bool hasExplicitConsumerWindowPresentationRequest_ = false;
    // The height the compact window's content asked for; 0 for the layout's own.
    int compactContentHeight_ = 0;
    std::optional<std::string> systemTrayNotice_;
    std::set<std::string> designDemoWindowsRequestedForDisplay_;
    std::optional<TessellariumTrayStatusPresentation> lastTrayStatusPresentation_;
    std::optional<TessellariumConsumerActivityPresentation> lastConsumerActivityPresentation_;
    std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation> lastTrayIconLayers_;
    std::optional<std::string> lastTrayTooltip_;
    // What the drawn texts and layers were made from.
    struct TrayDrawnSource {
        TessellariumTrayStatusPresentation presentation;
        TessellariumConsumerActivityPresentation activity;
        std::vector<TessellariumTrayStatusPresentation::IconLayerPresentation> layers;
        TessellariumLanguage selection;
        TessellariumLocaleEnvironment environment;
        std::vector<std::shared_ptr<const void>> tables;
        bool operator==(const TrayDrawnSource&) const = default;
    };
    std::optional<TrayDrawnSource> lastTrayDrawnSource_;
    std::unique_ptr<ScheduledWake> pendingAppearanceRefreshWorkItem_;
    bool isApplicationHiddenBySystem_ = false;
    int trayRedrawCount_ = 0;
    int trayTranslationCount_ = 0;
    std::unique_ptr<Ui> ui_;
};

} // namespace tess
