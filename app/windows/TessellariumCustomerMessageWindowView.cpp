#include "app/windows/TessellariumCustomerMessageWindowView.h"

#include "app/presentation/TessellariumOperationTexts.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumAppServices.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "app/windows/TessellariumScreenWorkArea.h"
#include "app/windows/TessellariumWindowViewHost.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumConsumerMainCopy.h"
#include "core/TessellariumLanguageStore.h"
#include "renterd/RenterdService.h"
#include "renterd/account/RenterdAccountStatus.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace tess {

namespace {

QString customerMessageQt(const std::string& text)
{
    return QString::fromStdString(text);
}

void customerMessageTint(QLabel& label, const QColor& color)
{
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, color);
    label.setPalette(palette);
}

TessellariumCustomerMessageFormNeeds programNeeds(TessellariumWindowViewHost& host)
{
    RenterdService* renterd = host.services().renterd;
    TessellariumCustomerMessageFormNeeds needs;
    needs.submitFeedback = [renterd](std::string email, std::string message) {
        return renterd->accountStatus().submitFeedback(std::move(email), std::move(message));
    };
    needs.submitBugReport = [renterd](std::string email, std::string description, std::string diagnostics) {
        return renterd->accountStatus().submitBugReport(std::move(email), std::move(description),
                                                        std::move(diagnostics));
    };
    needs.exportRecentDiagnostics = [] { return TessellariumActivityLogStore::shared().exportRecentText(); };
    needs.log = host.services().log;
    if (!needs.log)
        needs.log = [](const std::string& source, const std::string& kind, const std::string& message) {
            TessellariumActivityLogStore::shared().append(source,
                                                          kind == "error"
                                                              ? TessellariumActivityLogEntryKind::error
                                                              : TessellariumActivityLogEntryKind::action,
                                                          message);
        };
    needs.hasAccountService = [renterd] {
        // Only an https address (or a service on 127.0.0.1) counts; a malformed one is no service.
        try {
            return accountServiceBaseAddress(renterd->userDefaults).has_value();
        } catch (...) {
            return false;
        }
    };
    return needs;
}

} // namespace

TessellariumCustomerMessageWindowView::TessellariumCustomerMessageWindowView(TessellariumWindowViewHost& host,
                                                                             QWidget* parent)
    : TessellariumCustomerMessageWindowView(programNeeds(host), host.services().language, parent)
{
}

TessellariumCustomerMessageWindowView::TessellariumCustomerMessageWindowView(
    TessellariumCustomerMessageFormNeeds needs, TessellariumLanguageStore* languageStore, QWidget* parent)
    : QWidget(parent), form_(std::move(needs)), languageStore_(languageStore)
{
    // 470 wide and at least 520 high; higher where its texts need it (the notice that no account
    // service is set up, or a result line): a fixed 520 squeezed the rows into each other, the field's
    // note over the text box's foot.
    // On a screen lower than that the rows scroll inside it.
    setFixedSize(kWidth, kLeastHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("FeedbackScrollArea");
    // A stop of Tab only while the rows scroll, then named as what it holds and ringed while its keys
    // scroll them; otherwise Tab went to a nameless view that showed nothing of holding the keyboard.
    scroll_->setAccessibleName("Feedback form");
    takesTabOnlyWhileItScrolls(scroll_);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_ = new QWidget(scroll_);
    scroll_->setWidget(content_);
    outer->addWidget(scroll_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(14);

    auto* header = new QWidget(this);
    header->setFixedHeight(84);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(5);
    eyebrow_ = makeDiagnosticsText(header, 9, QFont::ExtraBold);
    heading_ = makeDiagnosticsText(header, 24, QFont::Bold);
    heading_->setAccessibleName("Heading");
    summary_ = makeDiagnosticsText(header, 12.5, QFont::Medium);
    summary_->setWordWrap(false);
    auto* version = makeDiagnosticsText(header, 9.5, QFont::Medium);
    QFont versionFont("monospace");
    versionFont.setPixelSize(10);
    version->setFont(versionFont);
    version->setText("Version " + customerMessageQt(appVersionAndBuild().first));
    for (auto* label : {eyebrow_, heading_, summary_, version})
        headerColumn->addWidget(label);
    headerColumn->addStretch(1);
    column->addWidget(header);

    auto* picker = new QHBoxLayout;
    picker->setSpacing(0);
    auto* group = new QButtonGroup(this);
    feedbackKind_ = new QPushButton(this);
    bugKind_ = new QPushButton(this);
    for (auto* segment : {feedbackKind_, bugKind_}) {
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        group->addButton(segment);
        picker->addWidget(segment, 1);
    }
    feedbackKind_->setChecked(true);
    column->addLayout(picker);

    auto* emailColumn = new QVBoxLayout;
    emailColumn->setSpacing(6);
    emailTitle_ = makeDiagnosticsText(this, 8, QFont::ExtraBold);
    email_ = new QLineEdit(this);
    emailDetail_ = makeDiagnosticsText(this, 10.5);
    emailColumn->addWidget(emailTitle_);
    emailColumn->addWidget(email_);
    emailColumn->addWidget(emailDetail_);
    column->addLayout(emailColumn);

    auto* descriptionColumn = new QVBoxLayout;
    descriptionColumn->setSpacing(6);
    fieldTitle_ = makeDiagnosticsText(this, 8, QFont::ExtraBold);
    description_ = new QPlainTextEdit(this);
    description_->setFixedHeight(126);
    description_->setTabChangesFocus(true);
    fieldNote_ = makeDiagnosticsText(this, 10.5);
    descriptionColumn->addWidget(fieldTitle_);
    descriptionColumn->addWidget(description_);
    descriptionColumn->addWidget(fieldNote_);
    column->addLayout(descriptionColumn);

    auto* privacyRow = new QHBoxLayout;
    privacyRow->setSpacing(8);
    diagnosticsIncluded_ = new QCheckBox(this);
    // A bug report always carries its diagnostics: the box is ticked and cannot be unticked.
    diagnosticsIncluded_->setChecked(true);
    diagnosticsIncluded_->setEnabled(false);
    thumbsUp_ = makeDiagnosticsText(this, 12, QFont::DemiBold);
    thumbsUp_->setText(QString::fromUtf8("\u2714"));
    thumbsUp_->setFixedWidth(14);
    customerMessageTint(*thumbsUp_, diagnosticsGreen());
    privacy_ = makeDiagnosticsText(this, 10.5, QFont::Medium);
    privacy_->setAccessibleName("Privacy");
    privacyRow->addWidget(diagnosticsIncluded_, 0, Qt::AlignTop);
    privacyRow->addWidget(thumbsUp_, 0, Qt::AlignTop);
    privacyRow->addWidget(privacy_, 1);
    column->addLayout(privacyRow);

    noService_ = makeDiagnosticsText(this, 11, QFont::DemiBold);
    noService_->setAccessibleName("Account service");
    column->addWidget(noService_);
    result_ = makeDiagnosticsText(this, 11.5, QFont::DemiBold);
    result_->setAccessibleName("Result");
    column->addWidget(result_);
    column->addStretch(1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    send_ = makeDiagnosticsButton(QString(), true, this);
    send_->setDefault(true);
    bottom->addWidget(send_);
    column->addLayout(bottom);

    for (auto* widget :
         std::initializer_list<QWidget*>{this, eyebrow_, summary_, emailDetail_, fieldNote_, privacy_})
        if (auto* label = dynamic_cast<QLabel*>(widget))
            customerMessageTint(*label, secondaryColor(isDarkPalette(this), 0.92));

    connect(feedbackKind_, &QPushButton::clicked, this, [this] {
        form_.setKind(TessellariumCustomerMessageKind::feedback);
        refresh();
    });
    connect(bugKind_, &QPushButton::clicked, this, [this] {
        form_.setKind(TessellariumCustomerMessageKind::bug);
        refresh();
    });
    connect(email_, &QLineEdit::textChanged, this,
            [this](const QString& text) { form_.setReplyEmail(text.toStdString()); });
    connect(description_, &QPlainTextEdit::textChanged, this, [this] {
        form_.setDescription(description_->toPlainText().toStdString());
        refresh();
    });
    connect(send_, &QPushButton::clicked, this, [this] { form_.send(); });
    form_.setChangeHandler([this] { refresh(); });
    if (languageStore_)
        languageSubscription_ = languageStore_->selection().subscribe([this](const auto&) { refresh(); });
    refresh();
}

TessellariumCustomerMessageWindowView::~TessellariumCustomerMessageWindowView()
{
    form_.setChangeHandler({});
    languageSubscription_.cancel();
}

TessellariumLanguage TessellariumCustomerMessageWindowView::language() const
{
    return languageStore_ ? languageStore_->selection().get()
                          : TessellariumLanguage(TessellariumLanguage::systemDefault);
}

void TessellariumCustomerMessageWindowView::refresh()
{
    const auto kind = form_.kind();
    const bool bug = kind == TessellariumCustomerMessageKind::bug;
    const auto p = TessellariumCustomerMessagePresentation::make(kind, language());
    if (isWindow() && objectName() == "tessellarium-bug-report-window" &&
        windowTitle() != customerMessageQt(p.windowTitle))
        setWindowTitle(customerMessageQt(p.windowTitle));
    eyebrow_->setText(customerMessageQt(p.eyebrow).toUpper());
    heading_->setText(customerMessageQt(p.heading));
    summary_->setText(customerMessageQt(p.summary));
    feedbackKind_->setText(customerMessageQt(
        TessellariumCustomerMessagePresentation::make(TessellariumCustomerMessageKind::feedback, language())
            .kindTitle));
    bugKind_->setText(customerMessageQt(
        TessellariumCustomerMessagePresentation::make(TessellariumCustomerMessageKind::bug, language())
            .kindTitle));
    for (auto* segment : {feedbackKind_, bugKind_}) {
        segment->setAccessibleName(segment->text());
        segment->setToolTip(customerMessageQt(p.pickerHelp));
        segment->setAccessibleDescription(customerMessageQt(p.pickerLabel));
    }
    feedbackKind_->setChecked(!bug);
    bugKind_->setChecked(bug);
    emailTitle_->setText(customerMessageQt(p.emailTitle).toUpper());
    email_->setPlaceholderText(customerMessageQt(p.emailPlaceholder));
    email_->setToolTip(customerMessageQt(p.emailHelp));
    email_->setAccessibleName(customerMessageQt(p.emailTitle));
    emailDetail_->setText(customerMessageQt(p.emailDetail));
    fieldTitle_->setText(customerMessageQt(p.fieldTitle).toUpper());
    description_->setToolTip(customerMessageQt(p.fieldHelp));
    description_->setAccessibleName(customerMessageQt(p.fieldTitle));
    fieldNote_->setText(customerMessageQt(p.fieldHelp));
    diagnosticsIncluded_->setVisible(bug);
    diagnosticsIncluded_->setAccessibleName(customerMessageQt(p.privacyHelp));
    thumbsUp_->setVisible(!bug);
    privacy_->setText(customerMessageQt(p.privacyDetail));
    privacy_->setToolTip(customerMessageQt(p.privacyHelp));
    const bool hasService = form_.hasAccountService();
    noService_->setVisible(!hasService);
    noService_->setText(customerMessageQt(
        localizedString("customer-message.no-account-service",
                        "No account service is set up, so nothing can be sent.", language())));
    customerMessageTint(*noService_, diagnosticsAmber());
    const auto message = form_.resultMessage(p);
    result_->setVisible(message.has_value());
    result_->setText(customerMessageQt(message.value_or("")));
    customerMessageTint(*result_, form_.resultState() == TessellariumCustomerMessageResultState::failed
                                      ? QColor(Qt::red)
                                      : diagnosticsGreen());
    send_->setText(customerMessageQt(form_.isSending() ? p.sendingButtonTitle : p.sendButtonTitle));
    send_->setAccessibleName(send_->text());
    send_->setToolTip(customerMessageQt(p.sendButtonHelp));
    send_->setEnabled(form_.canSend());
    fitHeightToRows();
}

void TessellariumCustomerMessageWindowView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Now on its screen, whose height it keeps to.
    fitHeightToRows();
}

void TessellariumCustomerMessageWindowView::fitHeightToRows()
{
    QLayout* column = content_->layout();
    column->activate();
    const auto rowsAt = [column](int width) {
        return std::max(kLeastHeight, column->hasHeightForWidth() ? column->totalHeightForWidth(width)
                                                                  : column->totalMinimumSize().height());
    };
    // The screen's room, less the title bar the desktop puts above the window.
    const int frame =
        isWindow() && isVisible() ? std::max(0, frameGeometry().height() - geometry().height()) : 0;
    const int room = isWindow() ? usableScreenFrame(screen()).height() - frame : rowsAt(kWidth);
    const bool scrolls = rowsAt(kWidth) > room;
    // A scroll bar beside the rows widens the window by its own width, so that the rows keep theirs.
    const int width = kWidth + (scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0);
    const int rows = rowsAt(kWidth);
    content_->setMinimumHeight(rows);
    const int height = scrolls ? room : rows;
    if (width != this->width())
        setFixedWidth(width);
    if (height != this->height())
        setFixedHeight(height);
}

} // namespace tess
