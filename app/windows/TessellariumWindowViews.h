#pragma once

#include "app/windows/TessellariumControlWindowView.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QPushButton;
class QLineEdit;
class QPlainTextEdit;

namespace tess {

class Subscription;
class TessellariumAppController;

// The diagnostics window's root view: the activity log with a search field and the daemon's state,
// until the diagnostics subsystem fills it in.
class TessellariumDiagnosticsWindowView : public QWidget {
public:
    explicit TessellariumDiagnosticsWindowView(TessellariumAppController& controller,
                                               QWidget* parent = nullptr);
    void refresh();

private:
    TessellariumAppController& controller_;
    QLineEdit* search_;
    QPlainTextEdit* log_;
    QLabel* daemon_;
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
