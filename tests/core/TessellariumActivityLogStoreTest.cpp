/*
 * Checks an activity log store against a real log file in a temporary directory, from appended
 * reports through duplicate filtering and the 200-entry limit to reloading and text export. The
 * fixture supplies a manual clock and the file object, and test bodies build their stores on top
 * of them. Store entries are read newest first, while the file and the exported text run oldest
 * first. A log file that a store should load has to be on disk before that store is created.
 */
#include "core/TessellariumActivityLogStore.h"

#include "core/TessellariumActivityLogFile.h"
#include "platform/TimeSource.h"
#include "tests/support/RunSync.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = TessellariumActivityLogEntryKind;

// Stores refer to the file object and are locals of the test bodies, so they are gone before
// TearDown releases it.
class ActivityLogStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // makeFile() and location() build their paths from root, so it is set first.
        root = temporary.path();
        file = makeFile();
    }
    void TearDown() override { file.reset(); }

    std::unique_ptr<TessellariumActivityLogFile> makeFile()
    {
        // The second option is the home directory. The tests below expect a path under it to reach
        // the file as "<home><local-path>".
        return std::make_unique<TessellariumActivityLogFile>(
            TessellariumActivityLogFile::Options{root / "Diagnostics", std::string("/home/alice")});
    }

    fs::path location() const { return root / "Diagnostics" / TessellariumActivityLogFile::kFileName; }

    // The log file as an earlier run left it, one encoded line an entry.
    void writeLogFile(const std::vector<TessellariumActivityLogEntry>& entries) const
    {
        // An output stream creates a missing file but not a missing directory. Opening it also
        // empties an existing file, so a second call replaces the entries instead of adding to
        // them.
        fs::create_directories(location().parent_path());
        std::ofstream stream(location());
        for (const auto& entry : entries)
            stream << *encodeActivityLogLine(entry) << '\n';
    }

    std::vector<std::string> messages(const TessellariumActivityLogStore& store) const
    {
        std::vector<std::string> texts;
        for (const auto& entry : store.entries())
            texts.push_back(entry.message);
        return texts;
    }

    // Counts what is really on disk. The empty job run through the file's queue makes the count
    // wait for writes queued by earlier appends. A file that was never created cannot be opened,
    // reads as no lines and gives 0.
    std::size_t linesInFile()
    {
        file->activityLogFileQueue().sync([] {});
        std::ifstream stream(location());
        std::size_t count = 0;
        for (std::string line; std::getline(stream, line);)
            ++count;
        return count;
    }

    // Time stands still unless a test advances it, so reports appended in a row fall within the
    // same duplicate window. As the first member it is installed before the others and removed
    // after them.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory temporary;
    fs::path root;
    std::unique_ptr<TessellariumActivityLogFile> file;
};

TEST_F(ActivityLogStoreTest, EmptyMessagesLeaveNoTrace)
{
    TessellariumActivityLogStore store(*file);
    store.append("Zira", Kind::action, "  \n\t\r\n ");
    // An em space, a no-break space and a line separator: blank means Unicode white space, not
    // just the ASCII kind.
    store.append("Zira", Kind::action, "\u2003\u00A0\u2028");
    store.append("Zira", Kind::action, "");
    EXPECT_TRUE(store.entries().empty());
    EXPECT_EQ(linesInFile(), 0u);
}

TEST_F(ActivityLogStoreTest, DuplicatesWithinSixtySecondsAreDropped)
{
    struct Case {
        const char* name;
        std::chrono::seconds later;
        std::string source;
        Kind kind;
        std::string message;
        std::vector<std::string> expected; // newest first
    };
    // Each row is a second report, measured against "Started." from renterd as an action. The
    // window excludes its end: 59 s is a duplicate, 60 s is not. Padding is ignored around the
    // message but counts in the source.
    const Case cases[] = {
        {"same report 59 s later", 59s, "renterd", Kind::action, "Started.", {"Started."}},
        {"same report 60 s later", 60s, "renterd", Kind::action, "Started.", {"Started.", "Started."}},
        {"other kind", 0s, "renterd", Kind::error, "Started.", {"Started.", "Started."}},
        {"other source", 0s, "Zira", Kind::action, "Started.", {"Started.", "Started."}},
        {"source with a trailing space", 0s, "renterd ", Kind::action, "Started.", {"Started.", "Started."}},
        {"padded message", 10s, "renterd", Kind::action, "  Started.  ", {"Started."}},
        {"other letter case", 0s, "renterd", Kind::action, "started.", {"started.", "Started."}},
    };
    for (const auto& c : cases) {
        // Each case starts with its own clock, so the time advanced by one row does not carry over
        // to the next.
        VirtualClock::Install caseClock{VirtualClock::Mode::manual};
        auto caseFile = makeFile();
        // Has to come before the store is built, or the store would load the previous case's
        // entries and could take the first report for a duplicate.
        fs::remove(location());
        TessellariumActivityLogStore store(*caseFile);
        store.append("renterd", Kind::action, "Started.");
        caseClock->advance(c.later);
        store.append(c.source, c.kind, c.message);
        EXPECT_EQ(messages(store), c.expected) << c.name;
    }
}

TEST_F(ActivityLogStoreTest, CanonicallyEquivalentTextsAndFutureEntriesCountAsDuplicates)
{
    TessellariumActivityLogStore store(*file);
    store.append("Zira", Kind::action, "Caf\u00E9 opened.");
    // An e followed by a combining acute accent: different bytes from the composed letter above,
    // but canonically the same text.
    store.append("Zira", Kind::action, "Cafe\u0301 opened.");
    EXPECT_EQ(store.entries().size(), 1u);

    // The clock set back by an hour: the earlier entry now lies in the future and still blocks.
    auto backwards = std::make_shared<VirtualClock>(now() - 1h, VirtualClock::Mode::manual);
    ScopedTimeSource setBack(backwards);
    // The time since the held entry is now -3600 s, which is still under 60 s. Only age ends the
    // blocking; a test on the absolute distance would let this report in.
    store.append("Zira", Kind::action, "Caf\u00E9 opened.");
    EXPECT_EQ(store.entries().size(), 1u);

    // Sources too, whichever of them is composed; where the source ends stays part of the key.
    store.append("Caf\u00E9", Kind::action, "Opened.");
    store.append("Cafe\u0301", Kind::action, "Opened.");
    // Source and message joined end to end read the same here as in the held report, so a key
    // without a boundary between them would wrongly drop this one.
    store.append("Caf", Kind::action, "\u00E9Opened.");
    EXPECT_EQ(messages(store), (std::vector<std::string>{"\u00E9Opened.", "Opened.", "Caf\u00E9 opened."}));
}

// The texts are looked at several bytes at a time: an accent is found in the first, a middle or the last
// stretch of a text alike, and an ASCII text of any length is its own form.
TEST_F(ActivityLogStoreTest, CanonicalEquivalenceIsFoundWhereverTheAccentFalls)
{
    TessellariumActivityLogStore store(*file);
    std::size_t expected = 0;
    // 18 lengths before the accent times 3 after it give 54 rounds of two kept entries each. That
    // is 108 in all, below the limit of 200, so nothing is cut and the running count stays exact.
    for (std::size_t before = 0; before <= 17; ++before) {
        for (const std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
            const std::string head(before, 'a');
            const std::string tail = std::string(after, 'z') + " " + std::to_string(before);
            store.append("Zira", Kind::action, head + "\u00E9" + tail);
            store.append("Zira", Kind::action, head + "e\u0301" + tail);
            // The same text in plain ASCII is no duplicate of either.
            store.append("Zira", Kind::action, head + "e" + tail);
            expected += 2;
            ASSERT_EQ(store.entries().size(), expected) << before << " before, " << after << " after";
            // Index 0 is the plain ASCII text, index 1 the accented one. It keeps the form that
            // arrived first.
            EXPECT_EQ(store.entries()[1].message, head + "\u00E9" + tail);
        }
    }
    // A source's accent in any place too.
    store.append("Zira Cafe\u0301 long source", Kind::action, "Opened.");
    store.append("Zira Caf\u00E9 long source", Kind::action, "Opened.");
    EXPECT_EQ(store.entries().size(), expected + 1);
}

TEST_F(ActivityLogStoreTest, KeepsTheNewestTwoHundredAndPublishesEachChange)
{
    TessellariumActivityLogStore store(*file);
    std::vector<std::size_t> published;
    auto subscription = store.subscribeToEntries(
        [&](const TessellariumActivityLogStore::Entries& entries) { published.push_back(entries.size()); });
    for (int i = 0; i < 200; ++i)
        store.append("test", Kind::action, "entry " + std::to_string(i));
    ASSERT_EQ(store.entries().size(), 200u);
    // Forgets the sizes published while filling up, leaving just those of the next append.
    published.clear();

    store.append("test", Kind::action, "entry 200");
    // One append publishes twice, so a subscriber may briefly see 201 entries.
    EXPECT_EQ(published, (std::vector<std::size_t>{201, 200})) << "insert, then cut back";
    ASSERT_EQ(store.entries().size(), 200u);
    EXPECT_EQ(store.entries().front().message, "entry 200");
    EXPECT_EQ(store.entries().back().message, "entry 1");
    EXPECT_EQ(linesInFile(), 201u) << "entries dropped from memory stay in the file";
}

// Only the entries still held count: one cut from the newest 200 blocks nothing, while a later copy of
// the same report that is still held goes on blocking.
TEST_F(ActivityLogStoreTest, OnlyHeldEntriesCountAsDuplicates)
{
    TessellariumActivityLogStore store(*file);
    const auto count = [&](const std::string& message) {
        return std::count_if(store.entries().begin(), store.entries().end(),
                             [&](const auto& entry) { return entry.message == message; });
    };
    store.append("s", Kind::action, "Repeated.");
    // Exactly 60 s, the shortest wait after which the same report is accepted again.
    clock->advance(60s);
    store.append("s", Kind::action, "Repeated.");
    ASSERT_EQ(count("Repeated."), 2);
    // Two copies and 199 others make 201, one over the limit, so just the older copy goes.
    for (int i = 0; i < 199; ++i)
        store.append("s", Kind::action, "other " + std::to_string(i));
    ASSERT_EQ(store.entries().size(), 200u);
    ASSERT_EQ(count("Repeated."), 1) << "the first copy was cut";
    // Cutting the first copy must not erase what is remembered for the second, though both have
    // the same source, kind and text.
    store.append("s", Kind::action, "Repeated.");
    EXPECT_EQ(count("Repeated."), 1) << "the held copy, recorded just now, still blocks";

    // The clock has not moved since the last copy was recorded, so its removal alone can explain
    // why the report is accepted again below.
    for (int i = 199; i < 400; ++i)
        store.append("s", Kind::action, "other " + std::to_string(i));
    ASSERT_EQ(count("Repeated."), 0);
    store.append("s", Kind::action, "Repeated.");
    EXPECT_EQ(store.entries().front().message, "Repeated.") << "no held copy is left to block it";
}

// Entries read from the file at creation leave their duplicate keys as appended ones do: the oldest
// one cut by a new report no longer blocks its copy, while the next oldest, still held, does.
TEST_F(ActivityLogStoreTest, EntriesFromTheFileStopBlockingWhenCut)
{
    // The entries are 1 ms apart, which fixes their order, and about 30 s old, which keeps all 200
    // inside the duplicate window.
    std::vector<TessellariumActivityLogEntry> written;
    for (int i = 0; i < 200; ++i)
        written.push_back({UUID::random(), now() - 30s + std::chrono::milliseconds(i), "s", Kind::action,
                           "loaded " + std::to_string(i)});
    writeLogFile(written);
    TessellariumActivityLogStore store(*file);
    ASSERT_EQ(store.entries().size(), 200u);
    ASSERT_EQ(store.entries().back().message, "loaded 0");
    store.append("s", Kind::action, "New.");
    ASSERT_EQ(store.entries().back().message, "loaded 1") << "the oldest was cut";

    store.append("s", Kind::action, "loaded 1");
    EXPECT_EQ(store.entries().front().message, "New.") << "a held copy from the file still blocks";
    // Accepting this one makes 201 again and cuts "loaded 1", which is why "loaded 2" is the
    // oldest at the end.
    store.append("s", Kind::action, "loaded 0");
    EXPECT_EQ(store.entries().front().message, "loaded 0") << "the cut one no longer does";
    EXPECT_EQ(store.entries().back().message, "loaded 2");
}

TEST_F(ActivityLogStoreTest, CreationShowsTheLatestTwoHundredFromTheFileLatestFirst)
{
    std::vector<TessellariumActivityLogEntry> written;
    for (int i = 0; i < 350; ++i)
        written.push_back(
            {UUID::random(), now() - 10h + std::chrono::minutes(i), "s", Kind::action, std::to_string(i)});
    // Two entries with the same time keep their file order; one written out of order sorts by time.
    written[348].recordedAt = written[349].recordedAt;
    // Puts the entry for minute 10 among the last 200 lines and the one for minute 300 outside
    // them. Choosing by line position would end the list with "10"; choosing by time ends it with
    // "150".
    std::swap(written[10], written[300]);
    writeLogFile(written);
    TessellariumActivityLogStore store(*file);
    ASSERT_EQ(store.entries().size(), 200u);
    // 348 and 349 share a time, and the one earlier in the file comes first even though the list
    // runs latest first. Sorting upwards and then reversing would swap them.
    EXPECT_EQ(store.entries()[0].message, "348");
    EXPECT_EQ(store.entries()[1].message, "349");
    EXPECT_EQ(store.entries()[2].message, "347");
    EXPECT_EQ(store.entries()[199].message, "150");
    for (std::size_t i = 1; i < store.entries().size(); ++i)
        EXPECT_GE(store.entries()[i - 1].recordedAt, store.entries()[i].recordedAt);
}

TEST_F(ActivityLogStoreTest, RestartShowsRedactedTextsAndTheOriginalIsNoDuplicateOfThem)
{
    const std::string original = "Opened /home/alice/Documents/report.pdf";
    const std::string longMessage(5000, 'm');
    {
        TessellariumActivityLogStore store(*file);
        store.append("Zira", Kind::action, original);
        clock->advance(1s);
        store.append("Zira", Kind::action, longMessage);
        EXPECT_EQ(store.entries()[1].message, original) << "memory keeps the text as given";
        EXPECT_EQ(store.entries()[0].message.size(), 5000u);
    }
    file = makeFile(); // a restart
    // Only 11 s have passed since the original was recorded, so its age does not let it back in
    // below. The reloaded entry holds the redacted text, which differs from the original.
    clock->advance(10s);
    TessellariumActivityLogStore restarted(*file);
    ASSERT_EQ(restarted.entries().size(), 2u);
    EXPECT_EQ(restarted.entries()[1].message, "Opened <home><local-path>");
    EXPECT_EQ(restarted.entries()[0].message.size(), 4000u) << "the file keeps the first 4000 characters";
    restarted.append("Zira", Kind::action, original);
    EXPECT_EQ(restarted.entries().size(), 3u);
}

TEST(ActivityLogEntryExport, LineHoldsLocalTimeSourceKindAndMessageUnescaped)
{
    std::tm local{};
    local.tm_year = 2025 - 1900;
    // Months count from 0, so 2 is March.
    local.tm_mon = 2;
    local.tm_mday = 2;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    // A negative value leaves it to mktime to work out whether daylight saving time applies.
    local.tm_isdst = -1;
    // The extra 900 ms show that seconds are cut off, not rounded: the line says 03, not 04.
    auto time = std::chrono::system_clock::from_time_t(std::mktime(&local)) + 900ms;
    TessellariumActivityLogEntry entry{UUID::random(), time, "renterd", Kind::error, "Failed [x]\nagain"};
    EXPECT_EQ(entry.exportLine(), "[2025-03-02 09:05:03] [renterd] [Error] Failed [x]\nagain");
    entry.kind = Kind::action;
    EXPECT_EQ(entry.exportLine(), "[2025-03-02 09:05:03] [renterd] [Action] Failed [x]\nagain");
}

TEST(ActivityLogEntryExport, TextIsTheNewest512KiBWithACutCharacterReplaced)
{
    EXPECT_EQ(activityLogExportText({}), "");
    auto at = std::chrono::system_clock::from_time_t(1'700'000'000);
    std::vector<TessellariumActivityLogEntry> entries;
    entries.push_back({UUID::random(), at, "s", Kind::action, "first"});
    entries.push_back({UUID::random(), at, "s", Kind::action, "second"});
    // Lines keep the order given, with a line break between them and none at the end.
    EXPECT_EQ(activityLogExportText(entries), entries[0].exportLine() + "\n" + entries[1].exportLine());

    // Lines of three-byte characters; the cut point is chosen to fall one byte into a character.
    const std::string threeBytes = "\xE2\x82\xAC"; // €
    entries.clear();
    std::string message;
    for (int i = 0; i < 1000; ++i)
        message += threeBytes;
    // Each line is 35 bytes of prefix and 3000 of message, or 3036 with its line break. With 41
    // for the last line the whole is 607241 bytes. Keeping 524288 drops 82953: 27 full lines and
    // 981 bytes, which is 946 into a message, or 315 characters and one byte.
    for (int i = 0; i < 200; ++i)
        entries.push_back({UUID::random(), at, "s", Kind::action, message});
    entries.push_back({UUID::random(), at, "s", Kind::action, "newest"});
    std::string whole;
    for (std::size_t i = 0; i < entries.size(); ++i)
        whole += (i ? "\n" : "") + entries[i].exportLine();
    ASSERT_GT(whole.size(), TessellariumActivityLogStore::kMaximumExportBytes);
    auto tail = whole.substr(whole.size() - TessellariumActivityLogStore::kMaximumExportBytes);
    auto text = activityLogExportText(entries);
    EXPECT_TRUE(text.ends_with("] [s] [Action] newest"));
    // Whatever the cut left of a character at the start becomes U+FFFD; the rest is the tail as is.
    std::size_t stray = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and cannot start one.
    while (stray < tail.size() && (static_cast<unsigned char>(tail[stray]) & 0xC0) == 0x80)
        ++stray;
    // Should a change to the line format or the limit move the cut to a character boundary, this
    // stops the test instead of letting it pass without a replacement.
    ASSERT_EQ(stray, 2u) << "the sizes above put the cut one byte into a character";
    std::string expected;
    // One replacement for each leftover byte, not one for the whole broken character.
    for (std::size_t i = 0; i < stray; ++i)
        expected += "\xEF\xBF\xBD";
    expected += tail.substr(stray);
    EXPECT_EQ(text, expected);
    // A replacement takes three bytes where one stood, so each stray byte adds two and the text
    // may exceed the limit by 4 here.
    EXPECT_LE(text.size(), TessellariumActivityLogStore::kMaximumExportBytes + 2 * stray);
}

TEST_F(ActivityLogStoreTest, ExportRecentTextReadsThePrunedFileOffTheMainThread)
{
    TessellariumActivityLogStore store(*file);
    EXPECT_EQ(test::runSync(store.exportRecentText()), "") << "no file, no text";
    store.append("renterd", Kind::error, "Could not reach /home/alice/x/y.");
    store.append("Zira", Kind::action, "Done.");
    // The text comes from the file, so the path is redacted here although the store's own entry
    // keeps it as given.
    auto text = test::runSync(store.exportRecentText());
    auto lines = text.substr(0, text.find('\n'));
    EXPECT_TRUE(lines.ends_with("] [renterd] [Error] Could not reach <home><local-path>")) << text;
    EXPECT_TRUE(text.ends_with("] [Zira] [Action] Done.")) << text;
    // A single line break for two entries: it separates them and does not end the text.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

} // namespace
} // namespace tess
