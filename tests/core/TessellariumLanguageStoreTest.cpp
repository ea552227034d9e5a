/*
 * Checks that a chosen language is written to a defaults suite, announced through a notification
 * centre and picked up by other stores over the same file. A store's select writes the key first,
 * then updates its own selection and posts; on delivery a store reads the suite again and
 * publishes only a value that differs. Delivery needs a turn of the event loop, so the tests call
 * deliverNotifications before they look at another store or at postedCount_. The fixture gives
 * each test its own temporary home folder and centre.
 */
#include "core/TessellariumLanguageStore.h"

#include "platform/UserDefaults.h"
#include "platform/base/Paths.h"
#include "tests/support/TemporaryDirectory.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace tess {
namespace {

using L = TessellariumLanguage;

// Every store of a test shares one in-process notification centre, as the processes of a session
// share the bus; each "process" reads the suite's file through its own defaults object.
class LanguageStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        center_ = DistributedNotificationCenter::inProcess();
        postedCount_ = 0;
        // Counts on delivery, not on posting, so postedCount_ lags behind until the event loop has
        // run.
        counter_ = center_->observe(TessellariumLanguageStore::changeNotificationName(),
                                    [this](const DistributedNotification& notification) {
                                        EXPECT_EQ(notification.object, std::nullopt);
                                        ++postedCount_;
                                    });
    }
    // The callback captures this, so the observation is cancelled while the fixture and its centre
    // still exist.
    void TearDown() override { counter_.cancel(); }

    // A separate defaults object over the app-group suite's file, as another process would have.
    std::shared_ptr<UserDefaults> otherProcessSuite() const
    {
        const std::string name = TessellariumLanguageStore::kSuiteName;
        return std::make_shared<UserDefaults>(name, UserDefaults::fileForSuite(name));
    }
    TessellariumLanguageStore::SuiteOpener openerFor(std::shared_ptr<UserDefaults> suite) const
    {
        // The closure shares ownership of the suite, so it lives as long as the opener does, and
        // opening it again gives the same object.
        return [suite] { return suite; };
    }
    // Handles the events already queued and returns without waiting for more.
    static void deliverNotifications() { QCoreApplication::processEvents(); }

    test::TemporaryDirectory home_;
    // Declared after home_, whose path it needs: members are built in declaration order and
    // destroyed in reverse, so the variable's guard goes before the folder does.
    test::ScopedEnvironmentVariable root_{"TESSELLARIUM_HOME", home_.path().c_str()};
    std::unique_ptr<DistributedNotificationCenter> center_;
    NotificationObservation counter_;
    int postedCount_ = 0;
};

TEST_F(LanguageStoreTest, ReadsTheStoredChoice)
{
    auto suite = otherProcessSuite();
    // An empty optional means that the key is absent. Matching is exact, including case: zh-hans
    // reads as the system default, while zh-Hans is accepted in a later test. Unknown codes and
    // empty text fall back in the same way.
    const std::vector<std::pair<std::optional<std::string>, L>> cases = {
        {std::nullopt, L::systemDefault}, {"ja", L::japanese},           {"pt-BR", L::brazilianPortuguese},
        {"system", L::systemDefault},     {"zh-hans", L::systemDefault}, {"fr", L::systemDefault},
        {"", L::systemDefault},
    };
    for (const auto& [stored, expected] : cases) {
        if (stored)
            ASSERT_TRUE(suite->set(plist::Value(*stored), TessellariumLanguageStore::kSelectionKey));
        else
            ASSERT_TRUE(suite->remove(TessellariumLanguageStore::kSelectionKey));
        EXPECT_EQ(TessellariumLanguageStore::readStoredSelection(), expected) << stored.value_or("<none>");
        // A new store for each row, because this checks the value loaded at construction, with no
        // notification involved.
        TessellariumLanguageStore store(TessellariumLanguageStore::appGroupSuiteOpener(), *center_);
        EXPECT_EQ(store.selection().get(), expected);
    }
    // A non-text value also reads as the system default.
    ASSERT_TRUE(suite->set(plist::Value(std::int64_t{3}), TessellariumLanguageStore::kSelectionKey));
    EXPECT_EQ(TessellariumLanguageStore::readStoredSelection(), L::systemDefault);
    // Without a suite to read from, the result is the default too, not a failure.
    EXPECT_EQ(TessellariumLanguageStore::readStoredSelection(nullptr), L::systemDefault);
}

TEST_F(LanguageStoreTest, SelectingPersistsToTheAppGroupSuiteAndAnnouncesTheChange)
{
    TessellariumLanguageStore store(TessellariumLanguageStore::appGroupSuiteOpener(), *center_);
    std::vector<L> published;
    // Subscribing does not replay the current value: the list expected below begins with spanish,
    // not with systemDefault.
    auto subscription =
        store.selection().subscribe([&](const L& language) { published.push_back(language); });

    store.select(L::spanish);
    // The store's own selection changes inside select, before any notification is delivered.
    EXPECT_EQ(store.selection().get(), L::spanish);
    // Read through a new defaults object, so the value must have reached the file and not just the
    // store's memory.
    EXPECT_EQ(otherProcessSuite()->string(TessellariumLanguageStore::kSelectionKey), "es");
    EXPECT_TRUE(std::filesystem::exists(paths::appGroupContainer() / "Preferences" /
                                        (std::string(TessellariumLanguageStore::kSuiteName) + ".plist")));
    deliverNotifications();
    EXPECT_EQ(postedCount_, 1);
    // The store's own notification reloads the value it has just written and changes nothing.
    EXPECT_EQ(published, std::vector<L>{L::spanish});

    // Choosing the language that is already chosen writes and posts nothing.
    // Every write replaces the file, so an unchanged inode shows that nothing was written.
    const auto file = otherProcessSuite()->file();
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    store.select(L::spanish);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    deliverNotifications();
    EXPECT_EQ(postedCount_, 1);
    EXPECT_EQ(published, std::vector<L>{L::spanish});

    store.select(L::systemDefault);
    deliverNotifications();
    // Going back to the system default stores the word system and does not remove the key.
    EXPECT_EQ(otherProcessSuite()->string(TessellariumLanguageStore::kSelectionKey), "system");
    EXPECT_EQ(postedCount_, 2);
    EXPECT_EQ(published, (std::vector<L>{L::spanish, L::systemDefault}));
}

TEST_F(LanguageStoreTest, AnotherProcessesChoiceReachesEveryStore)
{
    // Each store has its own defaults object, so a choice can pass between them only through the
    // file and the notification.
    TessellariumLanguageStore first(openerFor(otherProcessSuite()), *center_);
    TessellariumLanguageStore second(openerFor(otherProcessSuite()), *center_);
    ASSERT_EQ(second.selection().get(), L::systemDefault);

    first.select(L::japanese);
    EXPECT_EQ(second.selection().get(), L::systemDefault); // nothing arrives before the notification
    deliverNotifications();
    // The notification makes second read the file again, where it finds what first has written.
    EXPECT_EQ(second.selection().get(), L::japanese);

    // A third process writes the key itself and posts the notification.
    ASSERT_TRUE(otherProcessSuite()->set(plist::Value("zh-Hans"), TessellariumLanguageStore::kSelectionKey));
    center_->post(TessellariumLanguageStore::changeNotificationName());
    deliverNotifications();
    // A store also gives up a choice made through itself: first had selected japanese and now
    // follows the file.
    EXPECT_EQ(first.selection().get(), L::simplifiedChinese);
    EXPECT_EQ(second.selection().get(), L::simplifiedChinese);

    // A damaged value reads as the system default everywhere, and is left as it is.
    ASSERT_TRUE(otherProcessSuite()->set(plist::Value("klingon"), TessellariumLanguageStore::kSelectionKey));
    center_->post(TessellariumLanguageStore::changeNotificationName());
    deliverNotifications();
    // The last good value is not kept: the selection goes from simplifiedChinese to the default.
    EXPECT_EQ(first.selection().get(), L::systemDefault);
    EXPECT_EQ(otherProcessSuite()->string(TessellariumLanguageStore::kSelectionKey), "klingon");
}

TEST_F(LanguageStoreTest, AChoiceThatCannotBeStoredChangesNothing)
{
    // No suite at all.
    TessellariumLanguageStore unopenable([] { return std::shared_ptr<UserDefaults>(); }, *center_);
    EXPECT_EQ(unopenable.selection().get(), L::systemDefault);
    unopenable.select(L::japanese);
    // Reloading must cope with an opener that returns null, just as construction and select do.
    unopenable.reloadFromSharedDefaults();
    EXPECT_EQ(unopenable.selection().get(), L::systemDefault);

    // A suite whose file cannot be written: a folder stands where the file belongs.
    auto suite = otherProcessSuite();
    // Creates a folder at the exact path of the plist, so the write that would replace the file
    // fails.
    std::filesystem::create_directories(suite->file());
    TessellariumLanguageStore unwritable(openerFor(suite), *center_);
    unwritable.select(L::spanish);
    // The selection is updated only after a successful write, so a failed one leaves the store in
    // step with what is stored.
    EXPECT_EQ(unwritable.selection().get(), L::systemDefault);
    EXPECT_FALSE(TessellariumLanguageStore::persistSelection(L::spanish, *suite));

    // Delivered before counting; otherwise a wrongly posted notification would still be queued and
    // the count would be zero regardless.
    deliverNotifications();
    EXPECT_EQ(postedCount_, 0);
}

TEST_F(LanguageStoreTest, LookupWithoutAStoreReadsTheStoredChoice)
{
    test::TemporaryDirectory bundleFolder;
    std::filesystem::create_directories(bundleFolder.path() / "ja.lproj");
    // The temporary stream is closed at the end of this statement, so the table is complete on
    // disk before the bundle is opened.
    std::ofstream(bundleFolder.path() / "ja.lproj" / "Localizable.strings")
        << "\"greeting\" = \"こんにちは\";";
    Bundle bundle(bundleFolder.path());
    TessellariumLocaleEnvironment env{{"en-US"}, "en_US"};

    // Nothing is stored yet, so the en-US environment decides. The bundle has only a Japanese
    // table, so the fallback text comes back.
    EXPECT_EQ(localizedStringUsingStoredLanguage("greeting", "Hello", std::nullopt, bundle, env), "Hello");
    ASSERT_TRUE(otherProcessSuite()->set(plist::Value("ja"), TessellariumLanguageStore::kSelectionKey));
    EXPECT_EQ(localizedStringUsingStoredLanguage("greeting", "Hello", std::nullopt, bundle, env),
              "こんにちは");
    // A language passed in outranks the stored ja, and English has no table here, so the fallback
    // is returned again.
    EXPECT_EQ(localizedStringUsingStoredLanguage("greeting", "Hello", L::english, bundle, env), "Hello");
}

TEST(LanguageStoreNames, NotificationSuiteAndKey)
{
    // Separate processes meet through these texts, so changing one cuts a process off from those
    // still using the old text, and a changed key loses sight of choices already stored.
    EXPECT_EQ(TessellariumLanguageStore::changeNotificationName(),
              "io.quorvatel.Tessellarium.selected-presentation-language-did-change.v1");
    // Two calls give the same address: the name is one lasting string returned by reference, not a
    // new copy for each call.
    EXPECT_EQ(&TessellariumLanguageStore::changeNotificationName(),
              &TessellariumLanguageStore::changeNotificationName());
    // The constants are C strings, so the text has to be compared; EXPECT_EQ would compare
    // pointers.
    EXPECT_STREQ(TessellariumLanguageStore::kSuiteName, "group.io.quorvatel.Tessellarium");
    EXPECT_STREQ(TessellariumLanguageStore::kSelectionKey, "TessellariumSelectedLanguage.v1");
}

} // namespace
} // namespace tess
