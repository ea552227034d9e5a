#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

// One release of an appcast (RSS) feed: the version it offers and its release-notes page.
struct AppcastItem {
    std::string title;
    std::string shortVersion; // sparkle:shortVersionString, or the enclosure's
    std::string version;      // sparkle:version, or the enclosure's
    std::string releaseNotesLink;
    bool operator==(const AppcastItem&) const = default;
};

class AppcastFeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The items of an appcast document; throws AppcastFeedError when it is not one.
std::vector<AppcastItem> parseAppcastFeed(std::string_view xml);

// Compares dotted versions number by number ("1.10" after "1.9"; missing parts count as 0; a part
// that is not a number compares as text). Negative, zero or positive.
int compareVersions(std::string_view left, std::string_view right);

// The newest item whose version is above `currentVersion`, if any.
std::optional<AppcastItem> newestItemAbove(const std::vector<AppcastItem>& items,
                                           std::string_view currentVersion);

} // namespace tess
