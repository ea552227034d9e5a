#pragma once

#include "app/diagnostics/NoirTerminalDemoConfiguration.h"

#include <QWidget>

namespace tess {

// The design demo window's root: a static dark prototype of one configuration in one layout, drawn
// from the configuration alone. It starts no work and reacts to no input.
class NoirVariantDemoWindowView final : public QWidget {
public:
    NoirVariantDemoWindowView(const NoirTerminalDemoConfiguration& configuration, NoirVariantDemoStyle style,
                              QWidget* parent = nullptr);
    NoirVariantDemoStyle style() const { return style_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const NoirTerminalDemoConfiguration& configuration_;
    NoirVariantDemoStyle style_;
};

} // namespace tess
