/*
 * Reads the few desktop-entry keys the program needs, rewrites the program on an entry's Exec
 * lines, and writes or removes the autostart entry. Parsing is tolerant: text is cut into lines, a
 * line without an equals sign is skipped, and an unreadable file gives the same empty result as
 * text without a main group. Reading and rewriting share one splitter for the first Exec word, so
 * the part replaced is exactly the part read as the program.
 */
#include "app/setup/TessellariumDesktopEntry.h"

#include "platform/base/AtomicFile.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace tess {

namespace {

// The result points into the caller's text, which must outlive it. Carriage returns count as
// blanks, so a file with CRLF line ends parses the same.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // A final newline adds no empty line: "a\n" gives one line, and empty text gives none.
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size())
                lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The first word of an Exec value and where the rest begins: a quoted word ends at its closing quote
// (backslash escapes the next character), a bare word at the first space.
std::pair<std::string, std::size_t> firstExecWord(std::string_view value)
{
    std::string word;
    std::size_t i = 0;
    // For "/opt/a b" --x in quotes as shown, the word is /opt/a b and the index is 10, just past
    // the closing quote, so the rest keeps its leading space. Without a closing quote the word
    // runs to the end.
    if (!value.empty() && value.front() == '"') {
        for (i = 1; i < value.size(); ++i) {
            // A backslash that ends the value has nothing to escape and is kept as it is.
            if (value[i] == '\\' && i + 1 < value.size()) {
                word += value[++i];
                continue;
            }
            if (value[i] == '"') {
                ++i;
                break;
            }
            word += value[i];
        }
        return {word, i};
    }
    while (i < value.size() && value[i] != ' ' && value[i] != '\t')
        word += value[i++];
    return {word, i};
}

std::set<std::string> listOf(std::string_view value)
{
    std::set<std::string> items;
    std::size_t start = 0;
    while (start < value.size()) {
        auto end = value.find(';', start);
        if (end == std::string_view::npos)
            end = value.size();
        const auto item = trimmed(value.substr(start, end - start));
        if (!item.empty())
            items.emplace(item);
        start = end + 1;
    }
    return items;
}

} // namespace

std::optional<TessellariumDesktopEntry> parseDesktopEntry(std::string_view text)
{
    constexpr std::string_view kActionGroup = "[Desktop Action ";
    TessellariumDesktopEntry entry;
    bool sawMain = false;
    std::string group;
    // Listed and described actions are gathered apart and compared after the loop, because an
    // action's group may stand before or after the Actions line.
    std::set<std::string> listed;
    std::set<std::string> described;
    for (const auto raw : linesOf(text)) {
        const auto line = trimmed(raw);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            group = std::string(line);
            sawMain = sawMain || group == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const auto key = trimmed(line.substr(0, equals));
        const auto value = trimmed(line.substr(equals + 1));
        if (group == "[Desktop Entry]") {
            if (key == "Exec")
                entry.program = firstExecWord(value).first;
            else if (key == "Actions")
                listed = listOf(value);
            else if ((key == "Hidden" && value == "true") ||
                     (key == "X-GNOME-Autostart-enabled" && value == "false"))
                entry.isSwitchedOff = true;
        } else if (group.starts_with(kActionGroup) && group.ends_with(']') && key == "Exec" &&
                   !value.empty()) {
            // "[Desktop Action Open]" gives Open. The prefix does not end in a bracket, so a
            // matching group is longer than the prefix and the length cannot wrap below zero.
            described.insert(group.substr(kActionGroup.size(), group.size() - kActionGroup.size() - 1));
        }
    }
    if (!sawMain)
        return std::nullopt;
    for (const auto& action : listed)
        if (described.contains(action))
            entry.actions.insert(action);
    return entry;
}

std::optional<TessellariumDesktopEntry> readDesktopEntry(const std::filesystem::path& path)
{
    std::string text;
    try {
        text = readWholeFile(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return parseDesktopEntry(text);
}

std::string quotedDesktopEntryProgram(const std::filesystem::path& program)
{
    std::string quoted = "\"";
    for (const char c : program.string()) {
        // These are undone by the backslash rule in firstExecWord, so a quoted path reads back
        // unchanged: a$b is written as a\$b.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

std::string desktopEntryLaunching(std::string_view text, const std::filesystem::path& program)
{
    std::string out;
    for (const auto raw : linesOf(text)) {
        const auto line = trimmed(raw);
        const auto equals = line.find('=');
        // Groups are not looked at, so the Exec lines of actions change too. A commented line has
        // the key #Exec and stays.
        if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == "Exec") {
            const auto value = trimmed(line.substr(equals + 1));
            // From "old %F" the rest is " %F", its space included, so it can follow the new
            // program directly.
            const auto rest = value.substr(firstExecWord(value).second);
            out += "Exec=" + quotedDesktopEntryProgram(program) + std::string(rest) + "\n";
            continue;
        }
        out += std::string(raw) + "\n";
    }
    return out;
}

std::filesystem::path autostartEntryPath()
{
    // An empty variable counts as unset. Without HOME either, the path falls under /.config.
    const char* configured = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path config =
        configured && *configured
            ? std::filesystem::path(configured)
            : std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".config";
    return config / "autostart" / (std::string(kDesktopApplicationIdentifier) + ".desktop");
}

void setLaunchesAtLogin(bool enabled, const std::filesystem::path& executable)
{
    const auto path = autostartEntryPath();
    if (!enabled) {
        // The error code keeps an absent entry or a failed removal from throwing; enabling, by
        // contrast, can throw.
        std::error_code error;
        std::filesystem::remove(path, error);
        return;
    }
    std::filesystem::create_directories(path.parent_path());
    writeFileAtomically(path,
                        "[Desktop Entry]\nType=Application\nName=Tessellarium\nExec=" +
                            quotedDesktopEntryProgram(executable) + "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n",
                        mode_t(0644));
}

} // namespace tess
