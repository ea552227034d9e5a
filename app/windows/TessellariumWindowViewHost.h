#pragma once

#include "app/presentation/TessellariumTrayStatusPresentation.h"

#include <optional>
#include <string>

namespace tess {

class RestoreBrowserSearchStore;
class RestoreBrowserSourceSectionStore;
class TessellariumRestoreBrowserBackupSide;
struct TessellariumAppServices;
struct TessellariumTrayStatusRenderSnapshot;

// What the window views ask of the application: its services, the presentations they show beside the
// tray's, and the windows and actions their controls open. The application controller is the one host
// of the program; a view reaches nothing else of it.
class TessellariumWindowViewHost {
public:
    virtual ~TessellariumWindowViewHost() = default;
    virtual const TessellariumAppServices& services() const = 0;
    virtual TessellariumTrayStatusRenderSnapshot makeTrayStatusRenderSnapshot() const = 0;
    virtual TessellariumConsumerActivityPresentation
    makeConsumerActivityPresentation(const std::optional<TessellariumTrayStatusPresentation>& tray) const = 0;
    // What the program says when the desktop has no tray host; none while it has one.
    virtual const std::optional<std::string>& systemTrayNotice() const = 0;
    // The backup engine's browser, restore and snapshot deletion; none without an engine.
    virtual TessellariumRestoreBrowserBackupSide* restoreBrowserBackupSide() = 0;
    // The restore browser's search (its query and index) and which of its sidebar sections are open:
    // the host keeps them while it lives, so a browser opened again finds them as the last one left them.
    virtual RestoreBrowserSearchStore& restoreBrowserSearch() = 0;
    virtual RestoreBrowserSourceSectionStore& restoreBrowserSections() = 0;
    virtual void startRenterdForNewAccount() = 0;
    virtual void relaunchToRefreshFinderFeatures() = 0;
    virtual void showRestoreBrowserWindow() = 0;
    virtual void closeRestoreBrowserWindow() = 0;
    virtual void showDiagnosticsWindow() = 0;
    virtual void showDesignDemoWindow() = 0;
    virtual void layoutConsumerWindow(bool expanded) = 0;
    // The compact window's content asks for the height it needs shown whole (0: the layout's own); the
    // window takes it where the screen has the room.
    virtual void fitConsumerWindowToContent(int contentHeight) = 0;
};

} // namespace tess
