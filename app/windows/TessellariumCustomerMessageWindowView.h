#pragma once

#include "app/diagnostics/TessellariumCustomerMessageForm.h"
#include "core/runtime/Published.h"

#include <QWidget>

#include <memory>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace tess {

class TessellariumLanguageStore;
class TessellariumWindowViewHost;

// The feedback and bug-report window: the kind, an optional reply address, the description and Send.
// Feedback carries the text and the address; a bug report also the sanitised 48-hour diagnostics. It
// sends through the account service the program is set up with, and says so when there is none.
class TessellariumCustomerMessageWindowView : public QWidget {
public:
    TessellariumCustomerMessageWindowView(TessellariumCustomerMessageFormNeeds needs,
                                          TessellariumLanguageStore* languageStore,
                                          QWidget* parent = nullptr);
    // Over the program's daemon service and activity log.
    explicit TessellariumCustomerMessageWindowView(TessellariumWindowViewHost& host,
                                                   QWidget* parent = nullptr);
    ~TessellariumCustomerMessageWindowView() override;

    const TessellariumCustomerMessageForm& form() const { return form_; }
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    static constexpr int kWidth = 470;
    static constexpr int kLeastHeight = 520;

    TessellariumLanguage language() const;
    // As high as the rows need at the window's width, and never less than the least height; on a screen
    // lower than that, as high as the screen and the rows scroll.
    void fitHeightToRows();
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    TessellariumCustomerMessageForm form_;
    TessellariumLanguageStore* languageStore_;
    QLabel* eyebrow_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* summary_ = nullptr;
    QPushButton* feedbackKind_ = nullptr;
    QPushButton* bugKind_ = nullptr;
    QLabel* emailTitle_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLabel* emailDetail_ = nullptr;
    QLabel* fieldTitle_ = nullptr;
    QPlainTextEdit* description_ = nullptr;
    QLabel* fieldNote_ = nullptr;
    QCheckBox* diagnosticsIncluded_ = nullptr;
    QLabel* thumbsUp_ = nullptr;
    QLabel* privacy_ = nullptr;
    QLabel* noService_ = nullptr;
    QLabel* result_ = nullptr;
    QPushButton* send_ = nullptr;
    Subscription languageSubscription_;
};

} // namespace tess
