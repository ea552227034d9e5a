/*
 * Checks the rules by which a saved setup's preferences are accepted again, and the folder that
 * receives restored daemon state. Each preference is a key with a kind and an encoded text:
 * `validateArchivedPreferences` judges version, key, kind and text, and
 * `verifyArchivedPreferenceKeysMatchManifest` then compares the keys held with those the manifest
 * lists. Both are tested on plain values, without an archive. The replacement root is tested on
 * real folders, since its rules concern links, owners and permission bits. Refusals are compared
 * by their text, and a call that passes gives "no failure".
 */
#include "core/BackupEngineError.h"
#include "core/TessellariumSettingsRestoreSurfaces.h"
#include "platform/base/Base64.h"
#include "recovery-lab/TessellariumSavedSetupArchivedPreferences.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tess {
namespace {

using Kind = TessellariumRecoveryLabArchivedDefaultKind;
using Values = std::map<std::string, TessellariumRecoveryLabArchivedDefaultValue>;

// Turns the outcome into text, so one table can hold accepted and refused values alike.
std::string refusalOf(std::int64_t version, const Values& values)
{
    return test::failureTextOf([&] { validateArchivedPreferences(version, values); });
}

TEST(SavedSetupArchivedPreferences, EveryRestorableKeyHasOneKind)
{
    std::set<std::string> keys;
    for (const auto& [key, kind] : archivedPreferenceKinds())
        keys.insert(key);
    // Equality works both ways: a restorable key without a kind fails, and so does a kind for a
    // key that cannot be restored.
    EXPECT_EQ(keys, restorableSettingsKeys());
}

TEST(SavedSetupArchivedPreferences, EachValueIsCheckedForItsKind)
{
    // One text for three refusals: an unknown key, a known key with the wrong kind, and an unknown
    // version.
    constexpr const char* kUnsupported =
        "The saved setup preference payload has an unsupported version or key.";
    constexpr const char* kBinary = "A saved binary preference is invalid.";
    constexpr const char* kFolders = "A saved folder-list preference is invalid.";
    constexpr const char* kInteger = "A saved integer preference is invalid.";
    constexpr const char* kDecimal = "A saved decimal preference is invalid.";
    constexpr const char* kBoolean = "A saved Boolean preference is invalid.";
    struct Case {
        const char* name;
        std::string key;
        Kind kind;
        std::string encoded;
        const char* refusal; // null: valid
    };
    // The kind is held against the key's own before the text counts: "1" is a good integer, yet
    // under a switch's key it is refused as unsupported. Numbers have to fill the whole text, so a
    // leading blank is refused, while one sign is allowed. 9223372036854775808 is one more than a
    // signed 64-bit integer can hold, and 1e999 is beyond the range of a double.
    const Case cases[] = {
        {"a key outside the table", "SomethingElse", Kind::string, "x", kUnsupported},
        {"a switch kept as a number", "TessellariumGuidedSetupCompletedV1", Kind::integer, "1", kUnsupported},
        {"binary, padded Base64", "TessellariumBackupRetentionPolicy", Kind::data, "AAE=", nullptr},
        {"binary with a line break", "TessellariumBackupRetentionPolicy", Kind::data, "AA\nE=", kBinary},
        {"binary unpadded", "TessellariumBackupRetentionPolicy", Kind::data, "AAE", kBinary},
        {"folders as Base64 of an array", "SavedSourceDirectoryPaths", Kind::stringArray,
         encodeArchivedFolderList({"/home/a", "/home/b"}), nullptr},
        // Saved setups made by earlier builds hold the array's JSON text itself; they stay restorable.
        {"folders as an earlier build wrote them", "SavedSourceDirectoryPaths", Kind::stringArray,
         R"(["/home/a"])", nullptr},
        {"folders: Base64 of an object", "SavedSourceDirectoryPaths", Kind::stringArray,
         encodeBase64(R"({"a":"/home/a"})"), kFolders},
        {"folders: Base64 of an array of numbers", "SavedSourceDirectoryPaths", Kind::stringArray,
         encodeBase64("[1,2]"), kFolders},
        {"folders: neither form", "SavedSourceDirectoryPaths", Kind::stringArray, "/home/a", kFolders},
        {"integer with a sign", "TessellariumGuidedSetupVersion", Kind::integer, "-12", nullptr},
        {"integer with a plus", "TessellariumGuidedSetupVersion", Kind::integer, "+12", nullptr},
        {"integer with a leading blank", "TessellariumGuidedSetupVersion", Kind::integer, " 12", kInteger},
        {"integer past 64 bits", "TessellariumGuidedSetupVersion", Kind::integer, "9223372036854775808",
         kInteger},
        {"integer with two signs", "TessellariumGuidedSetupVersion", Kind::integer, "+-1", kInteger},
        {"decimal, whole", "TessellariumCustomUploadMegabitsPerSecond", Kind::double_, "3", nullptr},
        {"decimal, fractional", "TessellariumCustomUploadMegabitsPerSecond", Kind::double_, "2.5", nullptr},
        // An earlier build wrote the user's decimal comma; its archives are still read.
        {"decimal with a comma", "TessellariumCustomUploadMegabitsPerSecond", Kind::double_, "2,5", nullptr},
        {"decimal overflowing", "TessellariumCustomUploadMegabitsPerSecond", Kind::double_, "1e999",
         kDecimal},
        {"decimal spelling not-a-number", "TessellariumCustomUploadMegabitsPerSecond", Kind::double_, "nan",
         kDecimal},
        {"decimal with a leading blank", "TessellariumCustomUploadMegabitsPerSecond", Kind::double_, " 2",
         kDecimal},
        {"switch on", "TessellariumGuidedSetupCompletedV1", Kind::boolean, "true", nullptr},
        {"switch in capitals", "TessellariumGuidedSetupCompletedV1", Kind::boolean, "TRUE", kBoolean},
        {"switch as yes", "TessellariumGuidedSetupCompletedV1", Kind::boolean, "yes", kBoolean},
        {"switch as a digit", "TessellariumGuidedSetupCompletedV1", Kind::boolean, "1", kBoolean},
        {"any text", "SavedDestinationDirectoryPath", Kind::string, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The map holds this one entry and the version is the accepted one, so a refusal can only
        // concern the entry.
        const auto text = refusalOf(1, {{c.key, {c.kind, c.encoded}}});
        if (c.refusal)
            EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
        else
            EXPECT_EQ(text, "no failure");
    }
    // No entry is there to object to, so the refusal comes from the version alone.
    EXPECT_NE(refusalOf(2, {}).find(kUnsupported), std::string::npos);
}

TEST(SavedSetupArchivedPreferences, ThePayloadsKeysAreThoseTheManifestLists)
{
    const Values three = {{"SavedDestinationDirectoryPath", {Kind::string, "/d"}},
                          {"TessellariumWarpDeviceID", {Kind::string, "id"}},
                          {"TessellariumGuidedSetupVersion", {Kind::integer, "1"}}};
    auto two = three;
    two.erase("TessellariumWarpDeviceID");
    const std::set<std::string> listed = {"SavedDestinationDirectoryPath", "TessellariumWarpDeviceID",
                                          "TessellariumGuidedSetupVersion"};
    // The three held keys are all listed here too; only the additional name, which the table of
    // kinds does not know, can cause the refusal.
    auto withStranger = listed;
    withStranger.insert("SomethingElse");
    constexpr const char* kMismatch = "The saved preference payload does not match its archive manifest.";
    struct Case {
        const char* name;
        // Refers to `three` or `two` above, which therefore have to outlive the table of cases.
        const Values& values;
        std::set<std::string> manifest;
        bool passes;
    };
    // A manifest that lists every restorable key may go with a payload holding only some of them,
    // here three. Any shorter manifest has to match exactly: two keys held against three listed is
    // refused, and so is three held against one listed.
    const Case cases[] = {
        {"the same keys", three, listed, true},
        {"every key listed, some held", three, restorableSettingsKeys(), true},
        {"fewer held than listed", two, listed, false},
        {"more held than listed", three, {"SavedDestinationDirectoryPath"}, false},
        {"a listed key outside the table", three, withStranger, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text =
            test::failureTextOf([&] { verifyArchivedPreferenceKeysMatchManifest(c.values, c.manifest); });
        if (c.passes)
            EXPECT_EQ(text, "no failure");
        else
            EXPECT_NE(text.find(kMismatch), std::string::npos) << text;
    }
}

TEST(SavedSetupArchivedPreferences, AFolderListReadsBackInBothForms)
{
    // The second folder has a blank and a letter outside ASCII, so both forms have to carry UTF-8
    // through unchanged.
    const std::vector<std::string> folders = {"/home/a", "/home/ü b"};
    const auto encoded = encodeArchivedFolderList(folders);
    // Decoding below accepts plain JSON as well, so reading the list back would not show which
    // form was written; this does.
    EXPECT_TRUE(decodeBase64(encoded).has_value()) << encoded;
    EXPECT_EQ(decodeArchivedFolderList(encoded), folders);
    EXPECT_EQ(decodeArchivedFolderList(R"(["/home/a","/home/ü b"])"), folders);
    EXPECT_EQ(decodeArchivedFolderList("W10="), std::vector<std::string>{}); // Base64 of "[]"
}

// The replacement root of a restore's daemon state: a link is never taken for the folder, loose bits
// are tightened, and a folder of another user is refused untouched.
TEST(SavedSetupReplacementRoot, OnlyOneOwnerControlledDirectoryBecomesTheOwnerOnlyRoot)
{
    namespace fs = std::filesystem;
    test::TemporaryDirectory home;
    const auto modeOf = [](const fs::path& path) {
        // `lstat` looks at a link itself and not at its target. The structure starts zeroed, so a
        // path that cannot be read gives 0, which is none of the modes expected below.
        struct stat status {};
        ::lstat(path.c_str(), &status);
        return status.st_mode & 07777;
    };
    const std::string notOne =
        "Restore saved setup failed. The prepared Ziz3 Oreve replacement root was not one owner-controlled "
        "directory.";
    const fs::path root = home.path() / "replacement";
    // The bits of a new folder depend on the process's umask, so the mode is set explicitly before
    // the call under test.
    fs::create_directory(root);
    ::chmod(root.c_str(), 0755);
    // Loose bits on a folder of one's own are no reason to refuse: 0755 loses read and search for
    // group and others and becomes 0700.
    ensureReplacementRootIsOwnerOnly(root);
    EXPECT_EQ(modeOf(root), 0700u);

    // The link's target would be accepted by itself, being one's own and already 0700, so the
    // refusal below is due to the link alone.
    const fs::path owned = home.path() / "owned";
    fs::create_directory(owned);
    ::chmod(owned.c_str(), 0700);
    fs::create_directory_symlink(owned, home.path() / "link");
    EXPECT_EQ(test::failureTextOf([&] { ensureReplacementRootIsOwnerOnly(home.path() / "link"); }), notOne);
    // A missing folder is refused and not created; making it is left to the caller.
    EXPECT_EQ(test::failureTextOf([&] { ensureReplacementRootIsOwnerOnly(home.path() / "missing"); }),
              notOne);
    test::writeFileBytes(home.path() / "file", "x");
    EXPECT_EQ(test::failureTextOf([&] { ensureReplacementRootIsOwnerOnly(home.path() / "file"); }), notOne);

    // Giving a folder to another user takes root's rights, so under an ordinary account this part
    // does not run.
    if (::geteuid() == 0) {
        const fs::path foreign = home.path() / "foreign";
        fs::create_directory(foreign);
        ::chmod(foreign.c_str(), 0755);
        // Has to stop the test on failure: the folder would still be one's own, and the call below
        // would rightly accept it.
        ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
        EXPECT_EQ(test::failureTextOf([&] { ensureReplacementRootIsOwnerOnly(foreign); }), notOne);
        // Root could change the mode of any folder here, so the unchanged 0755 shows that the
        // owner is checked before the bits are touched.
        EXPECT_EQ(modeOf(foreign), 0755u);
    }
}

} // namespace
} // namespace tess
