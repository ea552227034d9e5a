#pragma once

#include "app/windows/TessellariumControlWindowView.h"
#include "core/runtime/TaskHandle.h"

#include <QString>
#include <QWidget>

#include <atomic>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QLineEdit;
class QPlainTextEdit;
class QVBoxLayout;

namespace tess {

class Subscription;
class TessellariumWindowViewHost;

// The diagnostics window's root view: the activity log with a search field and the daemon's state,
// until the diagnostics subsystem fills it in.
class TessellariumDiagnosticsWindowView : public QWidget {
public:
    explicit TessellariumDiagnosticsWindowView(TessellariumWindowViewHost& controller,
                                               QWidget* parent = nullptr);
    ~TessellariumDiagnosticsWindowView() override;
    void refresh();

protected:
    // Escape and the platform's close-window keys (Ctrl+W) close the window, as a person expects of a
    // secondary window; the field and the log pass these keys on.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // A refresh on the next turn of the main thread, once however often it is asked for: the log and
    // the daemon's state may change on any thread and many times in a row.
    void scheduleRefresh();

    // The backup engine's engineering actions: the source folders saved and the pending snapshot
    // published at once, each offered only while the engine says it may run.
    void addBackupEngineActions(QVBoxLayout& column);
    void refreshBackupEngineActions();
    void publishPendingSnapshotNow();
    // The Recovery Lab's seed-recovery dry run with the newest archived seed: what a recovery would
    // bring back, found without installing anything.
    void runSeedRecoveryDryRun();

    // The daemon's engineering start and stop, each offered only while the daemon service allows it.
    void startDaemonManually();
    void stopDaemonManually();

    TessellariumWindowViewHost& controller_;
    QPushButton* startDaemon_;
    QPushButton* stopDaemon_;
    QLineEdit* search_;
    QPlainTextEdit* log_;
    QLabel* daemon_;
    QLabel* readouts_;
    QLabel* engineStatus_ = nullptr;
    QPushButton* saveSources_ = nullptr;
    QPushButton* publishNow_ = nullptr;
    std::optional<std::string> publicationOutcome_;
    std::vector<TaskHandle<void>> tasks_;
    QLabel* recoveryLab_ = nullptr;
    QPushButton* dryRun_ = nullptr;
    TaskHandle<void> dryRunTask_;
    // What the last dry run this window started ended with.
    QString dryRunOutcome_;
    std::atomic<bool> isRefreshScheduled_{false};
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
};

// The feedback window's root view. Sending comes with the feedback subsystem; until then the form
// says so and sends nothing.
class TessellariumCustomerMessageWindowView : public QWidget {
public:
    explicit TessellariumCustomerMessageWindowView(QWidget* parent = nullptr);
};

// The design demo window's static prototype.
class TessellariumDesignDemoView : public QWidget {
public:
    explicit TessellariumDesignDemoView(QWidget* parent = nullptr);
};

} // namespace tess
