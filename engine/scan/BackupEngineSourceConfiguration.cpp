/*
 * Brings a backup source configuration into one canonical form and converts it to and from its
 * stored JSON. Normalizing resolves paths through resolvedPathText, drops repeated and nested
 * folders, and then matches the confirmation dates against the folders that are left. Decoding
 * repairs nothing: an unknown name, another version or a path that is not canonical refuses the
 * whole configuration, so a configuration should be normalized before it is encoded. The file URL
 * helpers at the end carry folder paths through the JSON, and systemRootPath works out from a home
 * path which folder holds its "Users" folder.
 */
#include "engine/scan/BackupEngineSourceConfiguration.h"

#include "core/IcuText.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/cache/BackupEngineManifestCache.h"
#include "engine/model/EngineJSON.h"
#include "engine/restore/BackupEngineSharedUtilities.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_set>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

namespace {

// Read in both directions: rawValue writes these names into the stored JSON and the parser looks
// them up again. Changing a name makes configurations stored with the old one fail to decode.
constexpr std::pair<BackupEngineProtectionSourcePreset, std::string_view> kPresets[] = {
    {BackupEngineProtectionSourcePreset::commonDocuments, "commonDocuments"},
    {BackupEngineProtectionSourcePreset::myMacFiles, "myMacFiles"},
    {BackupEngineProtectionSourcePreset::allPersonalFiles, "allPersonalFiles"},
    {BackupEngineProtectionSourcePreset::chooseFolders, "chooseFolders"},
};

// Besides the stored names, the row order here is the order in which
// allBackupEngineOptionalSourceExclusions lists the exclusions. A new enum value needs a row, or
// it is missing from that list and its name cannot be decoded.
constexpr std::pair<BackupEngineOptionalSourceExclusion, std::string_view> kExclusions[] = {
    {BackupEngineOptionalSourceExclusion::systemAndApplications, "systemAndApplications"},
    {BackupEngineOptionalSourceExclusion::userLibraryAndAppData, "userLibraryAndAppData"},
    {BackupEngineOptionalSourceExclusion::cachesLogsTemporaryTrash, "cachesLogsTemporaryTrash"},
    {BackupEngineOptionalSourceExclusion::timeMachineBackups, "timeMachineBackups"},
    {BackupEngineOptionalSourceExclusion::nestedMountedVolumes, "nestedMountedVolumes"},
    {BackupEngineOptionalSourceExclusion::tessellariumData, "tessellariumData"},
    {BackupEngineOptionalSourceExclusion::downloads, "downloads"},
    {BackupEngineOptionalSourceExclusion::developerBuildData, "developerBuildData"},
    {BackupEngineOptionalSourceExclusion::virtualMachines, "virtualMachines"},
    {BackupEngineOptionalSourceExclusion::largeGeneratedFiles, "largeGeneratedFiles"},
    {BackupEngineOptionalSourceExclusion::cloudOnlyPlaceholders, "cloudOnlyPlaceholders"},
};

#ifdef TESS_ENGINE_TEST_HOOKS
// Guards testFolder(), which the setter and systemRootPath may reach from different threads. As a
// function-local static it is built on first use, whatever the order of static initialization.
std::mutex& testFolderLock()
{
    static std::mutex lock;
    return lock;
}

std::optional<std::string>& testFolder()
{
    static std::optional<std::string> folder;
    return folder;
}
#endif

// True only strictly below the root, so a path is not inside itself. The slash must follow the
// root at once: for "/a/Doc" and "/a/Documents" the character at index 6 is "u", so the second is
// not inside the first. Expects a root without a trailing slash, as resolvedPathText gives it.
bool isInside(std::string_view path, std::string_view root)
{
    // The general test would look for a slash at index 1 and find the "a" of "/a", so "/" needs
    // its own rule: every longer absolute path is inside it.
    if (root == "/")
        return path.size() > 1 && path.front() == '/';
    return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Splits at slashes and drops empty pieces: "/a//b/" gives "a" and "b", and "/" gives none. The
// leading slash is not counted, which matters to the index arithmetic in systemRootPath.
std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            pieces.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Builds an absolute path from the first `count` pieces; `count` must not exceed the number of
// pieces. A count of zero gives "/".
std::string joinComponents(const std::vector<std::string>& pieces, std::size_t count)
{
    std::string path;
    for (std::size_t i = 0; i < count; ++i)
        path += "/" + pieces[i];
    return path.empty() ? "/" : path;
}

// The parent folder: "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, since the
// count stays at zero instead of wrapping below it.
std::string withoutLastComponent(std::string_view path)
{
    const auto pieces = components(path);
    return joinComponents(pieces, pieces.empty() ? 0 : pieces.size() - 1);
}

Json encodeFolder(const BackupEngineSourceFolder& folder)
{
    return {{"id", folder.id.uuidString()}, {"folderURL", directoryFileURLString(folder.path)}};
}

// The inverse of encodeFolder; the slash that ends the stored URL is dropped again by
// pathFromFileURLString. Both optionals are dereferenced at the end, which relies on fail() not
// returning.
BackupEngineSourceFolder decodeFolder(const Json& value, const std::string& path)
{
    JsonObjectReader r(value, path);
    const auto id = UUID::fromString(r.string("id"));
    if (!id)
        r.fail("id", "The value at " + r.pathOf("id") + " is not a UUID.");
    const auto folderPath = pathFromFileURLString(r.string("folderURL"));
    if (!folderPath)
        r.fail("folderURL", "The value at " + r.pathOf("folderURL") + " is not a file URL.");
    return {*id, *folderPath};
}

Json encodeSelection(const BackupEngineProtectionSourceSelection& s)
{
    std::vector<std::string> presets, exclusions;
    for (auto preset : s.presets)
        presets.emplace_back(rawValue(preset));
    for (auto exclusion : s.optionalExclusions)
        exclusions.emplace_back(rawValue(exclusion));
    // Sorted by stored name, so the written order depends neither on how the sets iterate nor on
    // the numeric values of the enums.
    std::sort(presets.begin(), presets.end());
    std::sort(exclusions.begin(), exclusions.end());
    Json json = {{"presets", presets},
                 {"customSourceFolders", Json::array()},
                 {"optionalExclusions", exclusions},
                 {"customExclusionPaths", s.customExclusionPaths},
                 {"customExcludedFileExtensions", s.customExcludedFileExtensions}};
    for (const auto& folder : s.customSourceFolders)
        json["customSourceFolders"].push_back(encodeFolder(folder));
    // An absent home path leaves the key out altogether, which the decoder reads back as no value.
    if (s.presetHomePath)
        json["presetHomePath"] = *s.presetHomePath;
    return json;
}

BackupEngineProtectionSourceSelection decodeSelection(const Json& value, const std::string& path)
{
    JsonObjectReader r(value, path);
    BackupEngineProtectionSourceSelection s;
    // An unknown name fails the decoding instead of being skipped, so a choice is not silently
    // lost. A name listed twice collapses in the set.
    for (const auto& raw : r.strings("presets")) {
        const auto preset = backupEngineProtectionSourcePreset(raw);
        if (!preset)
            r.fail("presets", "The value at " + r.pathOf("presets") + " names no protection preset.");
        s.presets.insert(*preset);
    }
    s.customSourceFolders = engine::readList<BackupEngineSourceFolder>(
        r.required("customSourceFolders"), r.pathOf("customSourceFolders"), decodeFolder);
    for (const auto& raw : r.strings("optionalExclusions")) {
        const auto exclusion = backupEngineOptionalSourceExclusion(raw);
        if (!exclusion)
            r.fail("optionalExclusions",
                   "The value at " + r.pathOf("optionalExclusions") + " names no exclusion.");
        s.optionalExclusions.insert(*exclusion);
    }
    s.customExclusionPaths = r.strings("customExclusionPaths");
    s.customExcludedFileExtensions = r.strings("customExcludedFileExtensions");
    s.presetHomePath = r.optionalString("presetHomePath");
    return s;
}

} // namespace

std::string_view rawValue(BackupEngineProtectionSourcePreset value)
{
    for (const auto& [kind, raw] : kPresets)
        if (kind == value)
            return raw;
    return "";
}

std::optional<BackupEngineProtectionSourcePreset> backupEngineProtectionSourcePreset(std::string_view raw)
{
    for (const auto& [kind, text] : kPresets)
        if (text == raw)
            return kind;
    return std::nullopt;
}

std::string_view rawValue(BackupEngineOptionalSourceExclusion value)
{
    for (const auto& [kind, raw] : kExclusions)
        if (kind == value)
            return raw;
    return "";
}

std::optional<BackupEngineOptionalSourceExclusion> backupEngineOptionalSourceExclusion(std::string_view raw)
{
    for (const auto& [kind, text] : kExclusions)
        if (text == raw)
            return kind;
    return std::nullopt;
}

const std::vector<BackupEngineOptionalSourceExclusion>& allBackupEngineOptionalSourceExclusions()
{
    // Built once, on the first call, which the language makes thread-safe for a local static. The
    // returned reference stays valid for the rest of the program.
    static const std::vector<BackupEngineOptionalSourceExclusion> all = [] {
        std::vector<BackupEngineOptionalSourceExclusion> list;
        for (const auto& [kind, raw] : kExclusions)
            list.push_back(kind);
        return list;
    }();
    return all;
}

std::string resolvedPathText(std::string_view path)
{
    // A scan asks this of every item, whose path is already canonical: such a path is its own
    // standard form.
    if (isCanonicalAbsolutePath(path))
        return std::string(path);
    std::string text = resolveStandardizedFileURL(path).string();
    // The containment tests and the sets of seen paths compare plain text, so "/a/" must become
    // "/a". The size check keeps "/" from becoming empty.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Resolves first, so that two spellings of one folder meet as equal text, then removes repeats,
// then nested folders. "/a/b", "/ab" and "/a" come out as "/a" and "/ab". The result is in sorted
// order, not in the order given.
std::vector<BackupEngineSourceFolder>
normalizedSourceFolders(const std::vector<BackupEngineSourceFolder>& folders)
{
    std::vector<BackupEngineSourceFolder> unique;
    std::unordered_set<std::string> seen;
    for (const auto& folder : folders) {
        BackupEngineSourceFolder resolved{folder.id, resolvedPathText(folder.path)};
        // The insert reports false for a path already seen, so of several entries for one folder
        // the first keeps its id.
        if (seen.insert(resolved.path).second)
            unique.push_back(std::move(resolved));
    }
    std::stable_sort(unique.begin(), unique.end(),
                     [](const auto& a, const auto& b) { return urlPathLengthOrder(a.path, b.path); });
    std::vector<BackupEngineSourceFolder> kept;
    for (auto& folder : unique) {
        // Kept folders are sorted by length, so only a shorter one can contain this one.
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const auto& earlier) {
            return earlier.path == folder.path || isInside(folder.path, earlier.path);
        });
        if (!covered)
            kept.push_back(std::move(folder));
    }
    return kept;
}

// Reduces typed text to a bare lower-case extension, or nothing when it cannot be one. " *.TXT "
// becomes "txt" and "..log" becomes "log", while "tar.gz" is refused because a dot remains inside
// it.
std::optional<std::string> normalizedExcludedFileExtension(std::string_view text)
{
    // Extensions are what a person types, so letters of every script count, and the length limit is
    // in characters as a person sees them (grapheme clusters), not bytes.
    icu::UnicodeString value = icutext::toUnicode(text);
    int32_t start = 0;
    // Steps by whole code points, since a character outside the basic plane takes two UTF-16 units
    // and must not be cut in half.
    while (start < value.length() && u_isUWhiteSpace(value.char32At(start)))
        start = value.moveIndex32(start, 1);
    int32_t end = value.length();
    while (end > start) {
        const int32_t previous = value.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(value.char32At(previous)))
            break;
        end = previous;
    }
    value = icu::UnicodeString(value, start, end - start);
    // The root locale gives the same result for every user; under Turkish rules a capital "I"
    // would become a dotless letter and no longer match.
    value.toLower(icu::Locale::getRoot());
    // Patterns go before plain dots, and this loop is not run again: "*.*.txt" becomes "txt", but
    // ".*.txt" becomes "*.txt" below and is then refused for its dot.
    while (value.startsWith(icu::UnicodeString("*.")))
        value.remove(0, 2);
    while (value.startsWith(icu::UnicodeString(".")))
        value.remove(0, 1);
    if (value.isEmpty() || value.indexOf(static_cast<char16_t>('.')) >= 0)
        return std::nullopt;
    std::string utf8;
    value.toUTF8String(utf8);
    if (containsDisallowedExtensionCharacter(utf8))
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without a break iterator the length cannot be checked, so the extension is refused rather
    // than let through.
    if (U_FAILURE(status) || !characters)
        return std::nullopt;
    characters->setText(value);
    int32_t count = 0;
    // Each call to next() moves to the end of one more visible character, so the count equals the
    // characters passed. Thirty-two are accepted and the thirty-third refuses the text.
    for (int32_t boundary = characters->next(); boundary != icu::BreakIterator::DONE;
         boundary = characters->next())
        if (++count > 32)
            return std::nullopt;
    return icutext::toUtf8(value);
}

// Both sides are resolved before they are compared, so the caller may pass any spelling. A path
// equal to one of the folders does not count as nested, and an empty folder list gives false.
bool isPathNestedInAny(std::string_view exclusionPath, const std::vector<std::string>& folderPaths)
{
    const std::string resolved = resolvedPathText(exclusionPath);
    return std::any_of(folderPaths.begin(), folderPaths.end(), [&](const std::string& folder) {
        return isInside(resolved, resolvedPathText(folder));
    });
}

// Returns a changed copy and leaves the object as it was. Presets and optional exclusions pass
// through untouched.
BackupEngineProtectionSourceSelection BackupEngineProtectionSourceSelection::normalized() const
{
    BackupEngineProtectionSourceSelection result = *this;
    result.customSourceFolders = normalizedSourceFolders(customSourceFolders);
    // The set removes repeats and puts the paths in text order, so selections that differ only in
    // the order of these paths become equal. Nested exclusion paths are kept, unlike nested
    // folders.
    std::set<std::string> paths;
    for (const auto& path : customExclusionPaths)
        paths.insert(resolvedPathText(path));
    result.customExclusionPaths.assign(paths.begin(), paths.end());
    std::set<std::string> extensions;
    // Text that cannot be an extension is dropped here without an error.
    for (const auto& extension : customExcludedFileExtensions)
        if (auto normalized = normalizedExcludedFileExtension(extension))
            extensions.insert(*normalized);
    result.customExcludedFileExtensions.assign(extensions.begin(), extensions.end());
    if (presetHomePath)
        result.presetHomePath = resolvedPathText(*presetHomePath);
    return result;
}

// Normalizes the folders first, because the confirmation dates are then matched against the
// folders that remain. With "/a" and "/a/b" as sources only "/a" is kept, and a date recorded for
// "/a/b" goes with its folder.
BackupEngineConfiguration BackupEngineConfiguration::normalized() const
{
    BackupEngineConfiguration result = *this;
    result.sourceFolders = normalizedSourceFolders(sourceFolders);
    std::set<std::string> folderPaths;
    for (const auto& folder : result.sourceFolders)
        folderPaths.insert(folder.path);
    result.confirmedProtectionAtBySourcePath.clear();
    for (const auto& [path, date] : confirmedProtectionAtBySourcePath) {
        const std::string resolved = resolvedPathText(path);
        if (!folderPaths.contains(resolved))
            continue;
        // Two recorded spellings can resolve to one folder; the later of their dates is kept,
        // whichever comes first in the map.
        auto [it, inserted] = result.confirmedProtectionAtBySourcePath.try_emplace(resolved, date);
        if (!inserted)
            it->second = std::max(it->second, date);
    }
    result.protectionSourceSelection = protectionSourceSelection.normalized();
    return result;
}

// Writes paths as they stand, without normalizing them. The decoder refuses paths that are not
// canonical, so an exclusion path that was never resolved can be encoded here and then fail to
// load.
std::vector<std::uint8_t> encodeBackupEngineConfiguration(const BackupEngineConfiguration& c)
{
    Json json = {{"version", BackupEngineConfiguration::kVersion},
                 {"sourceFolders", Json::array()},
                 {"isEnginePaused", c.isEnginePaused},
                 {"protectionSourceSelection", encodeSelection(c.protectionSourceSelection)},
                 {"confirmedProtectionAtBySourcePath", Json::object()}};
    for (const auto& folder : c.sourceFolders)
        json["sourceFolders"].push_back(encodeFolder(folder));
    for (const auto& [path, date] : c.confirmedProtectionAtBySourcePath)
        json["confirmedProtectionAtBySourcePath"][path] = engine::formatEngineDate(date);
    return engine::canonicalJSONBytes(json);
}

BackupEngineConfiguration decodeBackupEngineConfiguration(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    // Checked before the other fields, so data of another version is reported as such and not as a
    // missing or malformed field.
    if (r.int64("version") != BackupEngineConfiguration::kVersion)
        r.fail("version", "Unsupported backup source configuration version.");
    BackupEngineConfiguration c;
    c.sourceFolders = engine::readList<BackupEngineSourceFolder>(r.required("sourceFolders"), "sourceFolders",
                                                                 decodeFolder);
    c.protectionSourceSelection =
        decodeSelection(r.required("protectionSourceSelection"), "protectionSourceSelection");
    const Json& confirmations = r.required("confirmedProtectionAtBySourcePath");
    if (!confirmations.is_object())
        r.fail("confirmedProtectionAtBySourcePath",
               "The value at confirmedProtectionAtBySourcePath is not an object.");
    for (const auto& [path, date] : confirmations.items())
        c.confirmedProtectionAtBySourcePath[path] =
            engine::readDate(date, engine::joinCodingPath("confirmedProtectionAtBySourcePath", path));
    // Gathers one verdict over source folders, custom folders, exclusion paths, the home path and
    // the keys of the confirmation dates. A single path that fails refuses the configuration; none
    // is resolved here.
    bool canonical = true;
    for (const auto& folder : c.sourceFolders)
        canonical = canonical && isCanonicalAbsolutePath(folder.path);
    const auto& s = c.protectionSourceSelection;
    for (const auto& folder : s.customSourceFolders)
        canonical = canonical && isCanonicalAbsolutePath(folder.path);
    for (const auto& path : s.customExclusionPaths)
        canonical = canonical && isCanonicalAbsolutePath(path);
    if (s.presetHomePath)
        canonical = canonical && isCanonicalAbsolutePath(*s.presetHomePath);
    for (const auto& [path, date] : c.confirmedProtectionAtBySourcePath)
        canonical = canonical && isCanonicalAbsolutePath(path);
    if (!canonical)
        r.fail("sourceFolders", "The backup source configuration contains a non-canonical path or date.");
    c.isEnginePaused = r.boolean("isEnginePaused");
    return c;
}

std::set<BackupEngineOptionalSourceExclusion>
makeOptionalSourceExclusionSet(const std::vector<BackupEngineOptionalSourceExclusion>& exclusions)
{
    return {exclusions.begin(), exclusions.end()};
}

// The exclusions a preset brings with it. Only commonDocuments brings none; allPersonalFiles
// leaves out systemAndApplications, and chooseFolders leaves out cachesLogsTemporaryTrash. The
// switch has no default label, so a compiler can warn about a preset added without a case.
std::set<BackupEngineOptionalSourceExclusion> preselectedExclusions(BackupEngineProtectionSourcePreset preset)
{
    using E = BackupEngineOptionalSourceExclusion;
    switch (preset) {
    case BackupEngineProtectionSourcePreset::myMacFiles:
        return {E::tessellariumData, E::systemAndApplications, E::cachesLogsTemporaryTrash, E::nestedMountedVolumes};
    case BackupEngineProtectionSourcePreset::allPersonalFiles:
        return {E::tessellariumData, E::cachesLogsTemporaryTrash, E::nestedMountedVolumes};
    case BackupEngineProtectionSourcePreset::chooseFolders:
        return {E::tessellariumData, E::systemAndApplications, E::nestedMountedVolumes};
    case BackupEngineProtectionSourcePreset::commonDocuments:
        break;
    }
    return {};
}

// Adds the exclusions of every selected preset to those already chosen and removes none.
// allPersonalFiles with chooseFolders yields the union of their lists, four exclusions. Repeating
// it adds nothing more, but an exclusion that was switched off comes back while its preset is
// selected.
BackupEngineConfiguration migratePresetExclusionDefaults(const BackupEngineConfiguration& configuration)
{
    BackupEngineConfiguration result = configuration;
    auto& exclusions = result.protectionSourceSelection.optionalExclusions;
    for (const auto preset : configuration.protectionSourceSelection.presets)
        for (const auto exclusion : preselectedExclusions(preset))
            exclusions.insert(exclusion);
    result.protectionSourceSelection = result.protectionSourceSelection.normalized();
    return result.normalized();
}

// Escapes byte by byte, so a character of several UTF-8 bytes becomes several escapes. "%", "?"
// and "#" are not in the allowed list and are escaped too, which lets pathFromFileURLString
// restore them and treat a bare "?" or "#" as an error.
std::string directoryFileURLString(std::string_view path)
{
    static constexpr std::string_view allowed = "!$&'()*+,-./:;=@_~";
    std::string url = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            url += '%';
            // The high four bits give the first digit and the low four the second: a space, 0x20,
            // becomes "%20".
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    if (url.back() != '/')
        url += '/';
    return url;
}

// Accepts only an absolute path on this machine, with no host or with "localhost". A query, a
// fragment or a broken escape gives no value instead of a partial path.
std::optional<std::string> pathFromFileURLString(std::string_view url)
{
    if (!url.starts_with("file://"))
        return std::nullopt;
    url.remove_prefix(7);
    // The test covers ten characters but only nine are removed, so the slash that begins the path
    // stays. Another host name fails the next check, because it does not start with a slash.
    if (url.starts_with("localhost/"))
        url.remove_prefix(9);
    if (url.empty() || url.front() != '/')
        return std::nullopt;
    std::string path;
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%') {
            // Both digits must lie within the text, so "%4" at the end is refused. Checking them
            // first also means std::stoi below gets two valid digits and does not throw.
            if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(url[i + 2])))
                return std::nullopt;
            path += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own step passes the last of the three characters.
            i += 2;
        } else if (url[i] == '?' || url[i] == '#') {
            return std::nullopt;
        } else {
            path += url[i];
        }
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

#ifdef TESS_ENGINE_TEST_HOOKS
void setSystemRootTestDataFolderForTesting(std::optional<std::string> folder)
{
    std::lock_guard lock(testFolderLock());
    testFolder() = std::move(folder);
}
#endif

// Takes the part of the home path before its last "Users" component. "/Volumes/Disk/Users/me"
// gives "/Volumes/Disk" and "/Users/me" gives "/". Without such a component, or with nothing after
// it, the answer is "/".
std::string systemRootPath(std::string_view homePath)
{
    const std::string s = resolvedPathText(homePath);
    // Outside test builds there is no test-data folder at all: no path, setting or variable makes one.
    std::optional<std::string> t;
#ifdef TESS_ENGINE_TEST_HOOKS
    {
        // The lock covers only taking a resolved copy; the rest works on that copy, so a later
        // change of the folder does not affect this call.
        std::lock_guard lock(testFolderLock());
        if (testFolder())
            t = resolvedPathText(*testFolder());
    }
#endif
    const auto pieces = components(s);
    const auto lastUsers = [&]() -> std::optional<std::size_t> {
        // Searches from the end, so the innermost "Users" wins. Testing before decrementing lets
        // index 0 be visited without the unsigned counter wrapping, and an empty list is not
        // entered.
        for (std::size_t i = pieces.size(); i-- > 0;)
            if (pieces[i] == "Users")
                return i;
        return std::nullopt;
    }();
    if (t) {
        if (s == *t)
            return s;
        if (isInside(s, *t)) {
            // Component indices count the leading "/" as the first component, as the platform does.
            const std::size_t testCount = components(*t).size() + 1;
            // A "Users" that belongs to the test folder's own path says nothing about the home
            // inside it. With "/Users/me/t" as test folder, the home "/Users/me/t/home" has
            // "Users" at index 1, below the count of 4, so its parent "/Users/me/t" is the answer.
            if (!lastUsers || *lastUsers + 1 < testCount)
                return withoutLastComponent(s);
            const std::string f = resolvedPathText(joinComponents(pieces, *lastUsers));
            // Resolving may lead elsewhere, so the result is checked again: it must be the test
            // folder or lie inside it, otherwise the home's parent is used.
            return (f == *t || isInside(f, *t)) ? f : withoutLastComponent(s);
        }
    }
    // Index B of "Users" counted with the leading "/" as component 0.
    if (lastUsers && *lastUsers + 1 > 0 && *lastUsers + 2 < pieces.size() + 1 && *lastUsers > 0)
        return joinComponents(pieces, *lastUsers);
    if (lastUsers && *lastUsers == 0)
        return "/";
    return "/";
}

} // namespace tess

namespace tess {

// These members are defaulted, so a field added to the class is copied, moved and compared without
// a change here. encodeSelection, decodeSelection and normalized() do have to be extended by hand.
BackupEngineProtectionSourceSelection::BackupEngineProtectionSourceSelection() = default;
BackupEngineProtectionSourceSelection::BackupEngineProtectionSourceSelection(
    const BackupEngineProtectionSourceSelection&) = default;
// Being noexcept lets a std::vector of selections move its elements when it grows instead of
// copying them.
BackupEngineProtectionSourceSelection::BackupEngineProtectionSourceSelection(
    BackupEngineProtectionSourceSelection&&) noexcept = default;
BackupEngineProtectionSourceSelection&
BackupEngineProtectionSourceSelection::operator=(const BackupEngineProtectionSourceSelection&) = default;
BackupEngineProtectionSourceSelection&
BackupEngineProtectionSourceSelection::operator=(BackupEngineProtectionSourceSelection&&) noexcept = default;
BackupEngineProtectionSourceSelection::~BackupEngineProtectionSourceSelection() = default;
// Compares member by member, and lists in their order: the same exclusion paths listed differently
// are unequal until both selections are normalized.
bool BackupEngineProtectionSourceSelection::operator==(const BackupEngineProtectionSourceSelection&) const =
    default;

} // namespace tess
