#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tess {

// The program's name on the desktop: its desktop entry's name (with ".desktop") and its session-bus service.
inline constexpr const char* kDesktopApplicationIdentifier = "io.quorvatel.Tessellarium";

// What the Install Lab reads of a desktop entry (the launcher, its file-manager actions, the
// autostart copy).
struct TessellariumDesktopEntry {
    // The program its main Exec line starts, unquoted.
    std::string program;
    // The actions it lists that also have a group of their own with an Exec line.
    std::set<std::string> actions;
    // Hidden=true or X-GNOME-Autostart-enabled=false: the user switched the entry off.
    bool isSwitchedOff = false;
    bool operator==(const TessellariumDesktopEntry&) const = default;
};

// Parses a desktop entry's text; none without a [Desktop Entry] group.
std::optional<TessellariumDesktopEntry> parseDesktopEntry(std::string_view text);
// Reads and parses the file; none when it is missing or unreadable.
std::optional<TessellariumDesktopEntry> readDesktopEntry(const std::filesystem::path& path);

// The program quoted for an Exec line: always in double quotes, with ", `, $ and \ escaped.
std::string quotedDesktopEntryProgram(const std::filesystem::path& program);

// The entry's text with the program of every Exec line replaced by `program`; the arguments after it
// stay as they are.
std::string desktopEntryLaunching(std::string_view text, const std::filesystem::path& program);

// The XDG autostart entry: written when starting at login is enabled, removed when it is disabled.
std::filesystem::path autostartEntryPath();
void setLaunchesAtLogin(bool enabled, const std::filesystem::path& executable);

} // namespace tess
