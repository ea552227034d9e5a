/*
 * These tests pin down how the daemon's launch settings are normalized, validated, read and
 * stored, and how the private folder that holds them is created. Most use a store over a temporary
 * data directory: a test writes a file, asks the store for the configuration, then checks both the
 * answer and what is left on disk. The freeze flag switches the store from its ordinary read,
 * which may create or migrate the file, to a strict one that writes nothing. The remaining tests
 * cover path standardization, marker and database detection, and owner-only folders.
 */
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceError.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/support/FileModes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace tess {
namespace {

using test::modeOf;

// Every refusal here is of unreadable persisted state.
std::string stateRefusalOf(const std::function<void()>& action)
{
    // Checks the kind of the error as well as its sentence. When the action throws nothing, the
    // result is the text "no refusal", which the validation table relies on.
    return test::refusalOf(action, RenterdServiceError::Kind::persistedStateUnreadable);
}

class LaunchConfigurationTest : public ::testing::Test {
protected:
    test::TemporaryDirectory root;
    // Declared after root because members are initialized in order and this path is built from it;
    // the store below needs this path in turn.
    std::filesystem::path dataDirectory = root.path() / "Tessellarium" / "Renterd";
    bool freeze = false;
    // The lambda captures this and reads the flag when called, so a test can turn the freeze on
    // after the store has been built.
    RenterdLaunchConfigurationStore store{dataDirectory, [this] { return freeze; }};

    RenterdLaunchConfiguration defaults() const
    {
        return RenterdLaunchConfiguration::defaultConfiguration(dataDirectory);
    }
    void writeFile(const std::string& text)
    {
        std::filesystem::create_directories(dataDirectory);
        // Owner-only from the start, because the strict read refuses a looser directory. Every
        // call also resets whatever mode an earlier table row left behind.
        std::filesystem::permissions(dataDirectory, std::filesystem::perms::owner_all);
        writeFileAtomically(store.fileURL(), text);
    }
    std::string fileText() const { return readWholeFile(store.fileURL()); }
};

TEST_F(LaunchConfigurationTest, NormalizationTable)
{
    const std::string dir = dataDirectory.string();
    struct Case {
        const char* name;
        // Both functions start from a fresh default configuration, so a row states just what
        // differs, and an empty expected function means that normalizing leads back to the
        // defaults.
        std::function<void(RenterdLaunchConfiguration&)> stored;
        std::function<void(RenterdLaunchConfiguration&)> expected;
    };
    const std::vector<Case> cases = {
        {"older version and instant sync off",
         [](auto& c) {
             c.bundledVersion = "v1.0.0";
             c.usesInstantSync = false;
         },
         [](auto&) {}},
        {"localhost with blanks", [](auto& c) { c.httpAddress = "  localhost:9980\n"; }, [](auto&) {}},
        {"IPv6 loopback S3", [](auto& c) { c.s3Address = "[::1]:8080"; }, [](auto&) {}},
        {"trailing separator and current-directory component",
         [dir](auto& c) {
             c.dataDirectoryPath = dir + "/./";
             // The doubled separator and the step into sub and out again cancel, leaving
             // renterd.log directly under the data directory, which is the default log path.
             c.logFilePath = dir + "//sub/../renterd.log";
         },
         [](auto&) {}},
        {"gateway kept untrimmed, wallet kept",
         [](auto& c) {
             // The blanks around the gateway address must survive, whereas the HTTP address in an
             // earlier row is trimmed.
             c.gatewayAddress = " :9981 ";
             c.generatedWalletAddress = "addr";
         },
         [](auto& c) {
             c.gatewayAddress = " :9981 ";
             c.generatedWalletAddress = "addr";
         }},
        {"only a leading alias counts", [](auto& c) { c.httpAddress = "0.0.0.0:1/localhost:2"; },
         [](auto& c) { c.httpAddress = "0.0.0.0:1/localhost:2"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = defaults();
        c.stored(stored);
        auto expected = defaults();
        c.expected(expected);
        // Whole configurations are compared, so a field that normalizing changed by mistake fails
        // the row as well.
        EXPECT_EQ(stored.normalized(), expected);
    }
}

TEST_F(LaunchConfigurationTest, ValidationTable)
{
    const std::string dir = dataDirectory.string();
    struct Case {
        const char* name;
        std::function<void(RenterdLaunchConfiguration&)> change;
        // The paths are judged by their components, not by their leading characters: a log under
        // the data directory's name plus "X" begins with the same text but is refused. The data
        // directory itself must match exactly, so even a folder inside it is refused.
        const char* refusal; // null: accepted
    };
    const std::vector<Case> cases = {
        {"defaults", [](auto&) {}, nullptr},
        {"log in a subfolder", [dir](auto& c) { c.logFilePath = dir + "/logs/renterd.log"; }, nullptr},
        {"other data directory", [dir](auto& c) { c.dataDirectoryPath = dir + "2"; },
         "The saved Ziz3 Oreve data directory is outside Tessellarium's private storage."},
        {"data directory inside ours", [dir](auto& c) { c.dataDirectoryPath = dir + "/inner"; },
         "The saved Ziz3 Oreve data directory is outside Tessellarium's private storage."},
        {"log path equal to the data directory", [dir](auto& c) { c.logFilePath = dir; },
         "The saved Ziz3 Oreve log path is outside Tessellarium's private storage."},
        {"log path in a sibling that begins with ours",
         [dir](auto& c) { c.logFilePath = dir + "X/renterd.log"; },
         "The saved Ziz3 Oreve log path is outside Tessellarium's private storage."},
        {"log path escaping with ..", [dir](auto& c) { c.logFilePath = dir + "/../renterd.log"; },
         "The saved Ziz3 Oreve log path is outside Tessellarium's private storage."},
        {"wildcard HTTP host", [](auto& c) { c.httpAddress = "0.0.0.0:9980"; },
         "The saved Ziz3 Oreve private API addresses are not loopback-only."},
        {"public S3 host", [](auto& c) { c.s3Address = "10.0.0.1:8080"; },
         "The saved Ziz3 Oreve private API addresses are not loopback-only."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = defaults();
        c.change(configuration);
        const auto outcome =
            stateRefusalOf([&] { validateLaunchConfiguration(configuration, dataDirectory); });
        // An accepted configuration is expected to yield the helper's fixed text, so accepted and
        // refused rows share one comparison.
        EXPECT_EQ(outcome, c.refusal ? c.refusal : "no refusal");
    }
}

TEST_F(LaunchConfigurationTest, NoFileCreatesDefaultsOwnerOnly)
{
    const auto configuration = store.currentLaunchConfiguration();
    EXPECT_EQ(configuration, defaults());
    EXPECT_EQ(modeOf(dataDirectory), 0700u);
    // The file is decoded again to show that the defaults were stored and not merely returned.
    EXPECT_EQ(decodeLaunchConfiguration(fileText()), defaults());
    // An absent wallet address is left out of the file, not written as null or as empty text.
    EXPECT_EQ(fileText().find("generatedWalletAddress"), std::string::npos);
}

// TESS_DAEMON_HTTP names the daemon's API address: a loopback address with a port replaces the
// recorded one and is recorded; anything else is ignored.
TEST_F(LaunchConfigurationTest, TheRequestedAPIAddressIsHonouredWhenItIsLoopback)
{
    struct Case {
        const char* value; // null: unset
        std::string recorded;
    };
    const std::vector<Case> cases = {
        {nullptr, "127.0.0.1:9980"},
        {"127.0.0.1:9990", "127.0.0.1:9990"},
        {"localhost:9991", "127.0.0.1:9991"},
        {"[::1]:9992", "127.0.0.1:9992"},
        {"0.0.0.0:9993", "127.0.0.1:9980"},
        {"192.168.1.2:9994", "127.0.0.1:9980"},
        {"127.0.0.1:", "127.0.0.1:9980"},
        {"127.0.0.1:70000", "127.0.0.1:9980"},
        {"127.0.0.1:99x", "127.0.0.1:9980"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        // Starting without a folder makes the read that follows record the default address, so the
        // variable then has a recorded value to replace and nothing carries over from the row
        // before.
        std::filesystem::remove_all(dataDirectory);
        (void)store.currentLaunchConfiguration();
        if (c.value)
            ::setenv("TESS_DAEMON_HTTP", c.value, 1);
        else
            ::unsetenv("TESS_DAEMON_HTTP");
        const auto configuration = store.currentLaunchConfiguration();
        ::unsetenv("TESS_DAEMON_HTTP");
        EXPECT_EQ(configuration.httpAddress, c.recorded);
        EXPECT_EQ(decodeLaunchConfiguration(fileText()).httpAddress, c.recorded);
    }
}

TEST_F(LaunchConfigurationTest, MinimalFileDecodesWithDefaultsAndIsNotRewritten)
{
    // A null counts as an absent value and takes the default, while the text "yes" for the same
    // key is refused in a later test.
    const std::string text =
        "{\"dataDirectoryPath\":\"" + dataDirectory.string() + "\",\"usesInstantSync\":null}";
    writeFile(text);
    EXPECT_EQ(store.currentLaunchConfiguration(), defaults());
    // Filling in defaults is no reason to write: the short text stays as it was, unlike a file
    // from an older version.
    EXPECT_EQ(fileText(), text);
}

TEST_F(LaunchConfigurationTest, OlderFileIsMigratedAndRewritten)
{
    auto older = defaults();
    older.bundledVersion = "v2.0.0";
    older.usesInstantSync = false;
    // The address needs both trimming and the loopback alias replaced, so the migration is shown
    // to include normalization.
    older.httpAddress = " localhost:9980 ";
    writeFile(encodeLaunchConfiguration(older));
    EXPECT_EQ(store.currentLaunchConfiguration(), defaults());
    // Decoding the file proves that the migrated values reached the disk; the returned
    // configuration alone would not.
    EXPECT_EQ(decodeLaunchConfiguration(fileText()), defaults());
}

TEST_F(LaunchConfigurationTest, UnreadableOrRefusedFileIsPreservedUntouched)
{
    auto wildcard = defaults();
    wildcard.httpAddress = "0.0.0.0:9980";
    // The first three texts fail at decoding: an object without the data directory path, text that
    // is not JSON, and a value of the wrong type. The last decodes but fails validation, hence its
    // different sentence.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}",
         "The saved Ziz3 Oreve launch configuration is unreadable. Tessellarium preserved it and refused "
         "to replace it with fresh state."},
        {"not json", "The saved Ziz3 Oreve launch configuration is unreadable. Tessellarium preserved it and "
                     "refused to replace it with fresh state."},
        {"{\"dataDirectoryPath\":\"" + dataDirectory.string() + "\",\"usesInstantSync\":\"yes\"}",
         "The saved Ziz3 Oreve launch configuration is unreadable. Tessellarium preserved it and refused to "
         "replace it with fresh state."},
        {encodeLaunchConfiguration(wildcard),
         "The saved Ziz3 Oreve private API addresses are not loopback-only."},
    };
    for (const auto& [text, sentence] : cases) {
        SCOPED_TRACE(text);
        writeFile(text);
        EXPECT_EQ(stateRefusalOf([&] { store.currentLaunchConfiguration(); }), sentence);
        // A refusal must leave the bytes alone, because replacing them with defaults would lose
        // the user's saved state.
        EXPECT_EQ(fileText(), text);
    }
}

TEST_F(LaunchConfigurationTest, StrictReadUnderTheFreezeRefusesAndWritesNothing)
{
    auto good = defaults();
    good.generatedWalletAddress = "addr";
    auto older = good;
    older.bundledVersion = "v2.0.0";
    auto withoutWallet = defaults();

    freeze = true;
    EXPECT_EQ(stateRefusalOf([&] { store.currentLaunchConfiguration(); }),
              "The existing Ziz3 Oreve launch configuration was missing or unsafe.");
    // The ordinary read would have created the folder and a default file here; under the freeze
    // not even the folder may appear.
    EXPECT_FALSE(std::filesystem::exists(dataDirectory));
    // Saving is refused as well, even for a configuration that is valid and has a wallet address.
    EXPECT_EQ(stateRefusalOf([&] { store.persistLaunchConfiguration(good); }),
              "The Fresh Installation owner freeze preserved the existing Ziz3 Oreve launch configuration.");

    struct Case {
        std::string text;
        unsigned fileMode;
        unsigned directoryMode;
        const char* refusal;
    };
    // The first row is the accepted one and the others each spoil one thing. A file others may
    // read (0644) passes, one the group may write (0664) does not, and a directory must be exactly
    // as private as 0700. A missing wallet address is refused here though the ordinary read
    // accepts it.
    const std::vector<Case> cases = {
        {encodeLaunchConfiguration(good), 0644, 0700, nullptr},
        {encodeLaunchConfiguration(good), 0664, 0700,
         "The existing Ziz3 Oreve launch configuration was missing or unsafe."},
        {"[]", 0600, 0700, "The existing Ziz3 Oreve launch configuration was unreadable."},
        {encodeLaunchConfiguration(older), 0600, 0700,
         "The existing Ziz3 Oreve launch configuration required a write-producing migration."},
        {encodeLaunchConfiguration(withoutWallet), 0600, 0700,
         "The existing Ziz3 Oreve wallet address was unavailable."},
        {encodeLaunchConfiguration(good), 0600, 0755,
         "The existing Ziz3 Oreve data directory was missing or not owner-only."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(c.text);
        // The modes are set after writing, since writeFile() replaces the file and puts the
        // directory back to owner-only.
        std::filesystem::permissions(store.fileURL(), static_cast<std::filesystem::perms>(c.fileMode));
        std::filesystem::permissions(dataDirectory, static_cast<std::filesystem::perms>(c.directoryMode));
        if (c.refusal)
            EXPECT_EQ(stateRefusalOf([&] { store.currentLaunchConfiguration(); }), c.refusal);
        else
            EXPECT_EQ(store.currentLaunchConfiguration(), good);
        EXPECT_EQ(fileText(), c.text);
        // Neither the text nor the mode may change: the strict read reports a loose mode and does
        // not tighten it.
        EXPECT_EQ(modeOf(store.fileURL()), c.fileMode);
    }

    // Writing again also restores the directory's mode, which the last row left at 0755, so the
    // link is the one thing wrong in the next check.
    writeFile(encodeLaunchConfiguration(good));
    const auto elsewhere = root.path() / "elsewhere.json";
    std::filesystem::rename(store.fileURL(), elsewhere);
    // The link leads to a complete, valid file, which shows that the link itself is refused and
    // not what it points to.
    std::filesystem::create_symlink(elsewhere, store.fileURL());
    EXPECT_EQ(stateRefusalOf([&] { store.existingLaunchConfiguration(); }),
              "The existing Ziz3 Oreve launch configuration was missing or unsafe.");
}

TEST_F(LaunchConfigurationTest, PersistWritesNormalizedAndTightensTheDirectory)
{
    std::filesystem::create_directories(dataDirectory);
    // Open to everyone beforehand, so the 0700 found afterwards can only come from the save.
    std::filesystem::permissions(dataDirectory, std::filesystem::perms::all);
    auto configuration = defaults();
    configuration.generatedWalletAddress = "addr";
    configuration.httpAddress = "localhost:9980";
    auto expected = defaults();
    expected.generatedWalletAddress = "addr";
    EXPECT_EQ(store.persistLaunchConfiguration(configuration), expected);
    EXPECT_EQ(modeOf(dataDirectory), 0700u);
    EXPECT_EQ(fileText(), encodeLaunchConfiguration(expected));
}

TEST_F(LaunchConfigurationTest, MarkerAndMetadataDatabaseTests)
{
    auto configuration = defaults();
    const auto privateFolder = dataDirectory / "Private";
    EXPECT_FALSE(hasRecoveryLabContractFormationMarker(configuration));
    // The last component is created as a folder, not as a file, and still counts: the marker is a
    // matter of the name being present.
    std::filesystem::create_directories(privateFolder / "recovery-lab-fresh-seed-recovery.txt");
    EXPECT_TRUE(hasRecoveryLabContractFormationMarker(configuration));

    const auto applicationSupport = root.path() / "Tessellarium";
    EXPECT_FALSE(hasExistingRenterdMetadataDatabase(applicationSupport));
    // The link's target is never created. The name alone is therefore not enough for the database,
    // unlike for the marker above.
    std::filesystem::create_symlink(root.path() / "x", dataDirectory / "db.sqlite");
    EXPECT_FALSE(hasExistingRenterdMetadataDatabase(applicationSupport));
    std::filesystem::remove(dataDirectory / "db.sqlite");
    // An empty regular file is enough, so the check does not look for database content.
    writeFileAtomically(dataDirectory / "db.sqlite", "");
    EXPECT_TRUE(hasExistingRenterdMetadataDatabase(applicationSupport));
}

// Standard text comes back as it is; anything else is standardized against the current folder, a
// leading tilde being a plain folder name.
TEST(StandardizedFilePath, KeepsStandardTextAndStandardizesTheRest)
{
    const std::string here = std::filesystem::current_path().lexically_normal().string();
    // Names that merely begin with dots, such as .hidden and ..x, are ordinary components and
    // stay, while a parent step at the root has nowhere to go and gives the root.
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/", "/"},
        {"/data/Renterd", "/data/Renterd"},
        {"/data/Renterd/", "/data/Renterd"},
        {"//data//Renterd", "/data/Renterd"},
        {"/data/./Renterd", "/data/Renterd"},
        {"/data/x/../Renterd", "/data/Renterd"},
        {"/data/Renterd/.", "/data/Renterd"},
        {"/..", "/"},
        {"/data/.hidden/..x", "/data/.hidden/..x"},
        {"Renterd", here + "/Renterd"},
        {"~/Renterd", here + "/~/Renterd"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(standardizedFilePath(c.path), c.expected) << c.path;
}

TEST(RenterdDataDirectoryTest, LivesInApplicationSupport)
{
    // The override itself is not in standard form: the current-directory step drops out and x is
    // cancelled by the parent step, leaving /tmp/tess-home before the two folder names are added.
    test::ScopedEnvironmentVariable home("TESSELLARIUM_HOME", "/tmp/tess-home/./x/..");
    EXPECT_EQ(renterdDataDirectoryURL(), "/tmp/tess-home/Tessellarium/Renterd");
}

} // namespace
} // namespace tess

namespace tess {
namespace {

using test::modeOf;

// Even under a umask that leaves new folders open to everyone, every folder made on the way is
// owner-only; a folder that existed above it keeps its own mode.
TEST(OwnerOnlyDirectory, EveryCreatedFolderIsOwnerOnlyAndExistingParentsStayAsTheyWere)
{
    test::TemporaryDirectory root;
    const auto existing = root.path() / "existing";
    std::filesystem::create_directory(existing);
    // The mode is set explicitly, because the one a new folder gets depends on the umask of
    // whoever runs the tests.
    std::filesystem::permissions(existing, static_cast<std::filesystem::perms>(0755),
                                 std::filesystem::perm_options::replace);
    // The umask belongs to the whole process, so the old value is kept and put back right after
    // the call, before the checks. With it at zero, a folder made with default permissions would
    // come out as 0777.
    const mode_t previous = ::umask(0);
    ensureOwnerOnlyDirectory(existing / "a" / "b" / "c");
    ::umask(previous);
    // The parent was there before the call, so tightening it to 0700 would be a failure; the
    // change is limited to the created folders and the last one.
    EXPECT_EQ(modeOf(existing), 0755u);
    EXPECT_EQ(modeOf(existing / "a"), 0700u);
    EXPECT_EQ(modeOf(existing / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(existing / "a" / "b" / "c"), 0700u);

    // An existing, looser last folder is tightened; calling again changes nothing else.
    std::filesystem::permissions(existing / "a" / "b" / "c", static_cast<std::filesystem::perms>(0755),
                                 std::filesystem::perm_options::replace);
    ensureOwnerOnlyDirectory(existing / "a" / "b" / "c");
    EXPECT_EQ(modeOf(existing / "a" / "b" / "c"), 0700u);

    // A file in the way is an error, not a folder.
    writeFileAtomically(existing / "file", "x");
    // The obstacle sits in the middle of the path, where a regular file cannot hold a folder, and
    // the caller learns of it by exception.
    EXPECT_THROW(ensureOwnerOnlyDirectory(existing / "file" / "d"), std::filesystem::filesystem_error);
}

} // namespace
} // namespace tess
