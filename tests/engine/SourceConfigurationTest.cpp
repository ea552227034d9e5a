/*
 * Checks how a backup source configuration is brought to normal form, written to JSON and read
 * back, given preset defaults, and finally used to decide which paths a backup leaves out. For the
 * last step a selection and a home folder make a context, and exclusionReason answers for one path
 * at a time with the text of a single reason, or with nothing when the path is kept. Reasons and
 * decoding errors are compared as exact text, so rewording one in the engine means changing it
 * here too. Most paths in the tables need not exist; the file-extension cases use real items in a
 * temporary folder.
 */
#include "engine/model/EngineJSON.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/scan/BackupEngineSourceExclusions.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using E = BackupEngineOptionalSourceExclusion;

BackupEngineSourceFolder folder(const std::string& path)
{
    // Each call draws a new random id, so a test that needs the same id twice has to copy the
    // folder instead of calling this again.
    return {UUID::random(), path};
}

TEST(SourceConfiguration, NormalisesFoldersExtensionsAndConfirmations)
{
    BackupEngineProtectionSourceSelection selection;
    // "/a/b" lies inside "/a", and "/a//c/../d" resolves to "/a/d", which does too, so both are
    // absorbed. "/ab" merely starts with the same letters and stays, which shows that whole path
    // components are compared.
    selection.customSourceFolders = {folder("/a/b"), folder("/a"), folder("/ab"), folder("/a//c/../d")};
    // " *.MOV " and ".Mov" both become "mov" once spaces, star, dot and case are gone, and are
    // kept once. "tar.gz" with its inner dot, the empty entry and the 33-letter one are dropped;
    // hyphen and underscore are allowed. The result is sorted.
    selection.customExcludedFileExtensions = {" *.MOV ", ".Mov", "tar.gz", "", std::string(33, 'a'),
                                              "bak-1",   "a_b"};
    // The first two are spellings of one path and merge; the third loses its trailing slash. The
    // result comes out sorted.
    selection.customExclusionPaths = {"/x/./y", "/x/y", "/a/z/"};
    const auto normalized = selection.normalized();
    std::vector<std::string> paths;
    for (const auto& f : normalized.customSourceFolders)
        paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/ab"}));
    // The surviving folder keeps the id it was chosen with, here the one at index 1, and does not
    // take over the id of a folder it absorbed.
    EXPECT_EQ(normalized.customSourceFolders[0].id, selection.customSourceFolders[1].id);
    EXPECT_EQ(normalized.customExcludedFileExtensions, (std::vector<std::string>{"a_b", "bak-1", "mov"}));
    EXPECT_EQ(normalized.customExclusionPaths, (std::vector<std::string>{"/a/z", "/x/y"}));

    BackupEngineConfiguration configuration;
    configuration.sourceFolders = {folder("/home/alice/Pictures")};
    const auto early = std::chrono::system_clock::time_point(std::chrono::seconds(100));
    const auto late = std::chrono::system_clock::time_point(std::chrono::seconds(200));
    // Two spellings of one folder merge and the later time wins, 200 over 100. "/gone" matches no
    // source folder, so its confirmation is dropped.
    configuration.confirmedProtectionAtBySourcePath = {
        {"/home/alice/Pictures", early}, {"/home/alice/./Pictures", late}, {"/gone", late}};
    EXPECT_EQ(configuration.normalized().confirmedProtectionAtBySourcePath,
              (std::map<std::string, std::chrono::system_clock::time_point>{{"/home/alice/Pictures", late}}));
}

TEST(SourceConfiguration, RoundTripsAndRefusesVersionsAndNonCanonicalPaths)
{
    BackupEngineConfiguration configuration;
    configuration.sourceFolders = {folder("/home/alice/My Files")};
    configuration.isEnginePaused = true;
    configuration.protectionSourceSelection.presets = {BackupEngineProtectionSourcePreset::chooseFolders,
                                                       BackupEngineProtectionSourcePreset::commonDocuments};
    configuration.protectionSourceSelection.customSourceFolders = configuration.sourceFolders;
    configuration.protectionSourceSelection.optionalExclusions = {E::downloads, E::cachesLogsTemporaryTrash};
    const auto bytes = encodeBackupEngineConfiguration(configuration);
    EXPECT_EQ(decodeBackupEngineConfiguration(bytes), configuration);
    const std::string text(bytes.begin(), bytes.end());
    // A round trip alone would still pass if encoder and decoder changed together, so the written
    // text is pinned as well: the space becomes %20, slashes are escaped, and the folder's address
    // ends in a slash.
    EXPECT_NE(text.find("\"folderURL\":\"file:\\/\\/\\/home\\/alice\\/My%20Files\\/\""), std::string::npos);
    EXPECT_NE(text.find("\"presets\":[\"chooseFolders\",\"commonDocuments\"]"), std::string::npos);

    for (int version : {1, 3}) {
        // Parsed afresh in each round, so one round's edit cannot reach the next.
        Json json = engine::parseEngineJSON(bytes);
        json["version"] = version;
        try {
            decodeBackupEngineConfiguration(engine::canonicalJSONBytes(json));
            // Reached only when decoding accepts the bytes; an exception of another type leaves
            // the test body and fails it too.
            ADD_FAILURE();
        } catch (const engine::EngineDecodingError& error) {
            EXPECT_STREQ(error.what(), "Unsupported backup source configuration version.");
            EXPECT_EQ(error.codingPath(), "version");
        }
    }
    // Each breaks the normal form in its own way: a trailing slash, a "." component, and a path
    // that is not absolute. The decoder has to refuse them, not normalise them silently.
    for (const char* bad : {"/a/", "/a/./b", "relative"}) {
        Json json = engine::parseEngineJSON(bytes);
        json["protectionSourceSelection"]["customExclusionPaths"] = {bad};
        try {
            decodeBackupEngineConfiguration(engine::canonicalJSONBytes(json));
            ADD_FAILURE() << bad;
        } catch (const engine::EngineDecodingError& error) {
            EXPECT_STREQ(error.what(),
                         "The backup source configuration contains a non-canonical path or date.");
            // One error stands for the whole normal-form check: it names sourceFolders even though
            // the altered value is in customExclusionPaths.
            EXPECT_EQ(error.codingPath(), "sourceFolders");
        }
    }
}

TEST(SourceConfiguration, SystemRootOfAHome)
{
    // The root is what comes before "/Users/alice", so a home on another volume gives that volume.
    // A "home" component is not treated this way: "/opt/home/alice" gives "/", not "/opt".
    EXPECT_EQ(systemRootPath("/Users/alice"), "/");
    EXPECT_EQ(systemRootPath("/Volumes/Data/Users/alice"), "/Volumes/Data");
    EXPECT_EQ(systemRootPath("/opt/home/alice"), "/");
    EXPECT_EQ(systemRootPath("/home/alice"), "/");
}

TEST(SourceConfiguration, MigrationAddsEachPresetsDefaults)
{
    BackupEngineConfiguration configuration;
    configuration.protectionSourceSelection.presets = {BackupEngineProtectionSourcePreset::allPersonalFiles};
    // The whole set is compared, so a default too many fails just as a missing one does.
    EXPECT_EQ(migratePresetExclusionDefaults(configuration).protectionSourceSelection.optionalExclusions,
              (std::set<E>{E::tessellariumData, E::cachesLogsTemporaryTrash, E::nestedMountedVolumes}));
}

// One row of the table. isRoot tells a folder chosen as a source from an item met below one, and
// an empty reason means the path is kept.
struct ExclusionCase {
    const char* name;
    std::set<E> exclusions;
    std::string path;
    bool isRoot;
    std::optional<std::string> reason;
};

TEST(SourceExclusions, ReasonTable)
{
    test::TemporaryDirectory folder;
    // Upper case on disk against "mov" in the selection, so the match has to ignore case.
    const fs::path clip = folder.path() / "clip.MOV";
    // The temporary stream closes at the end of the statement, so the file exists before any case
    // runs. The folder made next bears the same extension and must be kept, because the extension
    // rule applies to files only.
    std::ofstream(clip) << "x";
    fs::create_directories(folder.path() / "Project.mov");
    // Where several rules could apply, the expected text also fixes their order: "/vm/disk.VMDK"
    // with both options on is reported as a virtual machine, not as a large file. Being a chosen
    // root matters too: "/tmp" met from above is left out, while "/tmp/chosen" picked as a root
    // passes.
    const std::vector<ExclusionCase> cases = {
        {"home as preset root passes", {}, "/", true, std::nullopt},
        {"/Library/Fonts as a root",
         {},
         "/Library/Fonts",
         true,
         "system, application, backup-destination, or Tessellarium-owned root"},
        {"own data folder as a root",
         {},
         "/x/Library/Application Support/Tessellarium/y",
         true,
         "system, application, backup-destination, or Tessellarium-owned root"},
        {"/proc below a root",
         {},
         "/proc/1",
         false,
         "system, application, backup-destination, or Tessellarium-owned root"},
        {"/tmp met from above",
         {},
         "/tmp",
         false,
         "system, application, backup-destination, or Tessellarium-owned root"},
        {"a folder chosen inside /tmp", {}, "/tmp/chosen", true, std::nullopt},
        {"custom exclusion", {}, "/Users/alice/Movies/a.mov", false, "custom exclusion"},
        {"custom exclusion prefix only", {}, "/Users/alice/Movies2", false, std::nullopt},
        {"extension on a file", {}, clip.string(), false, "custom file-extension exclusion"},
        {"extension on a folder", {}, (folder.path() / "Project.mov").string(), false, std::nullopt},
        {"downloads of the home", {E::downloads}, "/Users/alice/downloads/x", false, "Downloads exclusion"},
        {"downloads of another user", {E::downloads}, "/Users/bob/Downloads", false, std::nullopt},
        {"volumes", {E::systemAndApplications}, "/Volumes/External", true, "macOS and apps exclusion"},
        {"another user's library",
         {E::userLibraryAndAppData},
         "/Users/bob/Library",
         false,
         "user Library and app-data exclusion"},
        {"another user's documents", {E::userLibraryAndAppData}, "/Users/bob/Documents", false, std::nullopt},
        {"caches anywhere",
         {E::cachesLogsTemporaryTrash},
         "/data/Caches/x",
         false,
         "cache, log, temporary, or Trash exclusion"},
        {"linux trash",
         {E::cachesLogsTemporaryTrash},
         "/Users/alice/.local/share/Trash",
         false,
         "cache, log, temporary, or Trash exclusion"},
        {"a file named build",
         {E::developerBuildData},
         "/src/build",
         false,
         "developer build-data exclusion"},
        {"vmdk with both",
         {E::virtualMachines, E::largeGeneratedFiles},
         "/vm/disk.VMDK",
         false,
         "virtual-machine exclusion"},
        {"vmdk as large only",
         {E::largeGeneratedFiles},
         "/vm/disk.vmdk",
         false,
         "large generated-file exclusion"},
        {"tessellarium folder",
         {E::tessellariumData},
         "/x/.tessellarium/y",
         false,
         "Tessellarium-data exclusion"},
        {"time machine", {E::timeMachineBackups}, "/x/Backups.backupdb", false, "Time Machine exclusion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row also carries the custom path and extension set below, so a row without a
        // reason shows that those do not match it either.
        BackupEngineProtectionSourceSelection selection;
        selection.presets = {BackupEngineProtectionSourcePreset::myMacFiles};
        selection.optionalExclusions = c.exclusions;
        selection.customExclusionPaths = {"/Users/alice/Movies"};
        selection.customExcludedFileExtensions = {"mov"};
        // The home given here is what separates one user's Downloads from another's:
        // "/Users/alice/downloads/x" is left out, "/Users/bob/Downloads" is not.
        const auto context = makeSourceExclusionContext(selection, "/Users/alice");
        EXPECT_EQ(exclusionReason(c.path, c.isRoot, std::nullopt, context), c.reason);
    }
    // The counterpart of the table's first row: "/" passes as a root with the myMacFiles preset,
    // but a default selection refuses it.
    BackupEngineProtectionSourceSelection chosen;
    const auto context = makeSourceExclusionContext(chosen, "/Users/alice");
    EXPECT_EQ(exclusionReason("/", true, std::nullopt, context),
              "system, application, backup-destination, or Tessellarium-owned root");
}

TEST(SourceExclusions, NestedVolumesNeedTheRootDevice)
{
    BackupEngineProtectionSourceSelection selection;
    selection.optionalExclusions = {E::nestedMountedVolumes};
    const auto context = makeSourceExclusionContext(selection, "/Users/alice");
    // No item device is passed, so it has to be read from the path; "/" serves because it exists.
    // The root device is a number "/" is not expected to have, so the two differ.
    EXPECT_EQ(exclusionReason("/", false, 0xFFFFFFFFu, context), "nested mounted volume");
    // Without the root's device there is nothing to compare with, and the item is kept.
    EXPECT_EQ(exclusionReason("/", false, std::nullopt, context), std::nullopt);
}

// A walk that read the item's status already hands its device over; the test then reads nothing of
// its own, so a path with no file behind it still gets the answer its device gives.
TEST(SourceExclusions, NestedVolumesTakeTheDeviceTheWalkRead)
{
    BackupEngineProtectionSourceSelection selection;
    selection.optionalExclusions = {E::nestedMountedVolumes};
    const auto context = makeSourceExclusionContext(selection, "/Users/alice");
    const std::string missing = "/nonexistent-tessellarium-item/file.txt";
    struct Case {
        std::optional<std::uint64_t> root;
        std::optional<std::uint64_t> item;
        std::optional<std::string> reason;
    };
    // Only two known and different devices, 7 and 8, exclude the item. In the third row the item's
    // device is unknown and cannot be read from a missing path, so the item is kept; in the last
    // the root's device is unknown.
    for (const auto& c : std::vector<Case>{{7, 8, "nested mounted volume"},
                                           {7, 7, std::nullopt},
                                           {7, std::nullopt, std::nullopt},
                                           {std::nullopt, 8, std::nullopt}})
        EXPECT_EQ(exclusionReason(missing, false, c.root, context, c.item), c.reason);
    // Without the option the device decides nothing.
    const auto plain = makeSourceExclusionContext(BackupEngineProtectionSourceSelection{}, "/Users/alice");
    // The same pair, 7 and 8, gave a reason above, so the option alone makes the difference.
    EXPECT_EQ(exclusionReason(missing, false, 7, plain, 8), std::nullopt);
}

} // namespace
} // namespace tess
