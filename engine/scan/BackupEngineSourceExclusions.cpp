/*
 * Decides, for one path at a time, whether a backup leaves it out, and says why in a short text. A
 * source selection is first turned into a context holding the home, the system root, the chosen
 * preset roots, the exclusions and the program's own folders. Each item is then tested against
 * that context by text comparison, with a disk lookup only where a device or file type matters.
 * Refusals that no setting can lift come first, then custom exclusions, then the optional groups,
 * and the first rule that hits supplies the reason.
 */
#include "engine/scan/BackupEngineSourceExclusions.h"

#include "platform/base/Paths.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <sys/stat.h>

namespace tess {

namespace {

constexpr std::string_view kBuiltInRootReason =
    "system, application, backup-destination, or Tessellarium-owned root";

// Compared in the path's original case. "/" stands only for itself here, while the other entries
// also cover what lies below them.
constexpr std::array<std::string_view, 6> kBuiltInRoots = {
    "/", "/System", "/Library", "/Applications", "/private", "/Volumes/.timemachine"};
constexpr std::array<std::string_view, 4> kOwnDataFolders = {
    "/Library/Application Support/Tessellarium", "/Library/CloudStorage/Tessellarium",
    "/Library/Containers/io.quorvatel.Tessellarium",
    "/Library/Group Containers/group.io.quorvatel.Tessellarium"};
// The system roots of the original platform, then the Linux system folders beside them.
constexpr std::array<std::string_view, 21> kSystemRoots = {
    "/System", "/Library", "/Applications", "/private", "/usr",     "/bin",  "/sbin",
    "/opt",    "/cores",   "/dev",          "/Volumes", "/Network", "/.vol", "/boot",
    "/lib",    "/lib32",   "/lib64",        "/libx32",  "/snap",    "/proc", "/sys"};
// The same roots as above, but lower-case and without the leading slash, because they are compared
// with a lowered path relative to the system root. A root added to one table belongs in the other
// too.
constexpr std::array<std::string_view, 21> kSystemRootNames = {
    "system", "library", "applications", "private", "usr",     "bin",  "sbin",
    "opt",    "cores",   "dev",          "volumes", "network", ".vol", "boot",
    "lib",    "lib32",   "lib64",        "libx32",  "snap",    "proc", "sys"};
// Never backed up on Linux: the kernel and runtime file systems, wherever they are met.
constexpr std::array<std::string_view, 4> kLinuxSystemMounts = {"/proc", "/sys", "/dev", "/run"};
// Temporary and removable-media mount points: skipped when a walk from above meets them, but a folder
// the user chose inside one is protected.
constexpr std::array<std::string_view, 3> kLinuxMountPoints = {"/tmp", "/media", "/mnt"};
// Whole component names, lower-case, that count at any depth of the path.
constexpr std::array<std::string_view, 9> kTemporaryNames = {
    ".trash",          ".trashes",   ".cache",
    "caches",          "logs",       ".temporaryitems",
    ".spotlight-v100", ".fseventsd", ".documentrevisions-v100"};
// Relative to the home and lower-case. An entry may span several components, which the single-name
// table cannot express.
constexpr std::array<std::string_view, 6> kTemporaryHomePaths = {
    ".trash", ".cache", ".temporaryitems", "library/caches", "library/logs", ".local/share/trash"};
// Lower-case twin of kOwnDataFolders, searched for in the lowered path; an entry with a capital
// letter would never be found.
constexpr std::array<std::string_view, 4> kOwnDataLower = {
    "/library/application support/tessellarium", "/library/cloudstorage/tessellarium",
    "/library/containers/io.quorvatel.tessellarium",
    "/library/group containers/group.io.quorvatel.tessellarium"};
constexpr std::array<std::string_view, 9> kDeveloperBuildFolders = {
    ".build", "build", "builds", "deriveddata", "node_modules", ".gradle", ".swiftpm", "target", "dist"};
// Extensions are lower-case and have no dot, as the extension cut from the lowered name has none.
constexpr std::array<std::string_view, 7> kVirtualMachineExtensions = {"pvm",   "vmwarevm", "vbox", "utm",
                                                                       "qcow2", "vdi",      "vmdk"};
constexpr std::array<std::string_view, 9> kLargeGeneratedExtensions = {"iso",  "dmg", "img", "qcow2", "vdi",
                                                                       "vmdk", "o",   "a",   "dylib"};

template <std::size_t N> bool contains(const std::array<std::string_view, N>& set, std::string_view value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

// True when a is b itself or lies below it. The slash check keeps siblings apart: "/usr/lib"
// matches "/usr", but "/usrlocal" does not.
bool matches(std::string_view a, std::string_view b)
{
    return a == b || (a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/');
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // Works byte by byte, so the result has the same length as the input and offsets found in one
    // are valid in the other. The unsigned char parameter keeps bytes above 127 from reaching
    // tolower as negative values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Where the stretch of `path` below `base` begins, when `path` lies strictly inside `base`.
std::optional<std::size_t> offsetBelow(std::string_view path, std::string_view base)
{
    const bool endsWithSlash = base.ends_with('/');
    // One more byte is counted for the separator unless the base already ends with it. Base
    // "/home/a" gives 8, so "/home/a/Docs" yields the stretch "Docs"; base "/" gives 1. A path
    // equal to its base is too short and yields nothing.
    const std::size_t prefixSize = base.size() + (endsWithSlash ? 0 : 1);
    if (path.size() > prefixSize && path.starts_with(base) && (endsWithSlash || path[base.size()] == '/'))
        return prefixSize;
    return std::nullopt;
}

} // namespace

bool isBuiltInProtectedRoot(std::string_view path)
{
    for (auto root : kBuiltInRoots)
        if (root == "/" ? path == "/" : matches(path, root))
            return true;
    // Searched anywhere in the path rather than at its start, so these folders are also found
    // below a user's home.
    return std::any_of(kOwnDataFolders.begin(), kOwnDataFolders.end(),
                       [&](std::string_view folder) { return path.find(folder) != std::string_view::npos; });
}

bool isLinuxSystemMountPath(std::string_view path)
{
    return std::any_of(kLinuxSystemMounts.begin(), kLinuxSystemMounts.end(),
                       [&](std::string_view mount) { return matches(path, mount); });
}

// The home named in the selection wins over the HOME variable. An unset or empty HOME falls back
// to "/".
std::string presetHomeDirectoryPath(const BackupEngineProtectionSourceSelection& selection)
{
    if (selection.presetHomePath)
        return resolvedPathText(*selection.presetHomePath);
    const char* home = std::getenv("HOME");
    return resolvedPathText(home && *home ? home : "/");
}

// The home path is stored as given and later compared as text with resolved item paths, so pass it
// in resolved form, as presetHomeDirectoryPath returns it.
BackupEngineSourceExclusionContext
makeSourceExclusionContext(const BackupEngineProtectionSourceSelection& selection,
                           const std::string& presetHomePath)
{
    BackupEngineSourceExclusionContext context;
    context.homePath = presetHomePath;
    context.systemRootPath = systemRootPath(presetHomePath);
    // Preset roots are recorded because exclusionReason lets a source root through the built-in
    // root check when it is one of them.
    if (selection.presets.contains(BackupEngineProtectionSourcePreset::myMacFiles))
        context.presetRootPaths.insert(context.systemRootPath);
    if (selection.presets.contains(BackupEngineProtectionSourcePreset::allPersonalFiles))
        context.presetRootPaths.insert(context.homePath);
    context.optionalExclusions = selection.optionalExclusions;
    context.customExclusionPaths = selection.customExclusionPaths;
    context.excludedFileExtensions.insert(selection.customExcludedFileExtensions.begin(),
                                          selection.customExcludedFileExtensions.end());
    // Resolved once here, so that the scan can compare these folders with each item directly.
    for (const auto& folder : {paths::applicationSupport(), paths::appGroupContainer(), paths::caches(),
                               paths::temporary(), paths::ubiquityContainer()})
        context.ownDataPaths.push_back(resolvedPathText(folder.string()));
    return context;
}

// Returns the reason for leaving the item out, or nullopt to keep it. Several rules can fit one
// item, so reordering them changes the reported text. The custom path rule and the optional groups
// apply to a source root as well, whereas the mount-point, device and custom extension rules do
// not.
std::optional<std::string> exclusionReason(const std::string& itemPath, bool isSourceRoot,
                                           std::optional<std::uint64_t> rootDevice,
                                           const BackupEngineSourceExclusionContext& context,
                                           std::optional<std::uint64_t> itemDevice)
{
    using E = BackupEngineOptionalSourceExclusion;
    // Every item of a scan passes here: the path is lowered once and its components are views into
    // that copy, instead of a lowered string per component and per test.
    const std::string p = resolvedPathText(itemPath);
    const std::string lowered = lower(p);
    const std::string_view loweredView(lowered);
    // Offsets are measured on the original-case path and then applied to the lowered copy, which
    // relies on both having equal length. The home and system root are therefore matched
    // case-sensitively, and only the rest ignores case.
    const auto relHomeOffset = offsetBelow(p, context.homePath);
    const auto relRootOffset = offsetBelow(p, context.systemRootPath);
    const std::optional<std::string_view> relHome =
        relHomeOffset ? std::optional(loweredView.substr(*relHomeOffset)) : std::nullopt;
    const std::optional<std::string_view> relRoot =
        relRootOffset ? std::optional(loweredView.substr(*relRootOffset)) : std::nullopt;
    // "/home/a/X.tar.gz" becomes "/", "home", "a", "x.tar.gz". The pieces are views into the
    // lowered string, which must stay unchanged while they are in use.
    std::vector<std::string_view> components{"/"};
    for (std::size_t start = 1; start < lowered.size();) {
        auto end = lowered.find('/', start);
        if (end == std::string::npos)
            end = lowered.size();
        components.push_back(loweredView.substr(start, end - start));
        start = end + 1;
    }
    const std::string_view last = components.back();
    const auto dot = last.rfind('.');
    // Only the part after the last dot counts, so "x.tar.gz" gives "gz". A name whose only dot
    // comes first, such as ".bashrc", has no extension.
    const std::string_view ext =
        dot == std::string_view::npos || dot == 0 ? std::string_view() : last.substr(dot + 1);
    const auto hasComponent = [&](std::string_view name) {
        return std::find(components.begin(), components.end(), name) != components.end();
    };

    // Linux: the program's own folders and the kernel's file systems are never part of a backup; a
    // source root among them is refused with the built-in root reason.
    if (isLinuxSystemMountPath(p) || (!isSourceRoot && contains(kLinuxMountPoints, p)) ||
        std::any_of(context.ownDataPaths.begin(), context.ownDataPaths.end(),
                    [&](const std::string& own) { return matches(p, own); }))
        return std::string(kBuiltInRootReason);

    if (isSourceRoot) {
        // A preset root passes even when it is built in, for example "/" itself. The checks above
        // have already run, so a preset cannot admit a kernel mount or the program's own data.
        if (isBuiltInProtectedRoot(p) && !context.presetRootPaths.contains(p))
            return std::string(kBuiltInRootReason);
    } else if (context.optionalExclusions.contains(E::nestedMountedVolumes) && rootDevice) {
        // A device number supplied by the caller saves a lookup per item. If lstat fails the
        // device stays unknown and this rule does not exclude the item.
        if (!itemDevice) {
            struct stat status {};
            if (::lstat(p.c_str(), &status) == 0)
                itemDevice = static_cast<std::uint64_t>(status.st_dev);
        }
        if (itemDevice && *itemDevice != *rootDevice)
            return std::string("nested mounted volume");
    }
    for (const auto& entry : context.customExclusionPaths)
        if (matches(p, resolvedPathText(entry)))
            return std::string("custom exclusion");
    if (!isSourceRoot && !ext.empty() && !context.excludedFileExtensions.empty() &&
        context.excludedFileExtensions.contains(std::string(ext))) {
        // The type is read only after the extension has matched, which keeps disk access rare.
        // Just regular files are excluded: a folder or symbolic link with such a name stays.
        struct stat status {};
        if (::lstat(p.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            return std::string("custom file-extension exclusion");
    }
    const auto on = [&](E exclusion) { return context.optionalExclusions.contains(exclusion); };
    if (on(E::systemAndApplications)) {
        bool hit = std::any_of(kSystemRoots.begin(), kSystemRoots.end(),
                               [&](auto root) { return matches(p, root); });
        // Catches the same names below the system root in any letter case, including when that
        // root is not "/".
        if (!hit && relRoot)
            hit = std::any_of(kSystemRootNames.begin(), kSystemRootNames.end(),
                              [&](auto name) { return matches(*relRoot, name); });
        if (hit)
            return std::string("macOS and apps exclusion");
    }
    if (on(E::userLibraryAndAppData)) {
        bool hit = relHome && (matches(*relHome, "library") || matches(*relHome, "applications"));
        if (!hit && relRoot) {
            std::vector<std::string_view> pieces;
            const std::string_view rel = *relRoot;
            for (std::size_t start = 0; start < rel.size();) {
                auto end = rel.find('/', start);
                if (end == std::string::npos)
                    end = rel.size();
                if (end > start)
                    pieces.push_back(rel.substr(start, end - start));
                start = end + 1;
            }
            // Covers homes other than the configured one: "users/ann/library/mail" has "library"
            // as its third piece and is excluded, while "users/ann" is too short to match.
            hit = pieces.size() > 2 && pieces[0] == "users" &&
                  (pieces[2] == "library" || pieces[2] == "applications");
        }
        if (hit)
            return std::string("user Library and app-data exclusion");
    }
    if (on(E::cachesLogsTemporaryTrash)) {
        bool hit = contains(kTemporaryNames, last) ||
                   std::any_of(components.begin(), components.end(),
                               [](std::string_view c) { return contains(kTemporaryNames, c); });
        if (!hit && relHome)
            hit = std::any_of(kTemporaryHomePaths.begin(), kTemporaryHomePaths.end(),
                              [&](auto name) { return matches(*relHome, name); });
        if (hit)
            return std::string("cache, log, temporary, or Trash exclusion");
    }
    if (on(E::timeMachineBackups) &&
        (last == "backups.backupdb" || hasComponent("backups.backupdb") || hasComponent(".timemachine") ||
         lowered.find("/volumes/.timemachine") != std::string::npos))
        return std::string("Time Machine exclusion");
    if (on(E::tessellariumData)) {
        if (last == ".tessellarium" || hasComponent(".tessellarium") ||
            std::any_of(kOwnDataLower.begin(), kOwnDataLower.end(),
                        [&](auto own) { return lowered.find(own) != std::string::npos; }))
            return std::string("Tessellarium-data exclusion");
    }
    // Only the folder directly in the home counts, with its contents; "documents/downloads" is
    // kept.
    if (on(E::downloads) && relHome && matches(*relHome, "downloads"))
        return std::string("Downloads exclusion");
    // Looks at the item's own name only, file or folder. Something inside "build" is not caught by
    // this rule when it is tested by itself.
    if (on(E::developerBuildData) && contains(kDeveloperBuildFolders, last))
        return std::string("developer build-data exclusion");
    // Judged by name alone, so folders match too. Extensions found in both tables, such as "vmdk",
    // report this reason when both groups are on.
    if (on(E::virtualMachines) && contains(kVirtualMachineExtensions, ext))
        return std::string("virtual-machine exclusion");
    if (on(E::largeGeneratedFiles) && contains(kLargeGeneratedExtensions, ext))
        return std::string("large generated-file exclusion");
    // Cloud-only placeholders do not exist on Linux file systems: the status cannot be read, so the
    // rule answers no.
    return std::nullopt;
}

} // namespace tess
