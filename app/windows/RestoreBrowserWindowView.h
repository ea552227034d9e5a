#pragma once

#include "app/presentation/TessellariumControlWindowPresentation.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QBoxLayout;
class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QListView;
class QMessageBox;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tess {

class RestoreBrowserModel;
struct RestoreBrowserSourceCard;
enum class RestoreBrowserSourceSection;
class RestoreBrowserRowList;
class RestoreBrowserSectionButton;
class Subscription;
class TessellariumWindowViewHost;
class TessellariumItemChooser;

// The restore browser in the control window's restore island: the search field and the sources on the
// left, the open source's details, file tree and restore panel on the right. Everything it shows comes
// from its model; the file tree is a list whose rows refer to the engine's nodes, so a folder of any
// size costs only the rows on screen.
class RestoreBrowserWindowView : public QWidget {
public:
    RestoreBrowserWindowView(TessellariumWindowViewHost& controller, bool isEmbeddedInConsumerIsland,
                             QWidget* parent = nullptr);
    ~RestoreBrowserWindowView() override;

    // The folder chooser for the destination (the file dialog, or a script in tests).
    void setItemChooser(std::shared_ptr<TessellariumItemChooser> chooser);
    RestoreBrowserModel* model() const { return model_.get(); }
    // Redraws every widget from the published states now, the file tree's rows taken anew among them.
    void refresh();
    // How many rows the file tree has taken from the model since the window was made: all of them at
    // each redraw after something that can change them (the open source, its tree, the folders opened,
    // the search), none at a redraw for anything else, which a running backup asks for at every file.
    std::uint64_t takenRowCount() const { return takenRowCount_; }
    // How many times the browser has drawn its widgets from the published states: once per turn of the
    // event loop that changed them while it is shown; while it is not shown, not for the live state.
    std::uint64_t redrawCount() const { return redrawCount_; }
    // The help text of the control under the pointer, shown at once in the browser's one help slot.
    const TessellariumIslandHelp& hoverHelp() const { return help_; }
    // No lower than its cards need at the width they have: a short window scrolls the browser instead
    // of squeezing the details and restore cards; only the file list gives up room, to its own minimum.
    QSize minimumSizeHint() const override;
    // The width the window leaves the island beside its controls. Where the sources column and the
    // open source's column do not fit side by side in it, the sources go above the open source, and
    // the island keeps inside the window rather than pushing the controls past its edge.
    void fitToRoom(int width);

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The widget's tool tip becomes the slot's text while the pointer rests on it.
    void attachHoverHelp(QWidget* widget, std::string identifier);
    void setHelp(const std::string& identifier, const std::string& value, bool hovering);
    void placeBrowserHelp();
    void build();
    void buildSidebar(QVBoxLayout* side, QWidget* sidebar);
    void buildDetails(QVBoxLayout* contents);
    void buildFiles(QVBoxLayout* contents);
    void buildRestorePanel(QVBoxLayout* contents);
    void scheduleRefresh(bool rowsMayHaveChanged = true);
    void redraw();
    // Names the widget for accessibility tools by its text table key.
    void nameFor(QWidget* widget, const char* key);
    QString text(const char* key) const;
    void readFiguresWithTheirWords();
    void refreshSidebar();
    void refreshDetails();
    void refreshFiles();
    void refreshRestorePanel();
    void refreshStyle();
    void rebuildSources();
    void rebuildCommonDocumentsSources();
    void rebuildWarpedSources();
    // One card per source of a section, each selecting its source by its key when clicked.
    void rebuildSectionCards(RestoreBrowserSourceSection section,
                             const std::vector<RestoreBrowserSourceCard>& cards, QWidget* holder,
                             QVBoxLayout* rows, std::string& shownKey,
                             std::function<void(const std::string&)> select);
    void refreshDialogs();
    void arrangeMetricTiles();
    // Side by side where `room_` holds both columns at their minimum widths, else one above the other.
    void arrangeColumns();
    int sideBySideMinimumWidth() const;
    void chooseDestination();

    TessellariumWindowViewHost& controller_;
    bool isEmbeddedInConsumerIsland_;
    std::unique_ptr<RestoreBrowserModel> model_;
    std::shared_ptr<TessellariumItemChooser> chooser_;
    std::vector<std::unique_ptr<Subscription>> subscriptions_;
    // Accessible names by key, looked up again on every refresh in the chosen language.
    std::vector<std::pair<QPointer<QWidget>, std::string>> accessibleNameKeys_;
    bool refreshPending_ = false;
    // Whether a change since the last redraw may have changed the file tree's rows.
    bool rowsMayHaveChanged_ = true;
    std::uint64_t takenRowCount_ = 0;
    std::uint64_t redrawCount_ = 0;
    // A change of the live state came while the browser was not shown: it redraws when it is shown.
    bool redrawWhenShown_ = false;
    std::string shownSourcesKey_;
    std::string shownDocumentsKey_;
    std::string shownWarpedKey_;
    TessellariumIslandHelp help_;
    QLabel* helpSlot_ = nullptr;

    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QFrame* searchPlate_ = nullptr;
    QLineEdit* search_ = nullptr;
    QLabel* searchProgress_ = nullptr;
    QToolButton* clearSearch_ = nullptr;
    QLabel* sidebarTitle_ = nullptr;
    QPushButton* reload_ = nullptr;
    QScrollArea* sourceScroll_ = nullptr;
    RestoreBrowserSectionButton* backupsHeader_ = nullptr;
    QLabel* backupsLoading_ = nullptr;
    QLabel* backupsDeleting_ = nullptr;
    QLabel* backupsEmpty_ = nullptr;
    // Says what the stored backups the list leaves out are.
    QLabel* backupsUnlisted_ = nullptr;
    QWidget* backupRowsHolder_ = nullptr;
    QVBoxLayout* backupRows_ = nullptr;
    RestoreBrowserSectionButton* warpedHeader_ = nullptr;
    QLabel* warpedEmpty_ = nullptr;
    QWidget* warpedRowsHolder_ = nullptr;
    QVBoxLayout* warpedRows_ = nullptr;
    RestoreBrowserSectionButton* documentsHeader_ = nullptr;
    QLabel* documentsEmpty_ = nullptr;
    // Why the empty list may not be the whole story (another account's or another computer's backups).
    QLabel* documentsNote_ = nullptr;
    QWidget* documentRowsHolder_ = nullptr;
    QVBoxLayout* documentRows_ = nullptr;
    QLabel* searchEmpty_ = nullptr;

    QLabel* detailsIcon_ = nullptr;
    QLabel* detailsTitle_ = nullptr;
    QLabel* detailsSource_ = nullptr;
    QLabel* detailsSubtitle_ = nullptr;
    QFrame* detailsCard_ = nullptr;
    QFrame* restoreCard_ = nullptr;
    QGridLayout* metrics_ = nullptr;
    // The column right of the sidebar: details, file list and restore cards.
    QVBoxLayout* contents_ = nullptr;
    QWidget* sidebar_ = nullptr;
    // The sidebar and the column beside it, and whether the first stands above the second.
    QBoxLayout* columns_ = nullptr;
    int room_ = 0;
    bool areColumnsStacked_ = false;
    int contentsNeededHeight(int width) const;
    void keepCardHeights();
    int lastNeededHeight_ = 0;
    int metricColumns_ = 0;
    std::vector<QFrame*> metricTiles_;
    std::vector<QLabel*> metricTitles_;
    std::vector<QLabel*> metricValues_;
    QPushButton* delete_ = nullptr;
    QLabel* backupBanner_ = nullptr;
    QLabel* auxiliaryBanner_ = nullptr;
    QLabel* loadingStrip_ = nullptr;
    QLabel* status_ = nullptr;

    QLabel* filesTitle_ = nullptr;
    QPushButton* expandAll_ = nullptr;
    QPushButton* collapse_ = nullptr;
    QPushButton* filesInfo_ = nullptr;
    QListView* tree_ = nullptr;
    RestoreBrowserRowList* rows_ = nullptr;
    QFrame* emptyCard_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyDetail_ = nullptr;

    QLabel* restoreTitle_ = nullptr;
    QPushButton* restoreInfo_ = nullptr;
    QLabel* restoringStrip_ = nullptr;
    std::vector<QFrame*> restoreTiles_;
    QLabel* selectionTitle_ = nullptr;
    QLabel* selectionValue_ = nullptr;
    QLabel* destinationTitle_ = nullptr;
    QLabel* destinationValue_ = nullptr;
    QPushButton* destination_ = nullptr;
    QPushButton* restore_ = nullptr;

    QMessageBox* review_ = nullptr;
    QMessageBox* final_ = nullptr;
};

} // namespace tess
