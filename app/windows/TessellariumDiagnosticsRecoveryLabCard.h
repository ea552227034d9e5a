#pragma once

#include "app/diagnostics/TessellariumLabCardPresentation.h"
#include "app/windows/TessellariumDiagnosticsCardWindow.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "core/runtime/Published.h"

#include <exception>
#include <vector>

class QLabel;
class QPushButton;
class QShowEvent;

namespace tess {

class TessellariumRecoveryLabCardOperations;

// The diagnostics window's Recovery Lab card, the human recovery test: the lab's state as dials and
// detail rows, and seven buttons, each starting its one operation of the lab. Each time it comes on
// screen the lab looks again for its seed and saved setups.
class TessellariumDiagnosticsRecoveryLabCard final : public TessellariumDiagnosticsCard {
public:
    TessellariumDiagnosticsRecoveryLabCard(TessellariumDiagnosticsCardWindow& window,
                                           TessellariumRecoveryLabCardOperations& lab, QWidget* parent);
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
    TessellariumRecoveryLabCardOperations& lab_;
    TessellariumDiagnosticsDialGrid dials_;
    std::vector<TessellariumDiagnosticsDetailRow*> detailRows_;
    QWidget* progress_ = nullptr;
    QLabel* progressText_ = nullptr;
    std::vector<QPushButton*> actions_;
};

} // namespace tess
