/*
 * Turns an RSS update feed into a list of releases and picks the one that beats a given version.
 * parseAppcastFeed walks the XML once and throws rather than return part of a feed.
 * newestItemAbove then ranks the items through compareVersions. Nothing is kept between calls, and
 * the caller supplies the XML as text.
 */
#include "platform/update/AppcastFeed.h"

#include <QXmlStreamReader>

#include <algorithm>
#include <charconv>

namespace tess {

namespace {
// Elements are matched by this namespace URI, so the prefix a feed binds to it does not matter.
// The text must equal the feed's declaration exactly.
constexpr auto kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";
}

std::vector<AppcastItem> parseAppcastFeed(std::string_view xml)
{
    QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
    std::vector<AppcastItem> items;
    // Holds a value only between an item's start and end tags. Outside them a title is ignored, so
    // the channel's own title never lands in a release.
    std::optional<AppcastItem> current;
    bool sawChannel = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            const auto name = reader.name();
            const bool sparkle = reader.namespaceUri() == QLatin1String(kSparkleNamespace);
            if (name == QLatin1String("channel")) {
                sawChannel = true;
            } else if (name == QLatin1String("item")) {
                current = AppcastItem{};
            } else if (current && name == QLatin1String("title") && !sparkle) {
                current->title = reader.readElementText().toStdString();
            } else if (current && sparkle && name == QLatin1String("version")) {
                current->version = reader.readElementText().trimmed().toStdString();
            } else if (current && sparkle && name == QLatin1String("shortVersionString")) {
                current->shortVersion = reader.readElementText().trimmed().toStdString();
            } else if (current && sparkle && name == QLatin1String("releaseNotesLink")) {
                current->releaseNotesLink = reader.readElementText().trimmed().toStdString();
            } else if (current && name == QLatin1String("enclosure")) {
                const auto attributes = reader.attributes();
                // Attributes fill only what is still empty, and a version element read later
                // overwrites them, so the element wins in either order.
                if (current->version.empty())
                    current->version =
                        attributes.value(QLatin1String(kSparkleNamespace), QLatin1String("version"))
                            .toString()
                            .toStdString();
                if (current->shortVersion.empty())
                    current->shortVersion =
                        attributes
                            .value(QLatin1String(kSparkleNamespace), QLatin1String("shortVersionString"))
                            .toString()
                            .toStdString();
            }
        } else if (reader.isEndElement() && reader.name() == QLatin1String("item") && current) {
            // An item with neither version form cannot be ranked, so it is dropped without failing
            // the feed.
            if (!current->version.empty() || !current->shortVersion.empty())
                items.push_back(std::move(*current));
            current.reset();
        }
    }
    // Malformed or truncated XML discards the items already gathered. A channel without items is
    // no error and gives an empty list.
    if (reader.hasError() || !sawChannel)
        throw AppcastFeedError("The update feed could not be read.");
    return items;
}

int compareVersions(std::string_view left, std::string_view right)
{
    const auto split = [](std::string_view text) {
        std::vector<std::string_view> parts;
        std::size_t start = 0;
        // Empty parts are kept: "1." gives "1" and "", and empty text gives one empty part.
        while (start <= text.size()) {
            const auto end = text.find('.', start);
            parts.push_back(
                text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        return parts;
    };
    const auto a = split(left), b = split(right);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // The shorter version is padded with "0", so "1.2" and "1.2.0" compare as equal.
        const auto x = i < a.size() ? a[i] : std::string_view("0");
        const auto y = i < b.size() ? b[i] : std::string_view("0");
        unsigned long long nx = 0, ny = 0;
        const auto rx = std::from_chars(x.data(), x.data() + x.size(), nx);
        const auto ry = std::from_chars(y.data(), y.data() + y.size(), ny);
        // Both parts must be digits to their end and fit the type. "2b" stops the parse after the
        // 2, so "2b" against "2" compares as text and ranks higher.
        const bool numbers = rx.ec == std::errc() && rx.ptr == x.data() + x.size() && ry.ec == std::errc() &&
                             ry.ptr == y.data() + y.size();
        if (numbers) {
            if (nx != ny)
                return nx < ny ? -1 : 1;
        } else if (const int c = x.compare(y); c != 0) {
            return c < 0 ? -1 : 1;
        }
    }
    return 0;
}

std::optional<AppcastItem> newestItemAbove(const std::vector<AppcastItem>& items,
                                           std::string_view currentVersion)
{
    std::optional<AppcastItem> newest;
    for (const auto& item : items) {
        const auto& version = item.shortVersion.empty() ? item.version : item.shortVersion;
        if (compareVersions(version, currentVersion) <= 0)
            continue;
        const auto& best =
            newest ? (newest->shortVersion.empty() ? newest->version : newest->shortVersion) : std::string();
        // Strictly above, so of two items with equal versions the one listed first is kept.
        if (!newest || compareVersions(version, best) > 0)
            newest = item;
    }
    return newest;
}

} // namespace tess
