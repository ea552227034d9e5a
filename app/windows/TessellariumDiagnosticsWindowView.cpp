/*
 * Builds the diagnostics window as a scrolling column of cards and keeps them in step with the
 * services behind them. Each service publishes its changes to a subscription that calls
 * scheduleRefresh(), which merges bursts into one posted refresh(); that hands the cards the
 * current state, and they rewrite widgets built once in their constructors. Button presses go the
 * other way, straight to a service or into a coroutine that the window keeps with keepTask() and
 * whose failure ends in the activity log. Cards live inside the window, so they hold it by
 * reference, while coroutines hold cards and window through QPointer and test them before use.
 */
#include "app/windows/TessellariumDiagnosticsWindowView.h"

#include "app/diagnostics/NoirTerminalDemoConfiguration.h"
#include "app/diagnostics/TessellariumBackupEngineCardPresentation.h"
#include "app/diagnostics/TessellariumDiagnosticsActivityLog.h"
#include "app/diagnostics/TessellariumLabCardPresentation.h"
#include "app/diagnostics/TessellariumRenterdCardPresentation.h"
#include "app/widgets/TessellariumVisualKit.h"
#include "app/windows/TessellariumAppServices.h"
#include "app/windows/TessellariumDiagnosticsKit.h"
#include "app/windows/TessellariumDiagnosticsRecoveryLabCard.h"
#include "app/windows/TessellariumInstallLabPanel.h"
#include "app/windows/TessellariumWindowViewHost.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumOperationGate.h"
#include "engine/compaction/BackupEngineCompaction.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/runs/BackupEngineRunsEnvironment.h"
#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumRecoveryLabActions.h"
#include "renterd/RenterdService.h"
#include "renterd/client/RenterdFailureClassification.h"

#include <QApplication>
#include <QClipboard>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTextBlock>
#include <QVBoxLayout>

#include <filesystem>

namespace tess {

namespace {

// Keeps a stage card's one-line figure to the width its row leaves it: a figure longer than that (a
// manifest's file name) is cut in its middle, with the whole of it in its help, where it had been
// clipped at the card's edge.
class StageFigureFit final : public QObject {
public:
    using QObject::QObject;

    // Keeps the whole text as a property of the label, because the label's own text may be a cut
    // version. A later resize cuts again from the whole, so a card that grows wider gets its
    // characters back.
    static void show(QLabel& label, const QString& whole)
    {
        label.setProperty("tessFullText", whole);
        label.setToolTip(whole);
        fit(label);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The cast relies on the filter being installed on labels alone, as buildFlowPanel() does.
        // The label already has its new size when the event arrives, so fit() measures the new
        // width.
        if (event->type() == QEvent::Resize)
            fit(*static_cast<QLabel*>(watched));
        // Returning false lets the label handle the event as well; the filter observes and does
        // not consume.
        return false;
    }

private:
    static void fit(QLabel& label)
    {
        // Cuts the whole text to the width inside the label's margins. A name such as
        // manifest-alpha-index.json may come out as manife…x.json, which keeps both its start and
        // its ending. The width is held to at least 1 because a label that has not been laid out
        // can have none, and the text is set just when it differs, which spares a needless
        // repaint.
        const QString whole = label.property("tessFullText").toString();
        const QString shown =
            label.fontMetrics().elidedText(whole, Qt::ElideMiddle, std::max(1, label.contentsRect().width()));
        if (shown != label.text())
            label.setText(shown);
    }
};

QString diagnosticsQt(const std::string& text)
{
    return QString::fromStdString(text);
}

QFrame* diagnosticsDivider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    return line;
}

void diagnosticsSetTextColor(QLabel& label, const QColor& color)
{
    // A label draws its text in the WindowText role, so replacing that one colour in a copy of its
    // palette recolours the text and leaves the other roles as they were.
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, color);
    label.setPalette(palette);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Backup engine

class TessellariumDiagnosticsBackupEngineCard final : public TessellariumDiagnosticsCard {
public:
    // Builds every widget the card will need apart from the folder rows, which depend on the data.
    // Texts that follow the engine's state stay empty here and are filled by the first refresh(),
    // which the window runs at the end of its own constructor.
    TessellariumDiagnosticsBackupEngineCard(TessellariumDiagnosticsWindowView& window,
                                            BackupEngineController& engine, QWidget* parent)
        : TessellariumDiagnosticsCard(
              "Backup Engine",
              "This card groups backup-engine monitoring and backup-engine actions together "
              "so the current state and the logic controls stay in one place.",
              18, parent, window.text("Backup Engine")),
          window_(window), engine_(engine), dials_(this, 84, 6)
    {
        auto* live = addSection("Live State", "Monitor the current backup-engine session state here.", 16,
                                window.text("Live State"));
        live->addWidget(dials_.widget());
        live->addWidget(diagnosticsDivider(this));
        buildFlowPanel(*live);

        auto* controls = addSection("Logic Controls", "Change the remembered backup-engine session here.", 16,
                                    window.text("Logic Controls"));
        // The indicator and the phase text sit in one container, so refresh() hides both with one
        // call when the engine is idle.
        busy_ = new QWidget(this);
        auto* busyRow = new QHBoxLayout(busy_);
        busyRow->setContentsMargins(0, 0, 0, 0);
        busyRow->setSpacing(10);
        busyRow->addWidget(makeDiagnosticsBusyIndicator(busy_));
        phase_ = makeDiagnosticsText(busy_, 12);
        phase_->setAccessibleName("Backup engine phase");
        busyRow->addWidget(phase_, 1);
        controls->addWidget(busy_);

        auto* actions = new TessellariumDiagnosticsAdaptiveGrid(150, 12, this);
        // Indexed by the presentation's action enum, so the names have to stay in its order, and
        // there must be one for each value below actionCount. The visible titles come from the
        // presentation at each refresh, which is why the buttons start with an empty text.
        static constexpr const char* accessibleNames[] = {"Pause or resume backup work",
                                                          "Save source folders", "Run Scan Now",
                                                          "Publish Pending Snapshot Now", "Compact Storage"};
        for (int i = 0; i < TessellariumBackupEngineCardPresentation::actionCount; ++i) {
            auto* button = makeDiagnosticsButton(
                QString(), i == TessellariumBackupEngineCardPresentation::runScan, actions);
            button->setAccessibleName(accessibleNames[i]);
            actions_.push_back(button);
            actions->addItem(button);
        }
        // These two buttons are not put into actions_, so refresh() neither renames nor disables
        // them. They stay available whatever the engine is doing.
        auto* addFolders = makeDiagnosticsButton(window.text("Add Folders"), false, actions);
        auto* openRestore = makeDiagnosticsButton(window.text("Open Restore"), false, actions);
        actions->addItem(addFolders);
        actions->addItem(openRestore);
        controls->addWidget(actions);
        controls->addWidget(diagnosticsDivider(this));

        auto* explanations = new TessellariumDiagnosticsAdaptiveGrid(170, 10, this);
        for (const auto& [title, body] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"Scans", "Scheduled scans stage changed files into one pending snapshot."},
                 {"Finalize", "A snapshot becomes real only after renterd confirms the host upload."},
                 {"Feed Control",
                  "Tessellarium feeds renterd in bounded package windows and waits for renterd to "
                  "clear each package before the next one continues."}}) {
            auto* tile =
                new TessellariumDiagnosticsSurface(TessellariumDiagnosticsSurface::Kind::panel, explanations);
            auto* column = new QVBoxLayout(tile);
            column->setContentsMargins(12, 12, 12, 12);
            column->setSpacing(8);
            auto* heading = makeDiagnosticsText(tile, 12, QFont::DemiBold);
            heading->setText(window.text(title));
            auto* text = makeDiagnosticsText(tile, 12);
            text->setText(window.text(body));
            column->addWidget(heading);
            column->addWidget(text);
            // The explanation is never cut: the tile takes the height of its text at the narrowest column.
            tile->setMinimumHeight(24 + heading->sizeHint().height() + 8 + text->heightForWidth(170 - 24));
            explanations->addItem(tile);
        }
        controls->addWidget(explanations);

        folders_ = new QWidget(this);
        foldersColumn_ = new QVBoxLayout(folders_);
        foldersColumn_->setContentsMargins(0, 0, 0, 0);
        foldersColumn_->setSpacing(12);
        controls->addWidget(folders_);

        // These connections look up their buttons by enum value, so they have to come after the
        // loop that fills actions_. The card is the context object of each one, so Qt drops the
        // connection when the card is deleted.
        connect(actions_[TessellariumBackupEngineCardPresentation::pauseResume], &QPushButton::clicked, this,
                [this] { engine_.toggleScheduledBackupPause(); });
        connect(actions_[TessellariumBackupEngineCardPresentation::save], &QPushButton::clicked, this,
                [this] {
                    // The button's enabled flag dates from the last refresh. The engine is asked
                    // again at the press, in case its answer has changed since then.
                    if (engine_.canSaveSourceConfiguration())
                        engine_.saveSourceFoldersFromEditor();
                });
        connect(actions_[TessellariumBackupEngineCardPresentation::runScan], &QPushButton::clicked, this,
                [this] { runManualScan(); });
        connect(actions_[TessellariumBackupEngineCardPresentation::publish], &QPushButton::clicked, this,
                [this] { publishPendingSnapshotNow(); });
        connect(actions_[TessellariumBackupEngineCardPresentation::compact], &QPushButton::clicked, this,
                [this] { compactStorageNow(); });
        connect(addFolders, &QPushButton::clicked, this, [this] { chooseBackupSourceFolders(); });
        connect(openRestore, &QPushButton::clicked, this,
                [this] { window_.host().showRestoreBrowserWindow(); });
    }

    void refresh(const RenterdLiveState& daemon)
    {
        // Collects everything the presentation needs in one struct. The daemon's state comes in
        // from the window, so this card and the renterd card draw from the same copy; the engine's
        // part is read here.
        TessellariumBackupEngineCardInputs in;
        const auto& folders = engine_.sourceFolders().get();
        in.sourceFolderCount = folders.size();
        in.engine = engine_.liveState().get();
        in.pendingSnapshotExists = engine_.pendingSnapshot().state().has_value();
        in.daemon = daemon;
        in.canStartCustomerScan = engine_.canStartCustomerScan();
        in.canSaveSourceConfiguration = engine_.canSaveSourceConfiguration();
        in.customerScanBlockingReason = engine_.customerScanBlockingReason();
        // The card's own flag is combined with the engine's answer, so a refresh that arrives
        // during a publication started here does not enable the button again.
        in.canPublishPendingSnapshot = engine_.canPublishPendingSnapshotNow() && !isPublishing_;
        in.canRunBackgroundMaintenance = engine_.canRunBackgroundMaintenance();
        in.now = tess::now();
        const auto card = TessellariumBackupEngineCardPresentation::make(in);
        dials_.set(card.dials, window_.language());
        busy_->setVisible(card.isBusy);
        phase_->setText(window_.text(card.phaseText.c_str()));
        // Runs over the presentation's actions and indexes actions_ without a further check, so
        // the presentation must not return more actions than the actionCount buttons made in the
        // constructor.
        for (std::size_t i = 0; i < card.actions.size(); ++i)
            applyDiagnosticsAction(*actions_[i], window_.text(card.actions[i].title.c_str()),
                                   card.actions[i].isEnabled);
        refreshFlowPanel(card.workflow);
        refreshFolders(folders);
    }

private:
    // Pointers to the widgets of one stage card. The widgets belong to their Qt parents, so
    // copying the struct into stages_ copies no ownership. The three block vectors beside blocks
    // share its index, and factLabels and factValues share theirs, so they have to be filled
    // together.
    struct StageWidgets {
        TessellariumDiagnosticsSurface* card = nullptr;
        QLabel* number = nullptr;
        QLabel* title = nullptr;
        QLabel* state = nullptr;
        QLabel* detail = nullptr;
        std::vector<QWidget*> blocks;
        std::vector<QLabel*> blockLabels;
        std::vector<QLabel*> blockStatus;
        std::vector<QProgressBar*> blockBars;
        std::vector<QLabel*> factLabels;
        std::vector<QLabel*> factValues;
    };

    // Creates the whole panel at its largest: three stage cards, each with two progress blocks and
    // seven fact rows. refreshFlowPanel() then fills these widgets in place, so a change of stage
    // does not rebuild the panel. Called from the constructor, after window_ is set, because the
    // texts come from it.
    void buildFlowPanel(QVBoxLayout& into)
    {
        auto* panel = new TessellariumDiagnosticsSurface(TessellariumDiagnosticsSurface::Kind::panel, this);
        panel->setAccessibleName("Flow");
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(8);
        auto* heading = new QHBoxLayout;
        auto* flow = makeDiagnosticsText(panel, 12, QFont::DemiBold);
        flow->setText(window_.text("Flow"));
        heading->addWidget(flow);
        heading->addStretch(1);
        flowCurrent_ = makeDiagnosticsText(panel, 11, QFont::DemiBold);
        flowCurrent_->setWordWrap(false);
        flowCurrent_->setAccessibleName("Current stage");
        heading->addWidget(flowCurrent_);
        column->addLayout(heading);
        auto* grid = new TessellariumDiagnosticsAdaptiveGrid(220, 10, panel);
        grid->shareWidthAmongChildren();
        for (int number = 1; number <= 3; ++number) {
            StageWidgets stage;
            stage.card =
                new TessellariumDiagnosticsSurface(TessellariumDiagnosticsSurface::Kind::panel, grid);
            // One fixed height keeps the three cards level with each other, however long their
            // texts are or however many blocks they show.
            stage.card->setFixedHeight(354);
            auto* body = new QVBoxLayout(stage.card);
            body->setContentsMargins(10, 10, 10, 10);
            body->setSpacing(6);
            auto* header = new QHBoxLayout;
            header->setSpacing(8);
            stage.number = makeDiagnosticsText(stage.card, 11, QFont::DemiBold);
            stage.number->setText(QString::number(number));
            stage.number->setFixedSize(22, 22);
            stage.number->setAlignment(Qt::AlignCenter);
            // A longer language's title ("Finalizar instantánea", "Empaquetar archivos") wraps to a
            // second line beside the state in a narrow card rather than being clipped at its edge.
            stage.title = makeDiagnosticsText(stage.card, 12, QFont::DemiBold);
            stage.title->setObjectName("stageTitle");
            stage.state = makeDiagnosticsText(stage.card, 10, QFont::DemiBold);
            stage.state->setWordWrap(false);
            // Wide enough for the states' words, and no wider: in a narrow card a wider state left the
            // title's longest word ("archivos") no room.
            stage.state->setMinimumWidth(64);
            stage.state->setAlignment(Qt::AlignCenter);
            header->addWidget(stage.number);
            header->addWidget(stage.title, 1);
            header->addWidget(stage.state);
            body->addLayout(header);
            // One line for the stage's summary; a failure's whole sentence (its step, its folder and the
            // system's reason) wraps rather than ending at the card's edge.
            stage.detail = makeDiagnosticsText(stage.card, 10);
            stage.detail->setWordWrap(true);
            stage.detail->setMinimumHeight(14);
            body->addWidget(stage.detail);
            for (int b = 0; b < 2; ++b) {
                auto* block = new QWidget(stage.card);
                // Of the 34 pixels, 8 go to the top and bottom margins, 3 to the spacing and 6 to
                // the bar, which leaves 17 for the line of text. A larger font or a thicker bar
                // needs a larger number here.
                block->setFixedHeight(34);
                auto* blockColumn = new QVBoxLayout(block);
                blockColumn->setContentsMargins(8, 4, 8, 4);
                blockColumn->setSpacing(3);
                auto* row = new QHBoxLayout;
                auto* label = makeDiagnosticsText(block, 9, QFont::DemiBold);
                label->setWordWrap(false);
                // A language's longer word widens its label; the figure beside it keeps to the right.
                label->setMinimumWidth(72);
                auto* status = makeDiagnosticsText(block, 9, QFont::Medium);
                status->setWordWrap(false);
                status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                row->addWidget(label);
                row->addWidget(status, 1);
                blockColumn->addLayout(row);
                auto* bar = new QProgressBar(block);
                // The bar counts in thousandths, so it moves in finer steps than whole percents;
                // refreshFlowPanel() scales its values to this range.
                bar->setRange(0, 1000);
                bar->setTextVisible(false);
                bar->setFixedHeight(6);
                blockColumn->addWidget(bar);
                body->addWidget(block);
                stage.blocks.push_back(block);
                stage.blockLabels.push_back(label);
                stage.blockStatus.push_back(status);
                stage.blockBars.push_back(bar);
            }
            for (int f = 0; f < 7; ++f) {
                auto* row = new QHBoxLayout;
                row->setSpacing(10);
                auto* label = makeDiagnosticsText(stage.card, 10, QFont::DemiBold);
                label->setWordWrap(false);
                label->setMinimumWidth(72);
                auto* value = makeDiagnosticsText(stage.card, 10, QFont::Medium, true);
                value->setWordWrap(false);
                value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
                value->setProperty("tessElidesInTheMiddle", true);
                // The row gives it what its label leaves, whatever its figure's length.
                value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
                // The filter is a child of the label and is deleted with it. It can set a new text
                // during a resize without causing another one, because the Ignored policy keeps
                // the text's length out of the label's width.
                value->installEventFilter(new StageFigureFit(value));
                row->addWidget(label);
                row->addWidget(value, 1);
                body->addLayout(row);
                stage.factLabels.push_back(label);
                stage.factValues.push_back(value);
            }
            // The stretch takes the height left over in the fixed-size card, so the rows stay
            // together at the top instead of spreading out.
            body->addStretch(1);
            stages_.push_back(stage);
            grid->addItem(stage.card);
        }
        column->addWidget(grid);
        into.addWidget(panel);
    }

    // Fills the stage cards from the engine's workflow. The palette is read once at the start, so
    // the colours of one pass all belong to the same light or dark scheme.
    void refreshFlowPanel(const BackupEngineWorkflowPresentation& workflow)
    {
        const bool dark = isDarkPalette(this);
        flowCurrent_->setText(window_.text(workflow.currentStageTitle.c_str()) + ": " +
                              window_.text(workflow.currentStageState.c_str()));
        diagnosticsSetTextColor(
            *flowCurrent_,
            diagnosticsToneColor(backupEngineWorkflowTintTone(workflow.currentStageTintRole), dark));
        // Stops at the shorter of the two lists, so a workflow with fewer stages than cards leaves
        // the remaining cards as they were.
        for (std::size_t i = 0; i < stages_.size() && i < workflow.stages.size(); ++i) {
            const auto& stage = workflow.stages[i];
            auto& w = stages_[i];
            const QColor tint = diagnosticsToneColor(backupEngineWorkflowTintTone(stage.tintRole), dark);
            w.card->setAccessibleName(diagnosticsQt(stage.title));
            w.title->setText(window_.text(stage.title.c_str()));
            w.state->setText(window_.text(stage.state.c_str()));
            diagnosticsSetTextColor(*w.state, tint);
            // An engine failure's text names what it names on every platform; shown, it reads in this
            // desktop's words as the window's other errors do.
            w.detail->setText(window_.text(stage.attentionText.value_or(stage.summary).c_str()));
            // The colour follows the same order as the text above it. A stage with an attention
            // text is drawn in the danger colour even when it is the current one; without such a
            // text, the current stage gets the primary colour and the others the secondary.
            diagnosticsSetTextColor(*w.detail,
                                    stage.attentionText
                                        ? diagnosticsToneColor(TessellariumDiagnosticsTone::danger, dark)
                                        : (stage.isCurrent ? primaryColor(dark) : secondaryColor(dark)));
            const auto blocks = backupEngineStageProgressBlocks(stage);
            // Goes over the widgets and not over the data, so that blocks without data are hidden.
            // For a stage with one block, index 0 is filled and index 1 disappears.
            for (std::size_t b = 0; b < w.blocks.size(); ++b) {
                w.blocks[b]->setVisible(b < blocks.size());
                if (b >= blocks.size())
                    continue;
                w.blockLabels[b]->setText(window_.text(blocks[b].label.c_str()));
                // A percentage or a composed figure is shown as it is; a state is the language's word.
                w.blockStatus[b]->setText(window_.text(blocks[b].statusText.c_str()));
                // Scales a fraction to the bar's range of 0 to 1000. A value of 0.375 becomes 375,
                // and the cast cuts off the rest, so 0.9999 becomes 999 and the bar is not yet
                // full. QProgressBar ignores a value outside its range, so barValue has to lie
                // between 0 and 1.
                w.blockBars[b]->setValue(static_cast<int>(blocks[b].barValue * 1000));
            }
            const auto facts = backupEngineStageFactRows(stage);
            for (std::size_t f = 0; f < facts.size() && f < w.factLabels.size(); ++f) {
                w.factLabels[f]->setText(window_.text(facts[f].label.c_str()));
                // Goes through the fitting helper instead of setText(), because the helper must
                // know the whole figure in order to cut it again at the next resize.
                StageFigureFit::show(*w.factValues[f], window_.text(facts[f].value.c_str()));
                w.factValues[f]->setAccessibleName(diagnosticsQt(stage.title + " " + facts[f].label));
            }
        }
    }

    // Rebuilds the list of folders, with one row for each, or a single notice tile when there are
    // none. This is the one part of the card whose widgets are deleted and made again.
    void refreshFolders(const std::vector<BackupEngineSourceFolder>& folders)
    {
        std::vector<std::string> paths;
        for (const auto& folder : folders)
            paths.push_back(folder.path);
        // Most refreshes have nothing to do with the folders, and a rebuild would take the
        // keyboard focus away from a Remove button, so equal paths end here. The count matters on
        // the first call with no folders: both lists are empty and therefore equal, yet the notice
        // tile has still to be made.
        if (paths == shownFolders_ && foldersColumn_->count() > 0)
            return;
        shownFolders_ = paths;
        // takeAt() hands the item over to the caller, and deleting a layout item does not delete
        // its widget, so both are deleted here, the widget first because it is reached through the
        // item. The loop ends when the layout is empty and takeAt() returns null.
        while (auto* item = foldersColumn_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        if (folders.empty()) {
            auto* empty =
                new TessellariumDiagnosticsSurface(TessellariumDiagnosticsSurface::Kind::tile, folders_);
            auto* row = new QHBoxLayout(empty);
            row->setContentsMargins(14, 14, 14, 14);
            row->setSpacing(14);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            auto* title = makeDiagnosticsText(empty, 14, QFont::DemiBold);
            title->setText(window_.text("No remembered folders yet"));
            auto* body = makeDiagnosticsText(empty, 12);
            body->setText(window_.text(
                "Add folders and save them if you want Tessellarium to remember them across launches."));
            texts->addWidget(title);
            texts->addWidget(body);
            row->addLayout(texts, 1);
            foldersColumn_->addWidget(empty);
            return;
        }
        for (const auto& folder : folders) {
            auto* row = new QWidget(folders_);
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            auto* texts = new QVBoxLayout;
            const std::filesystem::path path(folder.path);
            auto* name = makeDiagnosticsText(row, 12, QFont::DemiBold);
            // The row's heading is the last part of the path, with the full path beneath it:
            // /data/photos appears as photos. Two folders with the same name can still be told
            // apart by the second line.
            name->setText(diagnosticsQt(path.filename().string()));
            auto* full = makeDiagnosticsText(row, 11, QFont::Normal, true);
            full->setText(diagnosticsQt(folder.path));
            texts->addWidget(name);
            texts->addWidget(full);
            line->addLayout(texts, 1);
            auto* remove = makeDiagnosticsButton(window_.text("Remove"), false, row);
            remove->setAccessibleName("Remove " + diagnosticsQt(folder.path));
            // The id is copied because the loop variable is gone by the time of the click. A
            // change in the engine's folders comes back through scheduleRefresh(), which posts its
            // work, so the row is not deleted while its own button is still handling the click.
            connect(remove, &QPushButton::clicked, this,
                    [this, id = folder.id] { engine_.removeSourceFolderInEditor(id); });
            line->addWidget(remove);
            foldersColumn_->addWidget(row);
        }
    }

    // Starts the scan as a task kept by the window and returns at once. The engine is captured as
    // a plain pointer, so it has to outlive the window's tasks. The window is a QPointer, since it
    // may be gone when a failure comes to be logged.
    void runManualScan()
    {
        window_.keepTask(TaskHandle<void>::start(
            [engine = &engine_, window = QPointer<TessellariumDiagnosticsWindowView>(&window_)](
                std::stop_token) -> QCoro::Task<void> {
                try {
                    co_await engine->runCustomerScan();
                } catch (...) {
                    const auto entry = manualScanFailureLogEntry(std::current_exception());
                    if (window)
                        window->log(entry.source, entry.kind, entry.message);
                }
            }));
    }

    void publishPendingSnapshotNow()
    {
        // Asked again at the press, because the button shows the answer of the last refresh.
        // Returning here leaves isPublishing_ untouched, so the flag is set just when a task
        // follows that will clear it.
        if (!engine_.canPublishPendingSnapshotNow())
            return;
        // The window's own publication is not asked for twice while it runs.
        isPublishing_ = true;
        // Disables the button at once, without waiting for the next refresh to work it out from
        // the flag. Both are set before the task starts, so a publication that ends immediately
        // still finds the flag to clear.
        actions_[TessellariumBackupEngineCardPresentation::publish]->setEnabled(false);
        window_.keepTask(TaskHandle<void>::start(
            [engine = &engine_, card = QPointer<TessellariumDiagnosticsBackupEngineCard>(this),
             window = QPointer<TessellariumDiagnosticsWindowView>(&window_)](
                std::stop_token) -> QCoro::Task<void> {
                try {
                    co_await engine->publishPendingSnapshotNow();
                } catch (...) {
                    const auto entry = manualPublishFailureLogEntry(std::current_exception());
                    if (window)
                        window->log(entry.source, entry.kind, entry.message);
                }
                // Reached after success and after failure, since the catch above lets nothing
                // through. The flag has to be cleared before the refresh, which reads it; in the
                // other order the button would stay disabled until some later change caused
                // another refresh.
                if (card)
                    card->isPublishing_ = false;
                if (window)
                    window->refresh();
            }));
    }

    void compactStorageNow()
    {
        // There may be no compaction to run, and then the press does nothing. The task keeps its
        // own copy of what the engine returned and does not go through the card again. The stop
        // token is passed on, so a stop request can reach the compaction.
        auto compaction = engine_.compaction();
        if (!compaction)
            return;
        window_.keepTask(TaskHandle<void>::start(
            [compaction, window = QPointer<TessellariumDiagnosticsWindowView>(&window_)](
                std::stop_token token) -> QCoro::Task<void> {
                try {
                    co_await compaction->optimizeStorage(false, token);
                } catch (...) {
                    const auto entry = storageCompactionFailureLogEntry(std::current_exception());
                    if (window)
                        window->log(entry.source, entry.kind, entry.message);
                }
            }));
    }

    void chooseBackupSourceFolders()
    {
        // Made at the first use and kept in a member, because the choice comes back later through
        // the callback and the chooser has to be there until then. The language is asked for
        // through a function, so a later opening can follow a change of language.
        if (!chooser_)
            chooser_ = std::make_unique<TessellariumFileDialogItemChooser>(
                this, [window = &window_] { return window->language(); });
        chooser_->chooseItems(true, [card = QPointer<TessellariumDiagnosticsBackupEngineCard>(this)](
                                        std::vector<std::filesystem::path> folders) {
            // A cancelled choice changes nothing.
            if (!card || folders.empty())
                return;
            // Tidies each path by its text alone, without looking at the disk: /data/a/../b
            // becomes /data/b. Symbolic links are therefore not resolved.
            for (auto& folder : folders)
                folder = folder.lexically_normal();
            card->engine_.addSourceFoldersInEditor(folders);
        });
    }

    TessellariumDiagnosticsWindowView& window_;
    BackupEngineController& engine_;
    TessellariumDiagnosticsDialGrid dials_;
    QWidget* busy_ = nullptr;
    QLabel* phase_ = nullptr;
    // Indexed by the presentation's action enum; Add Folders and Open Restore are not in it.
    std::vector<QPushButton*> actions_;
    QLabel* flowCurrent_ = nullptr;
    std::vector<StageWidgets> stages_;
    QWidget* folders_ = nullptr;
    QVBoxLayout* foldersColumn_ = nullptr;
    // The paths drawn at the last rebuild, compared by refreshFolders() to decide whether another
    // one is needed.
    std::vector<std::string> shownFolders_;
    // True from a press of the publish button until its task has ended. It covers publications
    // started from this card, while the engine answers for its own state.
    bool isPublishing_ = false;
    std::unique_ptr<TessellariumItemChooser> chooser_;
};

// ---------------------------------------------------------------------------------------------
// renterd

class TessellariumDiagnosticsRenterdCard final : public TessellariumDiagnosticsCard {
public:
    // Lays out the dials, the tiles, the wallet address, the stage and the two buttons. Words that
    // depend on the daemon are left to refresh(). The service is kept by reference, because the
    // click handlers ask it directly at the time of the press.
    TessellariumDiagnosticsRenterdCard(TessellariumDiagnosticsWindowView& window, RenterdService& renterd,
                                       QWidget* parent)
        : TessellariumDiagnosticsCard(
              "Renterd",
              "This card groups renterd monitoring and renterd actions together so the live "
              "state and the logic controls stay together.",
              18, parent),
          window_(window), renterd_(renterd), dials_(this, 84, 4)
    {
        auto* live =
            addSection("Live State", "Monitor renterd daemon, wallet, storage, and current activity here.",
                       16, window.text("Live State"));
        live->addWidget(dials_.widget());
        auto* tiles = new TessellariumDiagnosticsAdaptiveGrid(180, 14, this);
        // The number of tiles is fixed here, and refresh() stops at the shorter of the two lists.
        // A presentation with more than 22 tiles would not show the rest, so a new tile there
        // needs a larger number here.
        for (int i = 0; i < 22; ++i) {
            auto* tile = new TessellariumDiagnosticsMetricTileView(tiles);
            tiles_.push_back(tile);
            tiles->addItem(tile);
        }
        live->addWidget(tiles);
        live->addWidget(diagnosticsDivider(this));

        auto* wallet = new QHBoxLayout;
        wallet->setSpacing(10);
        auto* heading = makeDiagnosticsText(this, 12, QFont::DemiBold);
        heading->setText(window.text("Wallet Address"));
        wallet->addWidget(heading);
        wallet->addStretch(1);
        copyAddress_ = makeDiagnosticsButton(window.text("Copy Address"), false, this);
        wallet->addWidget(copyAddress_);
        live->addLayout(wallet);
        address_ = makeDiagnosticsText(this, 11, QFont::Normal, true);
        address_->setAccessibleName("Wallet address");
        QFont addressFont("monospace");
        addressFont.setPixelSize(11);
        address_->setFont(addressFont);
        address_->setContentsMargins(12, 10, 12, 10);
        live->addWidget(address_);

        auto* stage = new QHBoxLayout;
        stage->setSpacing(12);
        stageMark_ = new TessellariumDiagnosticsStatusDial(this);
        stageMark_->setFixedSize(30, 30);
        stageMark_->hide();
        auto* stageTexts = new QVBoxLayout;
        stageTexts->setSpacing(4);
        stageTitle_ = makeDiagnosticsText(this, 13, QFont::DemiBold);
        stageTitle_->setAccessibleName("Renterd stage");
        stageDetail_ = makeDiagnosticsText(this, 13, QFont::Normal, true);
        stageDetail_->setAccessibleName("Renterd activity");
        stageError_ = makeDiagnosticsText(this, 12, QFont::Medium, true);
        stageError_->setAccessibleName("Renterd error");
        diagnosticsSetTextColor(*stageError_,
                                diagnosticsToneColor(TessellariumDiagnosticsTone::danger, false));
        stageTexts->addWidget(stageTitle_);
        stageTexts->addWidget(stageDetail_);
        stageTexts->addWidget(stageError_);
        stage->addLayout(stageTexts, 1);
        live->addLayout(stage);

        auto* controls =
            addSection("Logic Controls", "Start or stop renterd here.", 16, window.text("Logic Controls"));
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(12);
        start_ = makeDiagnosticsButton(window.text("Start renterd"), true, this);
        start_->setAccessibleName("Start renterd");
        stop_ = makeDiagnosticsButton(window.text("Stop renterd"), false, this);
        stop_->setAccessibleName("Stop renterd");
        buttons->addWidget(start_);
        buttons->addWidget(stop_);
        buttons->addStretch(1);
        controls->addLayout(buttons);
        controls->addWidget(diagnosticsDivider(this));
        auto* note = makeDiagnosticsText(this, 13, QFont::Normal, true);
        note->setText(
            window.text("Use these controls to start or stop the bundled renterd service. Everything that "
                        "helps you understand renterd's current condition stays in the live-state section "
                        "above."));
        note->setContentsMargins(12, 12, 12, 12);
        controls->addWidget(note);

        connect(copyAddress_, &QPushButton::clicked, this, [this] {
            // Takes the address from the live state and not from the label, which shows a notice
            // when there is none. Without an address the clipboard keeps what it had.
            if (const auto address = renterd_.liveState.get().walletAddress)
                QApplication::clipboard()->setText(diagnosticsQt(*address));
        });
        connect(start_, &QPushButton::clicked, this, [this] {
            // A person's start: it lifts the suppression a stop from here left, and the start gating
            // still decides whether anything runs.
            if (renterd_.canStartRenterdManually())
                renterd_.startRenterdIfAllowed(true, false, false);
            // Redraws straight away, so both buttons show the service's new answers without
            // waiting for it to publish a change.
            window_.refresh();
        });
        connect(stop_, &QPushButton::clicked, this, [this] {
            // The stop keeps automatic starts off until a person starts the daemon again.
            if (renterd_.canStopRenterdManually())
                renterd_.startDiagnosticsStopTask();
            window_.refresh();
        });
    }

    // Rewrites the card from the copy of the state that the window took for this pass. The two
    // enabled flags at the end are the exception: they are asked of the service itself.
    void refresh(const RenterdLiveState& state)
    {
        const auto card = TessellariumRenterdCardPresentation::make(state);
        dials_.set(card.dials, window_.language());
        for (std::size_t i = 0; i < card.tiles.size() && i < tiles_.size(); ++i) {
            const auto& tile = card.tiles[i];
            // Titles and captions go through the language table just when the tile is marked as
            // localized. The tile's value is a figure and is shown as it is in either case.
            const auto word = [&](const std::string& english) {
                return tile.isLocalized ? window_.text(english.c_str()) : diagnosticsQt(english);
            };
            tiles_[i]->setTile(word(tile.title), diagnosticsQt(tile.value), word(tile.caption),
                               tile.minimumWidth);
        }
        // With an address, the text is shown exactly as given and does not pass through the
        // language table. Without one, the same field carries an English notice, which does.
        address_->setText(card.hasWalletAddress ? diagnosticsQt(card.walletAddressText)
                                                : window_.text(card.walletAddressText.c_str()));
        diagnosticsSetTextColor(*address_, card.hasWalletAddress ? primaryColor(isDarkPalette(this))
                                                                 : secondaryColor(isDarkPalette(this)));
        copyAddress_->setEnabled(card.hasWalletAddress);
        stageTitle_->setText(window_.text(card.stage.title.c_str()));
        diagnosticsSetTextColor(*stageTitle_, diagnosticsToneColor(card.stage.tone, isDarkPalette(this)));
        stageDetail_->setText(diagnosticsQt(card.stageDetail));
        // The error label is hidden and emptied together when there is no error, so no old message
        // is left behind in it.
        stageError_->setVisible(card.stageError.has_value());
        // The daemon's failure as it words it, in the table's words for this desktop.
        stageError_->setText(card.stageError ? window_.text(card.stageError->c_str()) : QString());
        start_->setEnabled(renterd_.canStartRenterdManually());
        stop_->setEnabled(renterd_.canStopRenterdManually());
    }

private:
    TessellariumDiagnosticsWindowView& window_;
    RenterdService& renterd_;
    TessellariumDiagnosticsDialGrid dials_;
    std::vector<TessellariumDiagnosticsMetricTileView*> tiles_;
    QPushButton* copyAddress_ = nullptr;
    QLabel* address_ = nullptr;
    TessellariumDiagnosticsStatusDial* stageMark_ = nullptr;
    QLabel* stageTitle_ = nullptr;
    QLabel* stageDetail_ = nullptr;
    QLabel* stageError_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Activity log

class TessellariumDiagnosticsActivityLogCard final : public TessellariumDiagnosticsCard {
public:
    // Builds the card with a read-only list and a notice, of which refresh() shows one at a time.
    // The card does not read the log itself: the window filters the entries with this card's
    // search text and passes them in.
    explicit TessellariumDiagnosticsActivityLogCard(TessellariumDiagnosticsWindowView& window,
                                                    QWidget* parent)
        : TessellariumDiagnosticsCard(
              "Activity Log",
              "Tessellarium keeps a short rolling activity log of actions and errors here so "
              "you can review them and copy them quickly.",
              12, parent, window.text("Activity Log")),
          window_(window)
    {
        copy_ = makeDiagnosticsButton(window.text("Copy Log"), false, this);
        copy_->setAccessibleName("Copy Log");
        addHeaderWidget(copy_);
        search_ = new QLineEdit(this);
        search_->setAccessibleName("Search activity log");
        search_->setPlaceholderText(window.text("Search activity log"));
        QFont small = search_->font();
        small.setPixelSize(12);
        search_->setFont(small);
        column()->addWidget(search_);
        list_ = new QPlainTextEdit(this);
        list_->setAccessibleName("Activity log entries");
        list_->setReadOnly(true);
        // Its edge shows that it holds the keyboard (its keys scroll and select the entries); the
        // border keeps its width, so the lines do not move.
        list_->setStyleSheet("QPlainTextEdit{border:1px solid palette(mid);border-radius:6px;}"
                             "QPlainTextEdit:focus{border:1px solid palette(highlight);}");
        // The list grows with the window between these two heights and scrolls beyond that, so a
        // long log does not push the page down.
        list_->setMinimumHeight(110);
        list_->setMaximumHeight(180);
        QFont listFont("monospace");
        listFont.setPixelSize(11);
        list_->setFont(listFont);
        column()->addWidget(list_);
        empty_ = makeDiagnosticsText(this, 13);
        empty_->setAccessibleName("Activity log notice");
        empty_->setContentsMargins(12, 16, 12, 16);
        column()->addWidget(empty_);
        // A changed search goes through the window's refresh, because the filtering is done there:
        // it reads searchText(), filters the log and calls this card's refresh() with the result.
        connect(search_, &QLineEdit::textChanged, this, [this] { window_.refresh(); });
        // Filters again at the press, so the copy holds what the search matches at that moment, in
        // the original wording and not in the translated lines of the list.
        connect(copy_, &QPushButton::clicked, this,
                [this] { window_.copyActivityLog(window_.filteredActivityLogEntries()); });
    }

    std::string searchText() const { return search_->text().toStdString(); }

    // The entries are already filtered. The flag tells whether the unfiltered log holds anything,
    // so the notice can tell an empty log from a search without a match.
    void refresh(const std::vector<TessellariumActivityLogEntry>& entries, bool logHasEntries)
    {
        list_->setVisible(!entries.empty());
        empty_->setVisible(entries.empty());
        empty_->setText(window_.text(TessellariumDiagnosticsActivityLog::emptyNotice(logHasEntries)));
        copy_->setEnabled(!entries.empty());
        std::vector<std::string> lines;
        for (const auto& entry : entries) {
            // Shown with its source and message worded by the table for this desktop; copied as logged.
            auto shown = entry;
            shown.source = window_.text(entry.source.c_str()).toStdString();
            shown.message = window_.text(entry.message.c_str()).toStdString();
            lines.push_back(shown.exportLine());
        }
        // The window refreshes on every change of any service it follows, and most of those leave
        // the log as it is. Filling the list again would lose the reader's selection and scroll
        // position, so equal lines end here.
        if (lines == shown_)
            return;
        shown_ = lines;
        list_->clear();
        const bool dark = isDarkPalette(this);
        QTextCursor cursor(list_->document());
        // The line and the entry at the same index belong together: the text comes from the worded
        // line, the colour from the entry's kind.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            QTextCharFormat format;
            format.setForeground(entries[i].kind == TessellariumActivityLogEntryKind::error
                                     ? diagnosticsToneColor(TessellariumDiagnosticsTone::danger, dark)
                                     : secondaryColor(dark));
            // A cleared document still holds one empty block, which takes the first line. Starting
            // a new block there too would leave a blank line at the top.
            if (i > 0)
                cursor.insertBlock();
            cursor.insertText(diagnosticsQt(lines[i]), format);
        }
    }

private:
    TessellariumDiagnosticsWindowView& window_;
    QPushButton* copy_ = nullptr;
    QLineEdit* search_ = nullptr;
    QPlainTextEdit* list_ = nullptr;
    QLabel* empty_ = nullptr;
    // The lines as last drawn, after wording, so a change of language also counts as a difference
    // and redraws the list.
    std::vector<std::string> shown_;
};

// ---------------------------------------------------------------------------------------------
// The window

namespace {

// Builds the card with one tile for each demo. The tiles are buttons with labels laid over them,
// so that a title and a description can be set in different fonts within one clickable area.
QWidget* makeDiagnosticsDesignDemoCard(TessellariumDiagnosticsWindowView& window, QWidget* parent)
{
    auto* card = new TessellariumDiagnosticsCard("Design Demos",
                                                 "Optional visual prototypes kept for later UI exploration.",
                                                 16, parent, window.text("Design Demos"));
    auto* line = makeDiagnosticsText(card, 13);
    line->setText(window.text("Open static dark theme prototypes kept for future interface exploration."));
    card->column()->addWidget(line);
    auto* grid = new TessellariumDiagnosticsAdaptiveGrid(220, 12, card);
    for (const auto& demo : designDemoWindows()) {
        auto* tile = new QPushButton(grid);
        tile->setFlat(true);
        // A flat tile draws no frame of its own, so none would show that it holds the keyboard.
        tile->setObjectName("designDemoTile");
        tile->setStyleSheet("QPushButton#designDemoTile{border:1.5px solid transparent;border-radius:10px;}"
                            "QPushButton#designDemoTile:focus{border-color:palette(highlight);}");
        tile->setAccessibleName(demo.title);
        tile->setAccessibleDescription(demo.description);
        // A push button takes its size hint from its own text, which is empty here, and not from
        // the layout inside it. Without a minimum height the tile could be too low for its two
        // labels.
        tile->setMinimumHeight(70);
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(14, 14, 14, 14);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* title = makeDiagnosticsText(tile, 13, QFont::DemiBold);
        title->setText(demo.title);
        auto* description = makeDiagnosticsText(tile, 11);
        description->setText(demo.description);
        // The labels cover the button, so they let the mouse through and the button beneath gets
        // the hover and the clicks.
        for (auto* label : {title, description})
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(title);
        texts->addWidget(description);
        row->addLayout(texts, 1);
        // The window is captured by reference, which holds because the tiles are part of its own
        // card column. Each tile opens the same demo window, whichever demo it names.
        QObject::connect(tile, &QPushButton::clicked, tile,
                         [&window] { window.host().showDesignDemoWindow(); });
        grid->addItem(tile);
    }
    card->column()->addWidget(grid);
    return card;
}

} // namespace

// Builds the cards from top to bottom, then subscribes to the services, then draws once. The
// renterd service has to be present, while the engine and the two labs may be null; without an
// engine or a recovery lab its card is left out and its member stays unset, which the later
// methods test for.
TessellariumDiagnosticsWindowView::TessellariumDiagnosticsWindowView(TessellariumWindowViewHost& host,
                                                                     QWidget* parent)
    : QWidget(parent), host_(host)
{
    const auto& services = host_.services();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName("DiagnosticsScrollArea");
    // The window opens with the focus here, where the keys scroll the cards: named as the window.
    scroll->setAccessibleName("Diagnostics");
    scroll->setFrameShape(QFrame::NoFrame);
    // Makes the content follow the viewport's width, so the cards reflow instead of needing a
    // horizontal scroll.
    scroll->setWidgetResizable(true);
    // Without a frame nothing would show that the keys scroll it: a ring does, as in the control window.
    takesTabOnlyWhileItScrolls(scroll);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    body->setObjectName("DiagnosticsContent");
    scroll->setWidget(body);
    auto* centring = new QHBoxLayout(body);
    centring->setContentsMargins(30, 28, 30, 28);
    // The column has stretch 1 and the space on both sides has 0, so the column takes the width
    // first, up to its maximum. What is left beyond that is shared by the two sides, which keeps
    // the column centred in a wide window.
    centring->addStretch(0);
    column_ = new QWidget(body);
    column_->setObjectName("DiagnosticsCardColumn");
    // The column's width follows the width the cards are laid in (the scroll area's viewport).
    scroll->viewport()->installEventFilter(this);
    // Sets the limit once by hand, since the event filter acts just when the viewport is resized.
    column_->setMaximumWidth(
        static_cast<int>(TessellariumDiagnosticsWindowLayout::columnWidth(scroll->viewport()->width())));
    centring->addWidget(column_, 1);
    centring->addStretch(0);
    auto* cards = new QVBoxLayout(column_);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(22);
    pair_ = new QGridLayout;
    pair_->setHorizontalSpacing(22);
    pair_->setVerticalSpacing(22);
    cards->addLayout(pair_);
    if (services.engine)
        engineCard_ = new TessellariumDiagnosticsBackupEngineCard(*this, *services.engine, column_);
    renterdCard_ = new TessellariumDiagnosticsRenterdCard(*this, *services.renterd, column_);
    // Puts the two cards into the grid for the first time, stacked. As nothing was arranged
    // before, this call does not ask the labs to look again; the first resize picks the
    // arrangement that fits the real width.
    arrange(false);
    if (auto* installLab = services.installLab) {
        auto* card =
            new TessellariumDiagnosticsCard("Install Lab",
                                            text("Diagnostics-only tools for registering Tessellarium with "
                                                 "macOS, opening required permission panes, "
                                                 "and safely disabling integrations. Uninstall archives "
                                                 "local state instead of deleting seeds or "
                                                 "metadata."),
                                            18, column_);
        installLabCard_ = new TessellariumInstallLabPanel(
            *installLab, [this] { return language(); }, services.log, services.openUrl, card);
        // The panel gets a function and not a path, so it reads the latest archive at the time it
        // asks. Without a recovery lab the function is not set.
        if (auto* lab = services.recoveryLab)
            installLabCard_->setRecoveryLabLatestArchivePath(
                [lab] { return lab->liveState.get().latestArchivePath; });
        card->column()->addWidget(installLabCard_);
        cards->addWidget(card);
    }
    if (auto* lab = services.recoveryLab) {
        recoveryLabCard_ = new TessellariumDiagnosticsRecoveryLabCard(*this, makeRecoveryLabActions(*lab),
                                                                      services.openUrl, column_);
        cards->addWidget(recoveryLabCard_);
        // The callbacks capture the view, so the subscriptions are kept as members and released in
        // the destructor. They schedule a refresh and do not draw, which also lets a service
        // publish while this constructor is still running.
        subscriptions_.push_back(std::make_unique<Subscription>(
            lab->liveState.subscribe([this](const auto&) { scheduleRefresh(); })));
    }
    cards->addWidget(makeDiagnosticsDesignDemoCard(*this, column_));
    activityLogCard_ = new TessellariumDiagnosticsActivityLogCard(*this, column_);
    cards->addWidget(activityLogCard_);
    cards->addStretch(1);

    subscriptions_.push_back(
        std::make_unique<Subscription>(TessellariumActivityLogStore::shared().subscribeToEntries(
            [this](const auto&) { scheduleRefresh(); })));
    subscriptions_.push_back(std::make_unique<Subscription>(
        services.renterd->liveState.subscribe([this](const auto&) { scheduleRefresh(); })));
    // The engine publishes its live state and its source folders separately, and the engine card
    // shows both, so each needs its own subscription.
    if (auto* engine = services.engine) {
        subscriptions_.push_back(std::make_unique<Subscription>(
            engine->liveState().subscribe([this](const auto&) { scheduleRefresh(); })));
        subscriptions_.push_back(std::make_unique<Subscription>(
            engine->sourceFolders().subscribe([this](const auto&) { scheduleRefresh(); })));
        // Whether the actions may run follows the operation gate too.
        subscriptions_.push_back(
            std::make_unique<Subscription>(engine->runsEnvironment()->operationGate().subscribe(
                [this](const auto&) { scheduleRefresh(); })));
    }
    if (auto* installLab = services.installLab)
        subscriptions_.push_back(std::make_unique<Subscription>(
            installLab->liveState.subscribe([this](const auto&) { scheduleRefresh(); })));
    // Called last because refresh() uses the renterd card and the activity log card without
    // testing them for null.
    refresh();
}

TessellariumDiagnosticsWindowView::~TessellariumDiagnosticsWindowView()
{
    // Releases the subscriptions first, so the callbacks that capture the view are gone before its
    // tasks are dropped. Both happen in this body, while the cards still exist: Qt deletes child
    // widgets later, in the base class destructor.
    subscriptions_.clear();
    tasks_.clear();
}

TessellariumLanguage TessellariumDiagnosticsWindowView::language() const
{
    // The language store is optional. Without one the window uses the system's default language.
    const auto* store = host_.services().language;
    return store ? store->selection().get() : TessellariumLanguage(TessellariumLanguage::systemDefault);
}

QString TessellariumDiagnosticsWindowView::text(const char* english) const
{
    // The language is looked up at each call, so whatever refresh() sets through this method
    // follows a change of language at the next refresh.
    return diagnosticsText(english, language());
}

void TessellariumDiagnosticsWindowView::keepTask(TaskHandle<void> task)
{
    // Drops the finished tasks before adding the new one, so the list does not grow with every
    // press of a button. Tasks that still run are kept, and the destructor drops them with the
    // window.
    tasks_.remove_if([](const TaskHandle<void>& kept) { return kept.isFinished(); });
    tasks_.push_back(std::move(task));
}

void TessellariumDiagnosticsWindowView::log(const std::string& source, const std::string& kind,
                                            const std::string& message) const
{
    // The host's own log function, when set, replaces the shared store. It takes the kind as text,
    // while the store takes an enum, in which whatever is not exactly "error" counts as an action.
    if (host_.services().log) {
        host_.services().log(source, kind, message);
        return;
    }
    TessellariumActivityLogStore::shared().append(source,
                                                  kind == "error" ? TessellariumActivityLogEntryKind::error
                                                                  : TessellariumActivityLogEntryKind::action,
                                                  message);
}

std::vector<TessellariumActivityLogEntry>
TessellariumDiagnosticsWindowView::filteredActivityLogEntries() const
{
    // The log card is missing until the constructor has made it, and an empty search stands in for
    // it until then. The shared store is read anew at each call.
    return TessellariumDiagnosticsActivityLog::filteredEntries(
        TessellariumActivityLogStore::shared().entries(),
        activityLogCard_ ? activityLogCard_->searchText() : "");
}

void TessellariumDiagnosticsWindowView::copyActivityLog(
    const std::vector<TessellariumActivityLogEntry>& entries) const
{
    QApplication::clipboard()->setText(
        diagnosticsQt(TessellariumDiagnosticsActivityLog::copiedText(entries)));
}

// Places the engine and renterd cards side by side or one above the other. It is called on every
// resize of the view, so an arrangement that is already in place returns at once.
void TessellariumDiagnosticsWindowView::arrange(bool wide)
{
    if (hasArranged_ && wide == isWide_)
        return;
    // Remembers whether there was an earlier arrangement before the flag is overwritten; the labs
    // are asked to look again just when a real switch takes place.
    const bool changed = hasArranged_;
    hasArranged_ = true;
    isWide_ = wide;
    if (engineCard_)
        pair_->removeWidget(engineCard_);
    pair_->removeWidget(renterdCard_);
    int cell = 0;
    // Counts cells over the cards that exist. Side by side, the engine card is at row 0, column 0
    // and the renterd card at row 0, column 1; stacked, they are at rows 0 and 1 of column 0.
    // Without an engine the renterd card takes cell 0 either way.
    for (QWidget* card : {static_cast<QWidget*>(engineCard_), static_cast<QWidget*>(renterdCard_)}) {
        if (!card)
            continue;
        pair_->addWidget(card, wide ? 0 : cell, wide ? cell : 0, Qt::AlignTop);
        ++cell;
    }
    pair_->setColumnStretch(0, 1);
    // In the stacked arrangement the second column is empty, and a stretch of 0 keeps it from
    // taking half the width.
    pair_->setColumnStretch(1, wide ? 1 : 0);
    // The cards of the new arrangement come on screen anew: the labs look again.
    if (changed) {
        if (auto* installLab = host_.services().installLab)
            installLab->checkMacAccessNow();
        if (auto* recoveryLab = host_.services().recoveryLab)
            recoveryLab->refreshSeedAndSavedSetups();
    }
}

bool TessellariumDiagnosticsWindowView::eventFilter(QObject* watched, QEvent* event)
{
    // The filter is installed on the scroll area's viewport, whose width leaves out a visible
    // scroll bar. The event still goes on to the base class and so to the viewport itself.
    if (event->type() == QEvent::Resize && column_)
        column_->setMaximumWidth(static_cast<int>(TessellariumDiagnosticsWindowLayout::columnWidth(
            static_cast<QResizeEvent*>(event)->size().width())));
    return QWidget::eventFilter(watched, event);
}

void TessellariumDiagnosticsWindowView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The choice of arrangement goes by the width of the whole view, while the column's limit goes
    // by the viewport. A scroll bar that comes or goes therefore cannot switch the arrangement
    // back and forth.
    arrange(TessellariumDiagnosticsWindowLayout::usesWideArrangement(event->size().width()));
}

void TessellariumDiagnosticsWindowView::keyPressEvent(QKeyEvent* event)
{
    // Escape counts just without modifiers. Ctrl+W is tested by itself because the standard close
    // shortcut differs between platforms. Keys arrive here when the focused widget has not used
    // them.
    const bool closes = (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) ||
                        event->matches(QKeySequence::Close) ||
                        (event->key() == Qt::Key_W && event->modifiers() == Qt::ControlModifier);
    if (!closes) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    // Closes the top-level window that holds this view, not the view inside it.
    window()->close();
}

void TessellariumDiagnosticsWindowView::scheduleRefresh()
{
    // The exchange is atomic, so of several callers, even on different threads, one finds false
    // and posts, and the others return. Five changes published before the event loop gets to the
    // posted call lead to one refresh.
    if (isRefreshScheduled_.exchange(true))
        return;
    eventloop::postToMainThread([view = QPointer<TessellariumDiagnosticsWindowView>(this)] {
        if (!view)
            return;
        // Cleared before the refresh and not after it. A change published while the cards are
        // being drawn then posts another refresh, where the other order would lose it until the
        // next change.
        view->isRefreshScheduled_ = false;
        view->refresh();
    });
}

// Redraws the cards in place and has to run on the main thread, as it touches widgets. The
// services reach it through scheduleRefresh(); the cards' own handlers call it directly after a
// press or a change of the search.
void TessellariumDiagnosticsWindowView::refresh()
{
    // Every figure from one copy of the daemon's state, never from fields read at different moments.
    const auto daemon = host_.services().renterd->liveState.get();
    if (engineCard_)
        engineCard_->refresh(daemon);
    renterdCard_->refresh(daemon);
    if (recoveryLabCard_)
        recoveryLabCard_->refresh();
    // The list gets the filtered entries, while the flag looks at the whole log, so a search
    // without a match is not mistaken for an empty log.
    activityLogCard_->refresh(filteredActivityLogEntries(),
                              !TessellariumActivityLogStore::shared().entries().empty());
}

} // namespace tess
