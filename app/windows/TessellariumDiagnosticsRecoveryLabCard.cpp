/*
 * Shows the recovery lab's published state and turns each button press into one of the lab's
 * actions. The constructor builds the widgets once; refresh() then rewrites their texts,
 * visibility and enabled flags from a new presentation of the state. A press goes to run(), which
 * either starts a coroutine that the window keeps or does the work on the spot, and an exception
 * on either path ends in fail(), which logs it. The button list, the presentation's action list
 * and the Action enum share one order, so an index means the same action in all three.
 */
#include "app/windows/TessellariumDiagnosticsRecoveryLabCard.h"

#include "core/runtime/TaskHandle.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QUrl>
#include <QVBoxLayout>

#include <stdexcept>

namespace tess {

namespace {

// A window composed without the lab's action (a test of the shell alone) starts nothing.
constexpr const char* kNotAvailable = "This Recovery Lab action is not available.";

} // namespace

// The actions are moved into lab_, so the body reads lab_ and not the emptied parameter. The
// window is kept by reference and has to outlive the card.
TessellariumDiagnosticsRecoveryLabCard::TessellariumDiagnosticsRecoveryLabCard(
    TessellariumDiagnosticsCardWindow& window, TessellariumRecoveryLabActions lab,
    std::function<void(const QUrl&)> openUrl, QWidget* parent)
    : TessellariumDiagnosticsCard(
          "Recovery Lab",
          "Diagnostics-only tools for preparing recovery data, archiving local "
          "seed/metadata safely, starting fresh, and testing seed recovery. This never "
          "deletes the archived seed or remote objects.",
          18, parent),
      window_(window), lab_(std::move(lab)), openUrl_(std::move(openUrl)), dials_(this, 98, 6)
{
    auto* live =
        addSection("Live View",
                   "Shows whether active seed files exist, whether consensus was kept, and where the "
                   "latest local archive lives.",
                   14, window.text("Live View"));
    live->addWidget(dials_.widget());
    auto* panel = new TessellariumDiagnosticsSurface(TessellariumDiagnosticsSurface::Kind::panel, this);
    auto* details = new QVBoxLayout(panel);
    details->setContentsMargins(12, 12, 12, 12);
    details->setSpacing(8);
    // The largest number of rows is created up front, so that refresh() can show, hide and refill
    // rows without creating or deleting widgets.
    for (std::size_t i = 0; i < TessellariumRecoveryLabCardPresentation::kMostDetailRows; ++i) {
        auto* row = new TessellariumDiagnosticsDetailRow(panel);
        detailRows_.push_back(row);
        details->addWidget(row);
    }
    live->addWidget(panel);

    auto* controls = addSection("Human Recovery Test Controls",
                                "Use these buttons to prepare test data, archive active local state, start "
                                "fresh, and run the seed-recovery dry run from the archived seed.",
                                14, window.text("Human Recovery Test Controls"));
    // The indicator and the status text share one container, so a single setVisible() in refresh()
    // shows or hides both.
    progress_ = new QWidget(this);
    auto* progressRow = new QHBoxLayout(progress_);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->setSpacing(10);
    progressRow->addWidget(makeDiagnosticsBusyIndicator(progress_));
    progressText_ = makeDiagnosticsText(progress_, 12);
    progressRow->addWidget(progressText_, 1);
    controls->addWidget(progress_);
    auto* grid = new TessellariumDiagnosticsAdaptiveGrid(210, 12, this);
    // This first presentation supplies the titles and the prominence of the buttons, which
    // refresh() does not touch again. Their enabled flags are set there, from the state of that
    // moment.
    const auto initial = TessellariumRecoveryLabCardPresentation::make(lab_.liveState->get());
    for (std::size_t i = 0; i < initial.actions.size(); ++i) {
        auto* button = makeDiagnosticsButton(window.text(initial.actions[i].title.c_str()),
                                             initial.actions[i].isProminent, grid);
        button->setAccessibleName(QString::fromStdString(initial.actions[i].title));
        actions_.push_back(button);
        grid->addItem(button);
        // The index is cast straight to Action, so the presentation has to list its actions in the
        // order of the enum. A different order would make a button run another button's action.
        connect(button, &QPushButton::clicked, this,
                [this, action = static_cast<Action>(i)] { run(action); });
    }
    controls->addWidget(grid);
    auto* rule = makeDiagnosticsText(this, 12, QFont::Normal, true);
    rule->setText(
        window.text("Safety rule: this lab archives private Tessellarium and Ziz3 Oreve account metadata. "
                    "Public sync data is reused or rebuilt separately and is not retained in the archive. "
                    "It never deletes the archived seed or remote files."));
    controls->addWidget(rule);
}

TessellariumDiagnosticsRecoveryLabCard::~TessellariumDiagnosticsRecoveryLabCard() = default;

void TessellariumDiagnosticsRecoveryLabCard::refresh()
{
    const auto& state = lab_.liveState->get();
    const auto card = TessellariumRecoveryLabCardPresentation::make(state);
    dials_.set(card.dials, window_.language());
    // The lab's states and errors are worded in English: the table words them for this desktop.
    for (std::size_t i = 0; i < detailRows_.size(); ++i) {
        // Rows past the current details are hidden and keep their old text. With three details,
        // rows 0 to 2 are filled and shown, and the others disappear from the layout.
        detailRows_[i]->setVisible(i < card.details.size());
        if (i < card.details.size())
            detailRows_[i]->setDetail(window_.text(card.details[i].label.c_str()),
                                      window_.text(card.details[i].value.c_str()), card.details[i].isError);
    }
    progress_->setVisible(card.showsProgress);
    progressText_->setText(window_.text(state.statusDescription.c_str()));
    for (std::size_t i = 0; i < actions_.size() && i < card.actions.size(); ++i)
        actions_[i]->setEnabled(card.actions[i].isEnabled);
}

void TessellariumDiagnosticsRecoveryLabCard::showEvent(QShowEvent* event)
{
    TessellariumDiagnosticsCard::showEvent(event);
    // The callback may be empty, as in a window composed without the lab; calling an empty
    // std::function would throw out of the event handler.
    if (lab_.refreshSeedAndSavedSetups)
        lab_.refreshSeedAndSavedSetups();
}

void TessellariumDiagnosticsRecoveryLabCard::fail(Action action, const std::exception_ptr& error) const
{
    const auto entry =
        TessellariumRecoveryLabCardPresentation::failureLogEntry(action, localizedDescription(error));
    window_.log(entry.source, entry.kind, entry.message);
}

// The button returns at once; the task lives as long as the window, and its failure is logged while
// the card exists.
template <class Work> void TessellariumDiagnosticsRecoveryLabCard::runTask(Action action, Work work)
{
    // The task belongs to the window and can outlive this card, so the lambda holds the card
    // through a QPointer, which reads as null once the card is deleted.
    window_.keepTask(TaskHandle<void>::start(
        [action, work = std::move(work), card = QPointer<TessellariumDiagnosticsRecoveryLabCard>(this)](
            std::stop_token token) -> QCoro::Task<void> {
            // The failure is stored and reported after the catch block. The work's exception goes
            // no further than this, so the kept task finishes normally even when the work failed.
            std::exception_ptr failure;
            try {
                co_await work(token);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure && card)
                card->fail(action, failure);
        }));
}

void TessellariumDiagnosticsRecoveryLabCard::run(Action action)
{
    using Operation = TessellariumRecoveryLabActions::Operation;
    const auto task = [this, action](const Operation& operation) {
        // The operation is copied into the lambda, because lab_ goes away with the card while the
        // task may still run. The lambda is no coroutine itself: it returns the operation's own
        // task, and for an empty operation it throws while work(token) is being called, which is
        // inside the try of runTask().
        runTask(action, [operation](std::stop_token token) -> QCoro::Task<void> {
            if (!operation)
                throw std::runtime_error(kNotAvailable);
            return operation(token);
        });
    };
    switch (action) {
    case Action::prepareTestData:
        task(lab_.prepareTestData);
        break;
    case Action::archiveAndStartFresh:
        task(lab_.archiveLocalStateAndStartFresh);
        break;
    case Action::loadArchivedAnchors:
        // This action runs to its end during the click, without a task. Its exceptions are caught
        // here because Qt does not support one leaving a slot.
        try {
            if (!lab_.importArchivedRecoveryAnchors)
                throw std::runtime_error(kNotAvailable);
            lab_.importArchivedRecoveryAnchors();
        } catch (...) {
            fail(action, std::current_exception());
        }
        break;
    case Action::seedDryRun:
        task(lab_.runSeedRecoveryDryRun);
        break;
    case Action::recoverFromSeed:
        task(lab_.recoverFundedSeedFromArchive);
        break;
    case Action::restoreLatestArchive:
        task(lab_.restoreLatestSavedSetup);
        break;
    case Action::showArchives:
        // Reading the directory and opening it also happen during the click, so they need the same
        // catch as the import above.
        try {
            if (!lab_.archivesDirectory)
                throw std::runtime_error(kNotAvailable);
            const auto folder =
                QUrl::fromLocalFile(QString::fromStdString(lab_.archivesDirectory().string()));
            // The desktop's refusal to open the folder is not reported.
            if (openUrl_)
                openUrl_(folder);
            else
                (void)QDesktopServices::openUrl(folder);
        } catch (...) {
            fail(action, std::current_exception());
        }
        break;
    // The enumerator that counts the actions is listed so that the switch names it; it starts
    // nothing.
    case Action::actionCount:
        break;
    }
}

} // namespace tess
