#pragma once

#include "app/diagnostics/TessellariumLabCardPresentation.h"
#include "app/windows/TessellariumDiagnosticsCardWindow.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "core/runtime/Published.h"
#include "recovery-lab/TessellariumRecoveryLabActions.h"

#include <exception>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QShowEvent;
class QUrl;

namespace tess {


// The diagnostics window's Recovery Lab card, the human recovery test: the lab's state as dials and
// detail rows, and seven buttons, each starting its one action of the lab. Each time it comes on screen
// the lab looks again for its seed and saved setups. "Show Recovery Archives" hands the archives folder
// to `openUrl` (the desktop's opener when empty).
class TessellariumDiagnosticsRecoveryLabCard final : public TessellariumDiagnosticsCard {
public:
    TessellariumDiagnosticsRecoveryLabCard(TessellariumDiagnosticsCardWindow& window,
                                           TessellariumRecoveryLabActions lab,
                                           std::function<void(const QUrl&)> openUrl, QWidget* parent);
    ~TessellariumDiagnosticsRecoveryLabCard() override;

    // Draws the lab's state as it is now; the window calls it on each change the lab publishes.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    using Action = TessellariumRecoveryLabCardPresentation::Action;

    void run(Action action);
    template <class Work> void runTask(Action action, Work work);
    void fail(Action action, const std::exception_ptr& error) const;

    TessellariumDiagnosticsCardWindow& window_;
    TessellariumRecoveryLabActions lab_;
    std::function<void(const QUrl&)> openUrl_;
    TessellariumDiagnosticsDialGrid dials_;
    std::vector<TessellariumDiagnosticsDetailRow*> detailRows_;
    QWidget* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    std::vector<QPushButton*> actions_;
};

} // namespace tess
