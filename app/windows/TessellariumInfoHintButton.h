#pragma once

#include <QPushButton>

namespace tess {

// The small round "i" of a hint: a ring with the letter drawn in its centre at a size taken from the
// ring, so that no desktop's font or style metrics push the letter against the ring or cut it. The
// ring and the letter take the button's text colour; the focus shows as a ring in the highlight colour.
class TessellariumInfoHintButton final : public QPushButton {
public:
    explicit TessellariumInfoHintButton(QWidget* parent = nullptr);
    // Where the letter is drawn, in the button's coordinates.
    QRectF letterRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tess
