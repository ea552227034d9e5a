#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The file manager as the badge-and-menu extension sees it, and the host that drives that extension the
// way a file manager would. The file managers of this desktop (Nautilus through its Python extension,
// Dolphin through its service menus) know nothing of our extension: they ask the host, one request at a
// time, for the emblems of the items they show and the menu of a selection, and tell it which menu item
// was chosen. Items are named by absolute paths; a "file://" URL is accepted wherever a path is.
namespace tess::findersync {

// The kinds of menu the file manager asks for; the extension may answer them all alike.
enum class MenuKind {
    contextualMenuForItems,
    contextualMenuForContainer,
    contextualMenuForSidebar,
    toolbarItemMenu
};

std::string_view rawValue(MenuKind kind);
std::optional<MenuKind> menuKindFromRawValue(std::string_view text);

// One entry of a menu. An item without an action cannot be chosen.
struct MenuItem {
    std::string title;
    // The extension's action (its selector name, such as "warpSelectedItems:"); empty for none.
    std::string action;
    // What the item acts on, as the extension left it; the host hands it back unchanged when the item is
    // chosen. None when the extension set nothing.
    std::optional<std::vector<std::string>> representedObject;
    bool enabled = true;
    bool operator==(const MenuItem&) const = default;
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
    bool operator==(const Menu&) const = default;
};

// A system image for a badge or the toolbar: a freedesktop icon name and what a screen reader says of
// it.
struct SymbolImage {
    std::string iconName;
    std::string accessibilityDescription;
    bool operator==(const SymbolImage&) const = default;
};

// The system image that stands for a symbol name of the extension's tables, with the description given;
// none for a symbol this desktop has no image for. The names are those of the icon theme's emblems, so
// that a file manager can draw them over an item's icon.
std::optional<SymbolImage> systemSymbolImage(std::string_view symbolName,
                                             std::string_view accessibilityDescription);

// A path named by an absolute path or a "file://" URL (percent-decoded); none for anything else.
std::optional<std::string> pathOfFileURL(std::string_view text);

// What the extension asks of the file manager.
class Controller {
public:
    virtual ~Controller() = default;
    // The folders whose items (and their descendants') the file manager asks badges for.
    virtual void setDirectoryURLs(const std::set<std::string>& directories) = 0;
    // The badge of the item named exactly so; "" takes the badge away.
    virtual void setBadgeIdentifier(const std::string& identifier, const std::string& url) = 0;
    // Registers a badge's image and label under its identifier; false when the file manager refused it.
    virtual bool setBadgeImage(const SymbolImage& image, const std::string& label,
                               const std::string& identifier) = 0;
    // The items selected where the menu was opened; none when the file manager reports no selection
    // list at all (an empty list is a selection of nothing).
    virtual std::optional<std::vector<std::string>> selectedItemURLs() const = 0;
    // The folder the menu was opened on, when there is one.
    virtual std::optional<std::string> targetedURL() const = 0;
};

// What the file manager calls on the extension.
class Extension {
public:
    virtual ~Extension() = default;
    // Sets the item's badge through the controller.
    virtual void requestBadgeIdentifierForURL(const std::string& url) = 0;
    virtual std::string toolbarItemName() = 0;
    virtual std::string toolbarItemToolTip() = 0;
    virtual SymbolImage toolbarItemImage() = 0;
    virtual Menu menuForMenuKind(MenuKind kind) = 0;
    // Runs the action of a chosen item, which is passed as the sender.
    virtual void performAction(const std::string& action, const MenuItem& sender) = 0;
};

// The host's side of the controller: it keeps what the extension told it and answers for it. One host
// drives one extension; both live on the main thread.
class Host : public Controller {
public:
    struct Badge {
        std::string identifier;
        // The registered image's icon name and label; empty when the identifier is "" or was never
        // registered.
        std::string emblem;
        std::string label;
        bool operator==(const Badge&) const = default;
    };

    void attach(Extension& extension) { extension_ = &extension; }

    // Controller.
    void setDirectoryURLs(const std::set<std::string>& directories) override;
    void setBadgeIdentifier(const std::string& identifier, const std::string& url) override;
    bool setBadgeImage(const SymbolImage& image, const std::string& label,
                       const std::string& identifier) override;
    std::optional<std::vector<std::string>> selectedItemURLs() const override { return selection_; }
    std::optional<std::string> targetedURL() const override { return target_; }

    // What the file manager does.
    // The badge the extension gives the item, asked for only when the item lies in a monitored folder
    // (an item outside them keeps whatever badge it had, as none was ever asked for).
    Badge badgeForItem(const std::string& path);
    // The menu for a selection (none: the file manager reports no selection list) and the folder it was
    // opened on.
    Menu menuForSelection(std::optional<std::vector<std::string>> selection,
                          std::optional<std::string> target,
                          MenuKind kind = MenuKind::contextualMenuForItems);
    // Chooses an item of the menu last built; false when it has no action or is disabled.
    bool chooseMenuItem(const MenuItem& item);

    // What the host knows.
    const std::set<std::string>& directoryURLs() const { return directories_; }
    bool isMonitored(const std::string& path) const;
    // The badge last set on the item, without asking the extension.
    Badge currentBadge(const std::string& path) const;
    const std::map<std::string, std::pair<SymbolImage, std::string>>& registeredBadges() const
    {
        return registered_;
    }
    // The items whose badge changed since the last call, in order of change, each once.
    std::vector<std::string> takeChangedItems();
    // How many times the directory set was given.
    int directoryAssignmentCount() const { return directoryAssignments_; }

private:
    Extension* extension_ = nullptr;
    std::set<std::string> directories_;
    int directoryAssignments_ = 0;
    std::map<std::string, std::string> badges_;
    std::map<std::string, std::pair<SymbolImage, std::string>> registered_;
    std::vector<std::string> changed_;
    std::optional<std::vector<std::string>> selection_;
    std::optional<std::string> target_;
};

// The requests of the file managers' integrations, one JSON object per line, answered with one JSON
// object per line:
//   {"request":"badges","paths":[...]}       ->
//   {"badges":{path:{"identifier","emblem","label"}},"changed":[...]}
//   {"request":"menu","paths":[...],"target":path,"kind":"contextualMenuForItems"}
//                                             ->
//                                             {"title","items":[{"title","action","enabled","paths"}],"changed"}
//   {"request":"invoke","action":"...","paths":[...]} -> {"performed":bool,"changed":[...]}
//   {"request":"toolbar"}                     -> {"name","toolTip","emblem","changed"}
//   {"request":"directories"}                 -> {"directories":[...],"changed"}
// "paths" of a menu request may be left out (no selection list). An invoke carries the item's paths
// as the menu gave them; the action runs with an item of that action and those paths. A line that is no
// such request is answered {"error": sentence}. "changed" lists the items whose badges the extension set
// meanwhile (a badge update from the program), so that the file manager asks for them again.
std::string answerRequestLine(Host& host, Extension& extension, std::string_view line);

// Serves the requests arriving on the descriptor (the standard input of the integration's helper) on
// the running main-thread event loop, writing each answer to `output` and flushing it; calls `finished`
// once the input ends. Work the extension schedules meanwhile (its timers and notifications) runs
// between requests.
class RequestServer {
public:
    RequestServer(Host& host, Extension& extension, int inputDescriptor,
                  std::function<void(const std::string&)> output, std::function<void()> finished);
    ~RequestServer();
    RequestServer(const RequestServer&) = delete;
    RequestServer& operator=(const RequestServer&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The program that owns the desktop identifier: the Exec line of its installed desktop entry
// ("<identifier>.desktop" in $XDG_DATA_HOME/applications, then in each folder of $XDG_DATA_DIRS), its
// program and the arguments before any field code; none when no entry names one.
std::optional<std::vector<std::string>> applicationCommandForDesktopIdentifier(std::string_view identifier);
// Starts that program detached, with no arguments of ours; does nothing when there is none. A program
// already running receives the start as a reopen. The outcome is not observed: the started program's
// standard output goes nowhere, its error output where the caller's goes.
void openApplicationWithDesktopIdentifier(std::string_view identifier);

// The mounted volumes the file manager lists, hidden ones (pseudo and system file systems) skipped.
std::vector<std::string> mountedVolumePaths();

} // namespace tess::findersync
