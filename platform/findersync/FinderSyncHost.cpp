/*
 * Answers JSON request lines about badges, menus and actions by asking a file-manager extension,
 * and holds the badge state between the requests. RequestServer collects lines from a descriptor
 * on the event loop, answerRequestLine turns each into calls on the Host, and the Host passes them
 * to its extension. The Host keeps identifiers by path apart from images by identifier and joins
 * them only when a badge is read. Paths whose badge changed gather in the Host until the next
 * successful answer carries them off. The remaining functions read file URLs, find and start
 * applications through desktop entries, and list mounted volumes.
 */
#include "platform/findersync/FinderSyncHost.h"

#include <QByteArray>
#include <QProcess>
#include <QSocketNotifier>
#include <QStorageInfo>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace tess::findersync {

namespace {

// The texts are the form a kind takes in a request. Both lookups below search this one table, so a
// new kind needs a row here and a larger array size.
constexpr std::array<std::pair<MenuKind, std::string_view>, 4> kMenuKinds{{
    {MenuKind::contextualMenuForItems, "contextualMenuForItems"},
    {MenuKind::contextualMenuForContainer, "contextualMenuForContainer"},
    {MenuKind::contextualMenuForSidebar, "contextualMenuForSidebar"},
    {MenuKind::toolbarItemMenu, "toolbarItemMenu"},
}};

// The symbols the extensions name, and the icon theme's emblems that draw them here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSymbolEmblems{{
    {"arrow.up.folder.fill", "emblem-shared"},
    {"externaldrive.badge.checkmark", "emblem-downloads"},
    {"checkmark.circle.fill", "emblem-default"},
    {"arrow.triangle.2.circlepath.circle", "emblem-synchronizing"},
    {"exclamationmark.triangle.fill", "emblem-important"},
}};

// Compares whole path components: "/home/a" encloses itself and "/home/a/b" but not "/home/ab",
// because the character after the folder's text has to be a slash.
bool encloses(const std::string& folder, const std::string& path)
{
    // The root already ends in its slash, so the general test would look for a second one: for
    // "/usr" it would compare 'u' with '/' and fail.
    if (folder == "/")
        return !path.empty() && path.front() == '/';
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

// A value of the wrong JSON type throws, which answerRequestLine turns into an error answer. A
// text that is no local path is only left out, so the result can be shorter than the list.
std::vector<std::string> pathsOf(const nlohmann::json& value)
{
    std::vector<std::string> paths;
    if (!value.is_array())
        throw std::invalid_argument("The request's paths are not a list of texts.");
    for (const auto& item : value) {
        if (!item.is_string())
            throw std::invalid_argument("The request's paths are not a list of texts.");
        const auto path = pathOfFileURL(item.get<std::string>());
        if (path)
            paths.push_back(*path);
    }
    return paths;
}

nlohmann::json menuJSON(const Menu& menu)
{
    auto items = nlohmann::json::array();
    for (const auto& item : menu.items) {
        nlohmann::json entry = {{"title", item.title}, {"action", item.action}, {"enabled", item.enabled}};
        // The entry has a list of paths even when the item carries none, so a reader needs no case
        // for a missing key. An "invoke" request takes the action and paths in this same form.
        entry["paths"] =
            item.representedObject ? nlohmann::json(*item.representedObject) : nlohmann::json::array();
        items.push_back(std::move(entry));
    }
    return {{"title", menu.title}, {"items", std::move(items)}};
}

} // namespace

std::string_view rawValue(MenuKind kind)
{
    for (const auto& [value, text] : kMenuKinds)
        if (value == kind)
            return text;
    // A kind without a row in the table gives an empty text.
    return {};
}

std::optional<MenuKind> menuKindFromRawValue(std::string_view text)
{
    for (const auto& [value, name] : kMenuKinds)
        if (name == text)
            return value;
    return std::nullopt;
}

std::optional<SymbolImage> systemSymbolImage(std::string_view symbolName,
                                             std::string_view accessibilityDescription)
{
    for (const auto& [symbol, emblem] : kSymbolEmblems)
        if (symbol == symbolName)
            return SymbolImage{std::string(emblem), std::string(accessibilityDescription)};
    return std::nullopt;
}

std::optional<std::string> pathOfFileURL(std::string_view text)
{
    if (text.starts_with("/"))
        return std::string(text);
    if (!text.starts_with("file://"))
        return std::nullopt;
    const QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (!url.isValid() || !url.isLocalFile())
        return std::nullopt;
    // An item of another computer ("file://host/...") is not ours to name; "localhost" is this one.
    if (!url.host().isEmpty() && url.host() != QStringLiteral("localhost"))
        return std::nullopt;
    auto path = url.path(QUrl::FullyDecoded).toStdString();
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    return path;
}

// ---------------------------------------------------------------------------------------------------

void Host::setDirectoryURLs(const std::set<std::string>& directories)
{
    directories_ = directories;
    // Counts each assignment, also one that sets the same folders again.
    ++directoryAssignments_;
}

void Host::setBadgeIdentifier(const std::string& identifier, const std::string& url)
{
    // Badges are keyed by plain path, so a URL and the path it stands for share one entry. A text
    // that is neither is kept as its own key.
    const auto path = pathOfFileURL(url).value_or(url);
    auto& badge = badges_[path];
    // A path seen for the first time starts with the empty identifier, so setting an empty one on
    // it is no change and is not reported.
    if (badge == identifier)
        return;
    badge = identifier;
    // Several changes to one path between two answers are listed once; the reader gets the latest
    // identifier when it asks for the badge.
    if (std::find(changed_.begin(), changed_.end(), path) == changed_.end())
        changed_.push_back(path);
}

bool Host::setBadgeImage(const SymbolImage& image, const std::string& label, const std::string& identifier)
{
    // The empty identifier stands for no badge, so no image may be registered under it.
    if (identifier.empty() || image.iconName.empty())
        return false;
    registered_[identifier] = {image, label};
    return true;
}

bool Host::isMonitored(const std::string& path) const
{
    return std::any_of(directories_.begin(), directories_.end(),
                       [&](const std::string& folder) { return encloses(folder, path); });
}

// The image is looked up at each read, so one registered after the identifier was set still takes
// effect. An identifier without an image is returned with emblem and label left at their defaults.
Host::Badge Host::currentBadge(const std::string& path) const
{
    Badge badge;
    if (const auto found = badges_.find(path); found != badges_.end())
        badge.identifier = found->second;
    if (const auto image = registered_.find(badge.identifier);
        !badge.identifier.empty() && image != registered_.end()) {
        badge.emblem = image->second.first.iconName;
        badge.label = image->second.second;
    }
    return badge;
}

Host::Badge Host::badgeForItem(const std::string& path)
{
    // The extension is asked first, so an identifier it sets before returning is already in this
    // result. One it sets later reaches the reader through the changed paths. Outside the
    // monitored folders it is not asked, but a badge already stored is still returned.
    if (extension_ && isMonitored(path))
        extension_->requestBadgeIdentifierForURL(path);
    return currentBadge(path);
}

Menu Host::menuForSelection(std::optional<std::vector<std::string>> selection,
                            std::optional<std::string> target, MenuKind kind)
{
    // Stored before the extension is asked, so that it can read the selection and target while it
    // builds the menu. They stay in place until the next menu request replaces them.
    selection_ = std::move(selection);
    target_ = std::move(target);
    return extension_ ? extension_->menuForMenuKind(kind) : Menu{};
}

bool Host::chooseMenuItem(const MenuItem& item)
{
    if (!extension_ || item.action.empty() || !item.enabled)
        return false;
    // The result tells that the action was handed to the extension, not how the action went.
    extension_->performAction(item.action, item);
    return true;
}

std::vector<std::string> Host::takeChangedItems()
{
    // Leaves the list empty, so each change is handed out once.
    return std::exchange(changed_, {});
}

// ---------------------------------------------------------------------------------------------------

std::string answerRequestLine(Host& host, Extension& extension, std::string_view line)
{
    nlohmann::json answer;
    try {
        const auto request = nlohmann::json::parse(line);
        if (!request.is_object() || !request.contains("request") || !request["request"].is_string())
            throw std::invalid_argument("The request names no request.");
        const auto kind = request["request"].get<std::string>();
        if (kind == "badges") {
            auto badges = nlohmann::json::object();
            // A request without "paths" counts as an empty list and gets an empty "badges" object.
            for (const auto& path : pathsOf(request.value("paths", nlohmann::json::array()))) {
                const auto badge = host.badgeForItem(path);
                badges[path] = {
                    {"identifier", badge.identifier}, {"emblem", badge.emblem}, {"label", badge.label}};
            }
            answer["badges"] = std::move(badges);
        } else if (kind == "menu") {
            // No selection and an empty selection are kept apart: a missing or null "paths" leaves
            // this unset, while [] gives a list with nothing in it.
            std::optional<std::vector<std::string>> selection;
            if (request.contains("paths") && !request["paths"].is_null())
                selection = pathsOf(request["paths"]);
            std::optional<std::string> target;
            if (request.contains("target") && request["target"].is_string())
                target = pathOfFileURL(request["target"].get<std::string>());
            auto menuKind = MenuKind::contextualMenuForItems;
            // A kind that is not in the table falls back to the menu for items instead of failing
            // the request.
            if (request.contains("kind") && request["kind"].is_string())
                menuKind = menuKindFromRawValue(request["kind"].get<std::string>()).value_or(menuKind);
            answer = menuJSON(host.menuForSelection(std::move(selection), std::move(target), menuKind));
        } else if (kind == "invoke") {
            if (!request.contains("action") || !request["action"].is_string())
                throw std::invalid_argument("The request names no action.");
            MenuItem item;
            item.action = request["action"].get<std::string>();
            // The item is rebuilt from the request alone and not matched against a menu sent
            // earlier; fields the request does not set keep their defaults.
            item.representedObject = pathsOf(request.value("paths", nlohmann::json::array()));
            answer["performed"] = host.chooseMenuItem(item);
        } else if (kind == "toolbar") {
            answer["name"] = extension.toolbarItemName();
            answer["toolTip"] = extension.toolbarItemToolTip();
            answer["emblem"] = extension.toolbarItemImage().iconName;
        } else if (kind == "directories") {
            answer["directories"] = host.directoryURLs();
        } else {
            throw std::invalid_argument("The request \"" + kind + "\" is not known.");
        }
    } catch (const nlohmann::json::exception&) {
        // The library's exceptions also derive from std::exception, so this handler has to come
        // before the general one to give its fixed text.
        return nlohmann::json{{"error", "The request is not a JSON object."}}.dump();
    } catch (const std::exception& error) {
        return nlohmann::json{{"error", error.what()}}.dump();
    }
    // Reached only when the request succeeded: an error answer returns above and leaves the
    // changes waiting for the next good one. A badge set for the first time during a "badges"
    // request therefore appears under both "badges" and "changed".
    answer["changed"] = host.takeChangedItems();
    return answer.dump();
}

// ---------------------------------------------------------------------------------------------------

struct RequestServer::State {
    // Held by reference, so the host and the extension must outlive the server.
    Host& host;
    Extension& extension;
    int descriptor;
    std::function<void(const std::string&)> output;
    std::function<void()> finished;
    std::unique_ptr<QSocketNotifier> notifier;
    // Input received after the last newline, kept until the rest of its line arrives.
    std::string pending;
    bool ended = false;

    void readAvailable()
    {
        char buffer[65536];
        // One read for each activation: the notifier fires again while input remains, and a second
        // read here could block the event loop on a blocking descriptor.
        const auto count = ::read(descriptor, buffer, sizeof buffer);
        if (count <= 0) {
            // An interrupted read or one with nothing to give is no end; the next activation tries
            // again. Zero bytes mean the end of input, and other errors are treated the same way.
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            end();
            return;
        }
        pending.append(buffer, static_cast<std::size_t>(count));
        // One read can bring several lines or part of one. With "a\nb" pending, "a" is answered
        // and "b" stays.
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            const auto line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (!line.empty())
                output(answerRequestLine(host, extension, line) + "\n");
        }
    }

    void end()
    {
        if (ended)
            return;
        ended = true;
        // A descriptor at its end keeps reporting itself readable, so without this the notifier
        // would fire again and again.
        notifier->setEnabled(false);
        if (finished)
            finished();
    }
};

RequestServer::RequestServer(Host& host, Extension& extension, int inputDescriptor,
                             std::function<void(const std::string&)> output, std::function<void()> finished)
    : state_(std::make_unique<State>(State{
          host, extension, inputDescriptor, std::move(output), std::move(finished), nullptr, {}, false}))
{
    // Made once the state has its final address, because the handler below holds a plain pointer
    // to it. The state owns the notifier, so the connection goes when the state does.
    state_->notifier = std::make_unique<QSocketNotifier>(inputDescriptor, QSocketNotifier::Read);
    QObject::connect(state_->notifier.get(), &QSocketNotifier::activated,
                     [state = state_.get()] { state->readAvailable(); });
}

RequestServer::~RequestServer() = default;

// ---------------------------------------------------------------------------------------------------

namespace {

// The order is the order of search: the user's own folder comes first, so an entry there takes
// precedence over a system one of the same name.
std::vector<std::filesystem::path> applicationFolders()
{
    std::vector<std::filesystem::path> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is passed over and the folder under HOME is used in its place.
    if (dataHome && *dataHome && dataHome[0] == '/')
        folders.emplace_back(std::filesystem::path(dataHome) / "applications");
    else if (const char* home = std::getenv("HOME"); home && *home)
        folders.emplace_back(std::filesystem::path(home) / ".local" / "share" / "applications");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string_view dirs = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
    // Empty and relative parts are dropped: "/a::b:/c" gives "/a/applications" and
    // "/c/applications".
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const auto folder = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        if (!folder.empty() && folder.front() == '/')
            folders.emplace_back(std::filesystem::path(std::string(folder)) / "applications");
    }
    return folders;
}

// The words of an Exec value by the desktop entry rules: double quotes group, and inside them a
// backslash escapes ", `, $ and \.
std::vector<std::string> execWords(std::string_view value)
{
    std::vector<std::string> words;
    std::string word;
    // Kept apart from the word's text so that a pair of quotes with nothing between them still
    // yields an empty word.
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < value.size()) {
                word += value[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            // A quote does not start a new word by itself: a"b c"d is the single word "ab cd".
            quoted = true;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::exchange(word, {}));
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word has no blank after it to close it.
    if (inWord)
        words.push_back(word);
    return words;
}

} // namespace

std::optional<std::vector<std::string>> applicationCommandForDesktopIdentifier(std::string_view identifier)
{
    // The search goes on to the next folder when an entry is missing or yields no command, so a
    // returned command has at least one word.
    for (const auto& folder : applicationFolders()) {
        std::ifstream entry(folder / (std::string(identifier) + ".desktop"));
        if (!entry)
            continue;
        std::string line;
        bool inMainGroup = false;
        while (std::getline(entry, line)) {
            if (line.starts_with("[")) {
                // Other groups, such as those of an entry's actions, have Exec lines of their own,
                // which must not be taken for the application's.
                inMainGroup = line == "[Desktop Entry]";
                continue;
            }
            if (!inMainGroup || !line.starts_with("Exec="))
                continue;
            std::vector<std::string> command;
            for (auto& word : execWords(std::string_view(line).substr(5))) {
                // Field codes stand for files or URLs, and none are passed here. The command ends
                // at the first one: "Exec=app --open %U" gives "app" and "--open".
                if (word.starts_with("%"))
                    break;
                command.push_back(std::move(word));
            }
            if (!command.empty())
                return command;
        }
    }
    return std::nullopt;
}

void openApplicationWithDesktopIdentifier(std::string_view identifier)
{
    const auto command = applicationCommandForDesktopIdentifier(identifier);
    // An application that is not installed is passed over without a word to the caller.
    if (!command)
        return;
    QStringList arguments;
    // The first word is the program itself and is set separately below.
    for (std::size_t i = 1; i < command->size(); ++i)
        arguments << QString::fromStdString((*command)[i]);
    // The caller neither waits for the start nor reads its outcome, so what the started program says on
    // its output is not the caller's to print: a copy already running answers the start with "already
    // running" after it has taken the reopen, which in a file-manager action's output read as if the
    // action had been refused. Its error output still goes where the caller's goes.
    QProcess process;
    process.setProgram(QString::fromStdString(command->front()));
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    // A detached process does not belong to this QProcess, so it runs on when the local object is
    // destroyed at the end of the function.
    process.startDetached();
}

std::vector<std::string> mountedVolumePaths()
{
    std::vector<std::string> volumes;
    for (const auto& volume : QStorageInfo::mountedVolumes()) {
        // A volume that is not ready cannot be relied on for its details, so it is left out before
        // they are read.
        if (!volume.isValid() || !volume.isReady())
            continue;
        const auto type = volume.fileSystemType().toStdString();
        const auto path = volume.rootPath().toStdString();
        // What a file manager leaves out of its list of places: the system's own mounts.
        if (path.starts_with("/proc") || path.starts_with("/sys") || path.starts_with("/dev") ||
            path.starts_with("/run/user") || type == "tmpfs" || type == "overlay" || type == "squashfs")
            continue;
        volumes.push_back(path);
    }
    return volumes;
}

} // namespace tess::findersync
