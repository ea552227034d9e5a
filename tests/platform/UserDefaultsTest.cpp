/*
 * Exercises a file-backed preferences store by writing through one instance and reading back
 * through another, or by looking at the bytes, modes and names on disk. A fixture gives each test
 * its own temporary home and a fixed suite path beneath it. Several cases first put the path into
 * an awkward state, such as undecodable bytes or a symbolic link, and then check both what the
 * store answers and what is left in the directory.
 */
#include "platform/UserDefaults.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace tess;
using tess::plist::Value;

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    // Must stay declared ahead of the environment variable, whose initializer reads its path;
    // members are destroyed in reverse, so the variable goes first.
    test::TemporaryDirectory home;
    test::ScopedEnvironmentVariable root{"TESSELLARIUM_HOME", home.path().c_str()};

    // The prefs directory does not exist at first. A test that prepares the file by hand has to
    // create it, while the others leave that to the first write.
    std::filesystem::path suiteFile() const { return home.path() / "prefs" / "suite.plist"; }
    std::unique_ptr<UserDefaults> open() const
    {
        // A new object per call, so a value read through it had to come from the file and not from
        // the instance that set it.
        return std::make_unique<UserDefaults>("suite", suiteFile());
    }

    static mode_t modeOf(const std::filesystem::path& path)
    {
        // lstat reports on a symbolic link itself, not on its target. The mask drops the file type
        // and keeps the permission, set-id and sticky bits, so the result compares directly with
        // 0600.
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_mode & 07777;
    }

    std::vector<std::string> leftoverNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(suiteFile().parent_path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so sorting makes the comparison stable; the
        // dot of the lock file sorts before the letters.
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

TEST_F(UserDefaultsTest, SuitesLiveUnderTheDataRoot)
{
    EXPECT_EQ(UserDefaults::fileForSuite("group.io.quorvatel.Tessellarium"),
              home.path() / "group.io.quorvatel.Tessellarium" / "Preferences" /
                  "group.io.quorvatel.Tessellarium.plist");
    // The standard suite uses different names for its directory and its file, whereas the group
    // suite above uses the suite name for both.
    EXPECT_EQ(UserDefaults::fileForSuite(UserDefaults::kStandardSuiteName),
              home.path() / "Tessellarium" / "Preferences" / "io.quorvatel.Tessellarium.plist");
    EXPECT_EQ(UserDefaults::standard(), UserDefaults::suite("io.quorvatel.Tessellarium"));
    EXPECT_NE(UserDefaults::standard(), UserDefaults::suite("group.io.quorvatel.Tessellarium"));
}

TEST_F(UserDefaultsTest, ValuesPersistAsAPrivateBinaryPlist)
{
    auto defaults = open();
    EXPECT_FALSE(defaults->object("missing").has_value());
    EXPECT_TRUE(defaults->synchronize()) << "an absent file is an empty suite";

    ASSERT_TRUE(defaults->set(Value("ja"), "TessellariumSelectedLanguage.v1"));
    ASSERT_TRUE(defaults->set(Value(plist::Array{Value("/a"), Value("/b")}), "paths"));
    ASSERT_TRUE(defaults->set(Value(plist::Data{1, 2, 3}), "blob"));
    ASSERT_TRUE(defaults->set(Value(20), "upload"));
    ASSERT_TRUE(defaults->set(Value(true), "flag"));

    std::ifstream in(suiteFile(), std::ios::binary);
    // Prefilled with eight NULs, so a file shorter than the signature fails the comparison.
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "bplist00");
    EXPECT_EQ(modeOf(suiteFile()), 0600);
    EXPECT_EQ(modeOf(suiteFile().parent_path()), 0700);

    auto reopened = open();
    EXPECT_EQ(reopened->string("TessellariumSelectedLanguage.v1"), "ja");
    EXPECT_EQ(reopened->stringArray("paths"), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(reopened->data("blob"), (plist::Data{1, 2, 3}));
    EXPECT_EQ(reopened->integer("upload"), 20);
    // Numbers convert between the numeric readers: the stored 20 reads as 20.0, and the stored
    // true reads as 1 below.
    EXPECT_EQ(reopened->doubleValue("upload"), 20.0);
    EXPECT_TRUE(reopened->boolean("flag"));
    EXPECT_EQ(reopened->integer("flag"), 1);
    EXPECT_EQ(leftoverNames(), (std::vector<std::string>{".suite.plist.lock", "suite.plist"}))
        << "no temporary file may stay behind";
}

TEST_F(UserDefaultsTest, TypedReadsGiveNothingForOtherTypes)
{
    auto defaults = open();
    ASSERT_TRUE(defaults->set(Value("true"), "text"));
    ASSERT_TRUE(defaults->set(Value(plist::Array{Value("a"), Value(1)}), "mixed"));
    // The text "true" is not parsed. The plain readers fall back to false and 0, which a caller
    // cannot tell from stored values; the optional ones return nothing.
    EXPECT_FALSE(defaults->boolean("text"));
    EXPECT_EQ(defaults->integer("text"), 0);
    EXPECT_FALSE(defaults->data("text").has_value());
    // One element that is no string refuses the whole array; it is not dropped to leave a shorter
    // list.
    EXPECT_FALSE(defaults->stringArray("mixed").has_value());
    EXPECT_FALSE(defaults->string("mixed").has_value());
}

TEST_F(UserDefaultsTest, RemoveAndSetNoneDeleteTheKey)
{
    auto defaults = open();
    ASSERT_TRUE(defaults->set(Value(1), "a"));
    ASSERT_TRUE(defaults->set(Value(2), "b"));
    ASSERT_TRUE(defaults->remove("a"));
    ASSERT_TRUE(defaults->setObject(std::nullopt, "b"));
    // Removing an absent key counts as success.
    EXPECT_TRUE(defaults->remove("never-set"));
    EXPECT_TRUE(open()->dictionaryRepresentation().empty());
}

TEST_F(UserDefaultsTest, WritersInDifferentInstancesKeepEachOthersKeys)
{
    // Two instances on one file stand for two processes sharing the app-group suite.
    auto first = open();
    auto second = open();
    ASSERT_TRUE(first->set(Value("one"), "first"));
    EXPECT_EQ(second->string("first"), "one") << "a change by another writer is seen without restarting";
    ASSERT_TRUE(second->set(Value("two"), "second"));
    // This instance last wrote before "second" existed. It has to merge its change into the file's
    // present content, since writing out its own older view would lose that key.
    ASSERT_TRUE(first->set(Value("uno"), "first"));
    const auto all = open()->dictionaryRepresentation();
    EXPECT_EQ(all, (plist::Dictionary{{"first", Value("uno")}, {"second", Value("two")}}));
}

TEST_F(UserDefaultsTest, InvalidValuesAreRefusedAndChangeNothing)
{
    auto defaults = open();
    ASSERT_TRUE(defaults->set(Value("kept"), "key"));
    // The byte FF cannot occur in UTF-8, so the set fails before the stored value is touched.
    EXPECT_FALSE(defaults->set(Value(std::string("\xff")), "key"));
    EXPECT_TRUE(defaults->latestErrorDescription().has_value());
    EXPECT_EQ(open()->string("key"), "kept");
}

TEST_F(UserDefaultsTest, AnUndecodableFileIsSetAsideNotOverwritten)
{
    std::filesystem::create_directories(suiteFile().parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the store opens it.
    std::ofstream(suiteFile()) << "not a property list";
    auto defaults = open();
    EXPECT_FALSE(defaults->object("x").has_value());
    // Unlike an absent file, an undecodable one makes synchronize report failure, yet the set that
    // follows succeeds.
    EXPECT_FALSE(defaults->synchronize());
    ASSERT_TRUE(defaults->set(Value(1), "x"));
    EXPECT_EQ(defaults->integer("x"), 1);

    bool evidenceFound = false;
    for (const auto& entry : std::filesystem::directory_iterator(suiteFile().parent_path())) {
        // Only the prefix is matched, because the rest of the name is not fixed here.
        if (entry.path().filename().string().starts_with(".suite.plist.unreadable-")) {
            std::ifstream in(entry.path());
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(content, "not a property list");
            evidenceFound = true;
        }
    }
    EXPECT_TRUE(evidenceFound);
}

TEST_F(UserDefaultsTest, ASymbolicLinkAtTheFileIsNeitherReadNorReplaced)
{
    const auto target = home.path() / "elsewhere.plist";
    {
        UserDefaults elsewhere("elsewhere", target);
        // The target is a valid suite holding the same key, so following the link would yield
        // "secret" instead of nothing.
        ASSERT_TRUE(elsewhere.set(Value("secret"), "key"));
    }
    std::filesystem::create_directories(suiteFile().parent_path());
    std::filesystem::create_symlink(target, suiteFile());
    auto defaults = open();
    EXPECT_FALSE(defaults->string("key").has_value());
    EXPECT_FALSE(defaults->set(Value("x"), "key"));
    // Together these two checks rule out both ways of writing: replacing the link by a new file,
    // and writing through it into the target.
    EXPECT_TRUE(std::filesystem::is_symlink(suiteFile()));
    EXPECT_EQ(UserDefaults("elsewhere", target).string("key"), "secret");
}
