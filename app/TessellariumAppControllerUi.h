#pragma once

#include "app/TessellariumAppController.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QUuid>
#include <QWidget>

#include <map>
#include <memory>
#include <string>

namespace tess {

// The controller's Qt objects: the status item and the windows, each kept by a strong retainer and
// looked up through a weak slot.
struct TessellariumAppController::Ui {
    std::unique_ptr<QSystemTrayIcon> statusItem;
    QPointer<QWidget> mainWindow;
    std::unique_ptr<QWidget> mainWindowRetainer;
    QPointer<QWidget> diagnosticsWindow;
    std::unique_ptr<QWidget> diagnosticsWindowRetainer;
    QPointer<QWidget> bugReportWindow;
    std::unique_ptr<QWidget> bugReportWindowRetainer;
    std::unique_ptr<QWidget> updateCheckResultWindow;
    std::map<std::string, std::unique_ptr<QWidget>> designDemoWindows;
    std::map<std::string, QUuid> consumerWindowAnimationTokens;
    std::unique_ptr<QObject> appearanceWatcher;
};

} // namespace tess
