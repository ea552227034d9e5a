// The pending snapshot saved package by package: a package that changed some entries appends what it
// changed after the journal instead of replacing it, the launch reads the journal with those changes,
// and every failure leaves the files and memory describing the state before the save.

#include "core/BackupEngineError.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/model/EngineJSON.h"
#include "engine/publication/BackupEnginePendingSnapshot.h"
#include "platform/base/Crypto.h"
#include "tests/engine/JournalTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A pass's working state: `fileCount` files of which the first `uploaded` have their payload key.
struct Pass {
    BackupEnginePendingSnapshotState header;
    std::vector<BackupEngineSnapshotEntry> entries;

    explicit Pass(std::size_t fileCount)
    {
        header.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
        header.firstPendingChangeAt = header.lastScanFinishedAt = header.capturedAt;
        header.sourceRoots = {"/src"};
        header.capturedRedundancySettings = {10, 30};
        for (std::size_t i = 0; i < fileCount; ++i)
            entries.push_back(test::journalEntry("/src/file-" + std::to_string(1000000 + i), std::nullopt));
    }
    // Gives file `i` its payload, as an upload does.
    void upload(std::size_t i) { entries[i].payloadKey = "payload_" + std::to_string(1000000 + i); }
    // Names every file's key, as a scan names them from the first package on.
    void nameEveryKey()
    {
        for (std::size_t i = 0; i < entries.size(); ++i)
            upload(i);
    }
    BackupEnginePendingSnapshotState state() const
    {
        auto s = header;
        s.entries = entries;
        std::set<std::string> keys;
        for (const auto& entry : entries)
            for (auto& key : entry.backupPayloadParts())
                keys.insert(std::move(key));
        s.pendingPayloadKeys.assign(keys.begin(), keys.end());
        return s;
    }
    void save(BackupEnginePendingSnapshot& journal)
    {
        header.lastScanFinishedAt += std::chrono::seconds(1);
        auto s = state();
        s.entries.clear();
        journal.savePackage(s, entries.size(),
                            [this](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; });
    }
    // A package after which the pass keeps its entries: the saved ones stay in the journal only.
    // A package that knows its change since an earlier save; `keysMade` tells whether the keys were
    // asked for.
    void saveKnownChange(BackupEnginePendingSnapshot& journal,
                         const BackupEnginePendingSnapshot::PackageChange& change, bool* keysMade = nullptr)
    {
        header.lastScanFinishedAt += std::chrono::seconds(1);
        auto s = state();
        s.entries.clear();
        s.pendingPayloadKeys.clear();
        journal.savePackageChangeKeepingEntriesInJournal(
            s, entries.size(),
            [this](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; }, change,
            [this, keysMade] {
                if (keysMade)
                    *keysMade = true;
                return state().pendingPayloadKeys;
            });
    }
    void saveKeepingEntriesInJournal(BackupEnginePendingSnapshot& journal)
    {
        header.lastScanFinishedAt += std::chrono::seconds(1);
        auto s = state();
        s.entries.clear();
        journal.savePackageKeepingEntriesInJournal(
            s, entries.size(),
            [this](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; });
    }
};

struct Journal {
    test::TemporaryDirectory folder;
    bool refuses = false;
    BackupEnginePendingSnapshot journal{[this] { return folder.path() / BackupEnginePendingSnapshot::kFileName; },
                                        [this] {
                                            if (refuses)
                                                throw std::runtime_error("Saving is blocked.");
                                        }};

    fs::path file() const { return folder.path() / BackupEnginePendingSnapshot::kFileName; }
    fs::path changes() const { return folder.path() / BackupEnginePendingSnapshot::kChangesFileName; }
    std::uintmax_t changesSize() const { return fs::exists(changes()) ? fs::file_size(changes()) : 0; }
    // What a launch reads, as a fresh owner reads it.
    std::optional<BackupEnginePendingSnapshotState> launchRead() const
    {
        BackupEnginePendingSnapshot fresh([this] { return file(); }, {});
        return fresh.read();
    }
};

// A journal saved whole and then with the change of one package (its first file's upload); the state
// and the changes' bytes it then holds.
struct SavedChange {
    BackupEnginePendingSnapshotState state;
    Bytes changes;
};
SavedChange saveWithOneChange(Journal& j, Pass& pass)
{
    pass.save(j.journal);
    pass.upload(0);
    pass.save(j.journal);
    return {pass.state(), test::readFileBytes(j.changes())};
}

// The save of `pass` refused as the journal's stage failure; its message, or nothing when it was saved.
std::optional<std::string> refusedSaveMessage(Journal& j, Pass& pass)
{
    try {
        pass.save(j.journal);
    } catch (const BackupEngineError& error) {
        EXPECT_TRUE(error.isStageFailed("Pending Backup journal"));
        return error.message();
    }
    ADD_FAILURE() << "the save succeeded";
    return std::nullopt;
}

TEST(PendingSnapshotChanges, APackageWritesWhatItChangedAndTheLaunchReadsTheSameState)
{
    // The bytes a package of five files adds do not grow with the files already recorded.
    std::vector<std::uintmax_t> perPackage;
    for (const std::size_t files : {std::size_t{200}, std::size_t{4000}}) {
        SCOPED_TRACE(files);
        Journal j;
        Pass pass(files);
        pass.save(j.journal);
        ASSERT_TRUE(fs::exists(j.file()));
        EXPECT_FALSE(fs::exists(j.changes()));
        EXPECT_EQ(j.journal.wholeReplacementCount(), 1u);
        const auto journalText = test::readFileBytes(j.file());
        for (std::size_t i = 0; i < 5; ++i)
            pass.upload(i);
        pass.save(j.journal);
        perPackage.push_back(j.changesSize());
        for (std::size_t i = 5; i < 10; ++i)
            pass.upload(i);
        j.journal.recordMinimumSlabFillFraction(0.5);
        pass.header.minimumSlabFillFraction = 0.5;
        pass.save(j.journal);

        // The journal itself was not rewritten; memory and a launch both see the latest state.
        EXPECT_EQ(test::readFileBytes(j.file()), journalText);
        EXPECT_EQ(j.journal.wholeReplacementCount(), 1u);
        EXPECT_EQ(j.journal.state(), pass.state());
        EXPECT_EQ(j.launchRead(), pass.state());
        EXPECT_EQ(fs::status(j.changes()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    ASSERT_EQ(perPackage.size(), 2u);
    EXPECT_GT(perPackage[0], 0u);
    EXPECT_EQ(perPackage[0], perPackage[1]);
}

TEST(PendingSnapshotChanges, WholeReplacementsFoldTheChangesIn)
{
    struct Case {
        const char* name;
        std::function<void(Journal&, Pass&)> step;
    };
    const std::vector<Case> cases = {
        // A package that changes most entries would write more than the journal: replaced whole.
        {"changes outgrow the journal",
         [](Journal& j, Pass& pass) {
             for (std::size_t i = 0; i < pass.entries.size(); ++i)
                 pass.upload(i);
             pass.save(j.journal);
         }},
        // A new entry list (another pass's tree) cannot be a change by place.
        {"another entry list",
         [](Journal& j, Pass& pass) {
             pass.entries.push_back(test::journalEntry("/src/zzz", std::nullopt));
             pass.save(j.journal);
         }},
        {"other roots",
         [](Journal& j, Pass& pass) {
             pass.header.sourceRoots = {"/", "/src"};
             pass.save(j.journal);
         }},
        // A publication works from the journal's own text.
        {"a provisional manifest key",
         [](Journal& j, Pass& pass) {
             const std::string key = "manifest_20260307120000_" + std::string(32, 'f') + ".json.lzfse";
             j.journal.recordProvisionalManifestKey(key);
             pass.header.provisionalManifestKey = key;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        Pass pass(40);
        pass.save(j.journal);
        pass.upload(0);
        pass.save(j.journal);
        ASSERT_GT(j.changesSize(), 0u);
        const auto replacements = j.journal.wholeReplacementCount();
        c.step(j, pass);
        EXPECT_EQ(j.journal.wholeReplacementCount(), replacements + 1);
        EXPECT_FALSE(fs::exists(j.changes()));
        EXPECT_EQ(decodeBackupEnginePendingSnapshotState(test::readFileBytes(j.file())), pass.state());
        EXPECT_EQ(j.launchRead(), pass.state());
        // The next small package is a change of the new journal again, and counts as no replacement.
        pass.upload(1);
        pass.save(j.journal);
        EXPECT_GT(j.changesSize(), 0u);
        EXPECT_EQ(j.journal.wholeReplacementCount(), replacements + 1);
        EXPECT_EQ(j.launchRead(), pass.state());
    }
}

TEST(PendingSnapshotChanges, AFailedAppendLeavesTheFilesAndMemoryAsTheyWere)
{
    for (const auto failing : {JournalReplacementStep::writeTarget, JournalReplacementStep::readBackTarget}) {
        SCOPED_TRACE(static_cast<int>(failing));
        Journal j;
        Pass pass(30);
        const auto [before, changesBefore] = saveWithOneChange(j, pass);

        pass.upload(1);
        setJournalReplacementFaultInjectorForTesting([failing](JournalReplacementStep step) { return step == failing; });
        const auto message = refusedSaveMessage(j, pass);
        EXPECT_TRUE(message && message->starts_with("The pending Backup state was not replaced safely: "))
            << message.value_or("");
        setJournalReplacementFaultInjectorForTesting({});
        EXPECT_EQ(test::readFileBytes(j.changes()), changesBefore);
        EXPECT_EQ(j.journal.state(), before);
        EXPECT_EQ(j.launchRead(), before);

        // The refused save guard writes nothing either.
        j.refuses = true;
        EXPECT_THROW(pass.save(j.journal), std::runtime_error);
        EXPECT_EQ(test::readFileBytes(j.changes()), changesBefore);
        j.refuses = false;
        pass.save(j.journal);
        EXPECT_EQ(j.launchRead(), pass.state());
    }
}

// A change is checked by the rules a launch reads it by before it is written, on its values rather
// than by parsing its line again: the values are refused exactly where the line's decoding refuses
// it, and a package whose change breaks a rule writes nothing and keeps the state it had.
TEST(PendingSnapshotChanges, AChangeBreakingARuleIsRefusedBeforeItIsWritten)
{
    struct Case {
        const char* name;
        std::function<void(Pass&)> breakIt;
        bool breaksDigest = false;
    };
    const std::vector<Case> cases = {
        {"nothing broken", [](Pass&) {}},
        {"an unsafe payload key", [](Pass& pass) { pass.entries[1].payloadKey = "../escape"; }},
        {"a checksum that is no SHA-256", [](Pass& pass) { pass.entries[1].contentChecksumSHA256 = "xyz"; }},
        {"a hard-link primary path that is not canonical",
         [](Pass& pass) { pass.entries[1].setHardLinkPrimaryPath("/src/../elsewhere"); }},
        {"a negative stored size", [](Pass& pass) { pass.entries[1].storedSize = -1; }},
        {"a sparse extent past the file",
         [](Pass& pass) {
             pass.entries[1].setSparseExtents({TessellariumSparseExtent{0, 0, pass.entries[1].size + 1}});
         }},
        {"a slab fill outside its range", [](Pass& pass) { pass.header.minimumSlabFillFraction = 1.5; }},
        {"a base digest that is no SHA-256", [](Pass&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool broken = std::string_view(c.name) != "nothing broken";
        // The values against the decoding of the line they make.
        {
            Pass pass(4);
            pass.upload(0);
            pass.upload(1);
            c.breakIt(pass);
            const auto state = pass.state();
            const std::string digest = c.breaksDigest ? "abc" : std::string(64, 'a');
            const std::vector<std::size_t> changed{1};
            const auto entryAt = [&pass](std::size_t i) -> const BackupEngineSnapshotEntry& {
                return pass.entries[i];
            };
            const std::vector<std::string> added{*pass.entries[1].payloadKey};
            const auto line =
                encodeBackupEnginePendingSnapshotChange(digest, state, changed, entryAt, added, {});
            BackupEnginePendingSnapshotChangeLineForm form;
            form.add(line);
            EXPECT_TRUE(form.isWholeLine());
            bool decodes = true;
            try {
                (void)decodeBackupEnginePendingSnapshotChange(line);
            } catch (const engine::EngineDecodingError&) {
                decodes = false;
            }
            bool passes = true;
            try {
                checkBackupEnginePendingSnapshotChangeValues(digest, state, changed, entryAt, added);
            } catch (const engine::EngineDecodingError&) {
                passes = false;
            }
            EXPECT_EQ(decodes, !broken);
            EXPECT_EQ(passes, decodes);
        }
        if (c.breaksDigest)
            continue;
        // A package that records such a change through the journal.
        Journal j;
        Pass pass(40);
        const auto [before, changesBefore] = saveWithOneChange(j, pass);
        pass.upload(1);
        c.breakIt(pass);
        if (!broken) {
            pass.save(j.journal);
            EXPECT_GT(j.changesSize(), changesBefore.size());
            EXPECT_EQ(j.launchRead(), pass.state());
            continue;
        }
        (void)refusedSaveMessage(j, pass);
        EXPECT_EQ(test::readFileBytes(j.changes()), changesBefore);
        EXPECT_EQ(j.journal.wholeReplacementCount(), 1u);
        EXPECT_EQ(j.journal.state(), before);
        EXPECT_EQ(j.launchRead(), before);
    }
    // A whole replacement (here of another entry list) whose values break a rule writes nothing either.
    {
        Journal j;
        Pass pass(40);
        pass.save(j.journal);
        const auto journalBefore = test::readFileBytes(j.file());
        const auto before = pass.state();
        pass.entries.push_back(test::journalEntry("/src/zzz", std::nullopt));
        pass.entries.back().contentChecksumSHA256 = "xyz";
        (void)refusedSaveMessage(j, pass);
        EXPECT_EQ(test::readFileBytes(j.file()), journalBefore);
        EXPECT_EQ(j.journal.wholeReplacementCount(), 1u);
        EXPECT_EQ(j.launchRead(), before);
        pass.entries.back().contentChecksumSHA256.reset();
        pass.save(j.journal);
        EXPECT_EQ(j.journal.wholeReplacementCount(), 2u);
        EXPECT_EQ(j.launchRead(), pass.state());
    }
    // Only one whole line is a change's text, however the pieces it is written in cut it.
    const auto bytesOf = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    const std::vector<std::pair<std::string_view, bool>> lines = {
        {"{\"version\":1}", false},
        {"{\"a\":1}\n{\"b\":2}\n", false},
        {"[1]\n", false},
        {"{\"a\":1}\n", true},
        {"{\"a\":1}\n\n", false},
        {"{}\n", true},
        {"\n{}\n", false},
        {"{\n}\n", false},
        {"}\n", false},
    };
    for (const auto& [text, whole] : lines) {
        SCOPED_TRACE(std::string(text));
        const auto line = bytesOf(text);
        for (std::size_t cut = 0; cut <= line.size(); ++cut) {
            for (std::size_t second = cut; second <= line.size(); ++second) {
                BackupEnginePendingSnapshotChangeLineForm form;
                form.add(std::span(line).first(cut));
                form.add(std::span(line).subspan(cut, second - cut));
                form.add(std::span(line).subspan(second));
                EXPECT_EQ(form.isWholeLine(), whole) << "cut at " << cut << " and " << second;
            }
        }
    }
}

// The last package of a large tree changes most of its entries: its line goes to the file in pieces,
// never held whole, and is byte for byte the line its encoding makes; a launch reads the same state. An
// append that fails after some of its pieces were written leaves the file as it was before it.
TEST(PendingSnapshotChanges, AChangeOfMostOfALargeTreeIsWrittenInPiecesAsTheLineItsEncodingMakes)
{
    Journal j;
    Pass pass(6000);
    const auto [firstState, firstChange] = saveWithOneChange(j, pass);
    const auto journal = test::readFileBytes(j.file());
    const auto digest = crypto::sha256Hex(crypto::ByteView(journal.data(), journal.size()));
    const auto before = pass.state();
    std::vector<std::size_t> changed;
    for (std::size_t i = 1; i < 4000; ++i) {
        pass.upload(i);
        changed.push_back(i);
    }
    // The state the package's save writes: its scan's end a second later, as each save's.
    pass.header.lastScanFinishedAt += std::chrono::seconds(1);
    const auto after = pass.state();
    pass.header.lastScanFinishedAt -= std::chrono::seconds(1);
    std::vector<std::string> added;
    std::set_difference(after.pendingPayloadKeys.begin(), after.pendingPayloadKeys.end(),
                        before.pendingPayloadKeys.begin(), before.pendingPayloadKeys.end(),
                        std::back_inserter(added));
    const auto& entries = pass.entries;
    const auto line = encodeBackupEnginePendingSnapshotChange(
        digest, after, changed,
        [&entries](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; }, added, {});
    // Several of the append's pieces (of 256 KiB).
    ASSERT_GT(line.size(), std::size_t{4} * 256 * 1024);

    // The read-back finds a wrong write once every piece is in the file: the file is cut back.
    setJournalReplacementFaultInjectorForTesting(
        [](JournalReplacementStep step) { return step == JournalReplacementStep::readBackTarget; });
    const auto message = refusedSaveMessage(j, pass);
    setJournalReplacementFaultInjectorForTesting({});
    EXPECT_TRUE(message && message->starts_with("The pending Backup state was not replaced safely: "))
        << message.value_or("");
    EXPECT_EQ(test::readFileBytes(j.changes()), firstChange);
    EXPECT_EQ(j.journal.state(), firstState);
    EXPECT_EQ(j.launchRead(), firstState);

    pass.header.lastScanFinishedAt -= std::chrono::seconds(1);
    pass.save(j.journal);
    EXPECT_EQ(j.journal.wholeReplacementCount(), 1u);
    auto expected = firstChange;
    expected.insert(expected.end(), line.begin(), line.end());
    EXPECT_EQ(test::readFileBytes(j.changes()), expected);
    EXPECT_EQ(pass.state(), after);
    EXPECT_EQ(j.journal.state(), after);
    EXPECT_EQ(j.launchRead(), after);
}

// A package of many changed entries whose owner lets them be read at once (a scan pass's working
// list) is told too large for the room left by their text alone, on several threads, before its line is
// measured: the journal is replaced whole exactly when the line would not fit, and recorded as a change
// otherwise, as when only the line was measured.
TEST(PendingSnapshotChanges, APackageOfManyChangedEntriesIsAChangeExactlyWhenItsLineFits)
{
    struct Case {
        const char* name;
        std::size_t changed;      // the first files changed, past the first
        bool longer;              // each changed entry's text grows by a checksum
        std::optional<bool> fits; // whether its line fits the room left, where the sizes make it plain
    };
    const Case cases[] = {
        {"every entry longer", 20000, true, false},
        {"many entries, the line fits", 9000, true, true},
        {"most entries, as long as before", 19000, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        Pass pass(20001);
        pass.saveKeepingEntriesInJournal(j.journal);
        pass.entries[0].size += 1;
        pass.saveKeepingEntriesInJournal(j.journal);
        ASSERT_EQ(j.journal.wholeReplacementCount(), 1u);
        ASSERT_GT(j.changesSize(), 0u);
        const auto journal = test::readFileBytes(j.file());
        const auto digest = crypto::sha256Hex(crypto::ByteView(journal.data(), journal.size()));
        const std::uint64_t room = journal.size() - j.changesSize();

        std::vector<std::size_t> changed;
        for (std::size_t i = 1; i <= c.changed; ++i) {
            if (c.longer)
                pass.entries[i].contentChecksumSHA256 = std::string(64, 'e');
            else
                pass.entries[i].modificationTimeNanoseconds += 1;
            changed.push_back(i);
        }
        pass.header.lastScanFinishedAt += std::chrono::seconds(1);
        const auto after = pass.state();
        pass.header.lastScanFinishedAt -= std::chrono::seconds(1);
        const auto& entries = pass.entries;
        const auto line = encodeBackupEnginePendingSnapshotChange(
            digest, after, changed,
            [&entries](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; }, {}, {});
        const bool fits = line.size() <= room;
        if (c.fits)
            EXPECT_EQ(fits, *c.fits);
        const auto changesBefore = j.changesSize();

        pass.saveKeepingEntriesInJournal(j.journal);
        EXPECT_EQ(j.journal.wholeReplacementCount(), fits ? 1u : 2u);
        if (fits)
            EXPECT_EQ(j.changesSize(), changesBefore + line.size());
        else
            EXPECT_FALSE(fs::exists(j.changes()));
        EXPECT_EQ(j.launchRead(), after);
    }
}

TEST(PendingSnapshotChanges, TheLaunchAppliesOnlyWholeChangesOfItsOwnJournal)
{
    Pass pass(20);
    const auto journal = encodeBackupEnginePendingSnapshotState(pass.state());
    const auto digest = crypto::sha256Hex(crypto::ByteView(journal.data(), journal.size()));
    const auto change = [&pass](const std::string& base, std::vector<std::size_t> uploaded) {
        Pass next = pass;
        for (const auto i : uploaded)
            next.upload(i);
        const auto before = pass.state();
        const auto after = next.state();
        std::vector<std::string> added;
        std::set_difference(after.pendingPayloadKeys.begin(), after.pendingPayloadKeys.end(),
                            before.pendingPayloadKeys.begin(), before.pendingPayloadKeys.end(),
                            std::back_inserter(added));
        const auto& entries = next.entries;
        return encodeBackupEnginePendingSnapshotChange(
            base, after, uploaded, [&entries](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; },
            added, {});
    };
    const auto joined = [](std::vector<Bytes> lines) {
        Bytes out;
        for (const auto& line : lines)
            out.insert(out.end(), line.begin(), line.end());
        return out;
    };
    Pass uploaded = pass;
    uploaded.upload(3);
    const auto first = change(digest, {3});
    auto torn = change(digest, {4});
    torn.pop_back();
    const std::string keysSentence = "The pending Backup payload index does not exactly match its entry graph.";
    const std::string foreignSentence = "The pending Backup package records do not belong to the saved journal.";
    struct Case {
        const char* name;
        Bytes changes;
        std::optional<BackupEnginePendingSnapshotState> expected;
        std::string sentence;
    };
    auto movedEntry = change(digest, {3});
    {
        const std::string text(movedEntry.begin(), movedEntry.end());
        // Paths are written with escaped slashes; the name alone is found as it is.
        const auto at = text.find("file-1000003");
        ASSERT_NE(at, std::string::npos);
        movedEntry[at] = 'F';
    }
    const std::vector<Case> cases = {
        {"no changes", {}, pass.state(), ""},
        {"one change", first, uploaded.state(), ""},
        {"a last line cut short is left out", joined({first, torn}), uploaded.state(), ""},
        {"changes of an earlier journal", change(std::string(64, 'a'), {3}), pass.state(), ""},
        {"a change of another journal after one of this",
         joined({first, change(std::string(64, 'a'), {4})}), std::nullopt, foreignSentence},
        {"a change that moves an entry", movedEntry, std::nullopt, foreignSentence},
        {"a key added twice", joined({first, first}), std::nullopt, keysSentence},
        {"a damaged line before the last", joined({Bytes{'{', '\n'}, first}), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(decodeBackupEnginePendingSnapshotStateWithChanges(journal, c.changes), *c.expected);
            continue;
        }
        const auto failure =
            test::decodingFailure([&] { (void)decodeBackupEnginePendingSnapshotStateWithChanges(journal, c.changes); });
        ASSERT_TRUE(failure.has_value());
        if (!c.sentence.empty()) {
            EXPECT_EQ(failure->second, c.sentence);
        }
    }
}

// A change is read an entry at a time (the last package of a large tree changes most of them), and still
// fails where a read of the whole change as one tree fails, with the same error, first failure first:
// the journal's own fields before an entry's, an entry's before the keys after the list.
TEST(PendingSnapshotChanges, AChangeIsReadAnEntryAtATimeWithTheErrorsOfAWholeRead)
{
    Pass pass(4);
    Pass next = pass;
    next.upload(1);
    next.upload(2);
    const std::vector<std::size_t> changed{1, 2};
    const auto& entries = next.entries;
    const auto line = encodeBackupEnginePendingSnapshotChange(
        std::string(64, 'a'), next.state(), changed,
        [&entries](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; },
        {"payload_1000001", "payload_1000002"}, {});
    const auto edited = [&line](const std::function<void(engine::Json&)>& edit) {
        auto json = engine::parseEngineJSON(line);
        edit(json);
        const auto text = json.dump();
        return Bytes(text.begin(), text.end());
    };
    const std::string foreign = "The pending Backup package records do not belong to the saved journal.";
    struct Case {
        const char* name;
        Bytes bytes;
        // The failure's coding path; empty for a change that reads.
        std::string path;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"as written", line, "", ""},
        {"a negative index", edited([](auto& j) { j["changedEntries"][1]["index"] = -1; }),
         "changedEntries[1].index", foreign},
        {"an entry that is not one", edited([](auto& j) { j["changedEntries"][0]["entry"] = "x"; }),
         "changedEntries[0].entry", ""},
        {"an entry without its index", edited([](auto& j) { j["changedEntries"][0].erase("index"); }),
         "changedEntries[0].index", ""},
        {"entries that are not a list", edited([](auto& j) { j["changedEntries"] = engine::Json::object(); }),
         "changedEntries", ""},
        {"no entries at all", edited([](auto& j) { j.erase("changedEntries"); }), "changedEntries", ""},
        {"the version before a bad entry", edited([](auto& j) {
             j["version"] = 1;
             j["changedEntries"][0]["index"] = -1;
         }),
         "version", "Unsupported pending Backup journal version."},
        {"a short base digest before a bad entry", edited([](auto& j) {
             j["baseDigest"] = "ab";
             j["changedEntries"][1]["index"] = -1;
         }),
         "baseDigest", foreign},
        {"a bad entry before an unsafe key", edited([](auto& j) {
             j["changedEntries"][0]["index"] = -1;
             j["addedPayloadKeys"][0] = "../x";
         }),
         "changedEntries[0].index", foreign},
        {"an unsafe key", edited([](auto& j) { j["addedPayloadKeys"][0] = "../x"; }), "addedPayloadKeys",
         "The pending Backup payload index does not exactly match its entry graph."},
        {"a slab fill past the whole", edited([](auto& j) { j["minimumSlabFillFraction"] = 1.5; }),
         "minimumSlabFillFraction", "The pending Backup slab utilization is outside its valid range."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto checked =
            test::decodingFailure([&] { (void)decodeBackupEnginePendingSnapshotChange(c.bytes); });
        if (c.path.empty()) {
            EXPECT_FALSE(checked.has_value());
            continue;
        }
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(checked->first, c.path);
        if (!c.sentence.empty()) {
            EXPECT_EQ(checked->second, c.sentence);
        }
    }
    // A read keeps the entries in their order.
    const auto read = decodeBackupEnginePendingSnapshotChange(line);
    ASSERT_EQ(read.changedEntries.size(), 2u);
    EXPECT_EQ(read.changedEntries[0].first, 1u);
    EXPECT_EQ(read.changedEntries[0].second, next.entries[1]);
    EXPECT_EQ(read.changedEntries[1].first, 2u);
    EXPECT_EQ(read.changedEntries[1].second, next.entries[2]);
    // A change that names its entries twice is read by its last list, as any key named twice is.
    const std::string twice = std::string(line.begin(), line.end() - 1);
    const auto withLastList = twice.substr(0, twice.size() - 1) + ",\"changedEntries\":[" +
                              std::string(engine::parseEngineJSON(line)["changedEntries"][1].dump()) + "]}";
    const auto reread =
        decodeBackupEnginePendingSnapshotChange(Bytes(withLastList.begin(), withLastList.end()));
    ASSERT_EQ(reread.changedEntries.size(), 1u);
    EXPECT_EQ(reread.changedEntries[0].first, 2u);
}

// A change told its entries' size is the same text, made in one buffer that it never outgrows, even
// where every character of its keys and paths is written escaped.
TEST(PendingSnapshotChanges, AChangeToldItsEntriesSizeIsTheSameTextInOneBuffer)
{
    Pass pass(3000);
    for (std::size_t i = 0; i < pass.entries.size(); ++i)
        pass.entries[i].path = "/src/" + std::string(40, '/') + std::to_string(i);
    pass.nameEveryKey();
    std::vector<std::size_t> changed(pass.entries.size());
    for (std::size_t i = 0; i < changed.size(); ++i)
        changed[i] = i;
    const auto& entries = pass.entries;
    const auto entryAt = [&entries](std::size_t i) -> const BackupEngineSnapshotEntry& { return entries[i]; };
    std::size_t entryBytes = 0;
    for (const auto& entry : entries) {
        engine::Bytes text;
        engine::appendCanonicalEntryJSON(text, entry);
        entryBytes += text.size();
    }
    struct Case {
        const char* name;
        std::vector<std::size_t> changed;
        std::vector<std::string> added;
        std::optional<std::string> provisionalKey;
    };
    const std::vector<Case> cases = {
        {"every entry", changed, {}, std::nullopt},
        {"keys of slashes", changed, std::vector<std::string>(500, std::string(60, '/')), std::nullopt},
        {"a provisional key", changed, {"payload_1"}, "manifest_" + std::string(200, '/') + ".json.lzfse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = pass.state();
        state.provisionalManifestKey = c.provisionalKey;
        const auto told = encodeBackupEnginePendingSnapshotChange(std::string(64, 'a'), state, c.changed,
                                                                  entryAt, c.added, c.added, entryBytes);
        EXPECT_EQ(told, encodeBackupEnginePendingSnapshotChange(std::string(64, 'a'), state, c.changed,
                                                                entryAt, c.added, c.added));
        // A buffer outgrown moves to one twice the size it had.
        EXPECT_LT(told.capacity(), told.size() + told.size() / 2);
    }
}

// A publication's checkpoint lets go of the entries while the journal holds them: whoever needs them
// next reads them back first, and a save never writes from a state that lacks them.
TEST(PendingSnapshotChanges, ParkedEntriesComeBackFromTheJournalBeforeAnyReadOrSave)
{
    Journal j;
    Pass pass(40);
    pass.save(j.journal);
    pass.upload(0);
    pass.save(j.journal);
    ASSERT_TRUE(fs::exists(j.changes()));

    j.journal.parkEntries();
    EXPECT_EQ(j.journal.state(), pass.state());

    // A package saved while parked records its change against the entries read back.
    j.journal.parkEntries();
    pass.upload(1);
    pass.save(j.journal);
    EXPECT_EQ(j.launchRead(), pass.state());

    // So does a whole replacement, which writes every held entry.
    j.journal.parkEntries();
    const std::string key = "manifest_20260131120000_0123456789abcdef0123456789abcdef.json.lzfse";
    j.journal.recordProvisionalManifestKey(key);
    auto expected = pass.state();
    expected.provisionalManifestKey = key;
    EXPECT_EQ(j.launchRead(), expected);
    EXPECT_EQ(j.journal.state(), expected);
}

// While a publication holds the entries in its manifest (in path order), the pending snapshot's wait
// in the journal: a whole save meanwhile writes them from the manifest in the journal's own order,
// never reading the journal back, and only when they are exactly the ones parked.
TEST(PendingSnapshotChanges, ServedParkedEntriesAreSavedFromTheirSourceInTheJournalsOrder)
{
    const std::string key = "manifest_20260131120000_0123456789abcdef0123456789abcdef.json.lzfse";
    Journal unparked;
    Journal j;
    Pass pass(40);
    for (std::size_t i = 0; i < 40; i += 3)
        pass.upload(i);
    pass.save(unparked.journal);
    // The same state in both (a save moves the scan's end on by a second).
    pass.header.lastScanFinishedAt -= std::chrono::seconds(1);
    pass.save(j.journal);
    auto expected = pass.state();
    expected.provisionalManifestKey = key;
    unparked.journal.recordProvisionalManifestKey(key);

    // The publication's copy, in another order, and where each journal entry is in it.
    std::vector<BackupEngineSnapshotEntry> manifest(pass.entries.rbegin(), pass.entries.rend());
    std::vector<std::size_t> places(manifest.size());
    for (std::size_t i = 0; i < places.size(); ++i)
        places[i] = places.size() - 1 - i;
    const auto source = [&](std::size_t i) -> const BackupEngineSnapshotEntry& {
        return manifest[places[i]];
    };
    j.journal.parkEntriesServedBy(manifest.size(), source);
    EXPECT_TRUE(j.journal.stateWithoutEntries()->entries.empty());

    // The whole save is the one an unparked journal makes, byte for byte, and the entries stay parked.
    std::size_t reads = 0;
    j.journal.parkEntriesServedBy(manifest.size(), [&](std::size_t i) -> const BackupEngineSnapshotEntry& {
        ++reads;
        return source(i);
    });
    j.journal.recordProvisionalManifestKey(key);
    EXPECT_GE(reads, manifest.size());
    EXPECT_EQ(test::readFileBytes(j.file()), test::readFileBytes(unparked.file()));
    EXPECT_TRUE(j.journal.stateWithoutEntries()->entries.empty());
    EXPECT_EQ(j.journal.stateWithoutEntries()->provisionalManifestKey, key);
    // A change recorded after it is found from the source too.
    j.journal.recordMinimumSlabFillFraction(0.5);
    unparked.journal.recordMinimumSlabFillFraction(0.5);
    expected.minimumSlabFillFraction = 0.5;
    EXPECT_EQ(j.launchRead(), expected);
    EXPECT_EQ(test::readFileBytes(j.changes()), test::readFileBytes(unparked.changes()));
    EXPECT_TRUE(j.journal.stateWithoutEntries()->entries.empty());

    // A failed replacement leaves the entries readable from the journal they were saved in.
    setJournalReplacementFaultInjectorForTesting(
        [](JournalReplacementStep step) { return step == JournalReplacementStep::writeTarget; });
    EXPECT_THROW(j.journal.recordProvisionalManifestKey(std::nullopt), BackupEngineError);
    setJournalReplacementFaultInjectorForTesting({});
    EXPECT_EQ(j.journal.stateWithoutEntries()->provisionalManifestKey, key);

    // A source that is not exactly what was parked is never written: the entries come back from the
    // journal and the save writes those.
    j.journal.parkEntries();
    manifest[7].size += 1;
    j.journal.stopServingParkedEntries();
    j.journal.parkEntriesServedBy(manifest.size(), source);
    j.journal.recordProvisionalManifestKey(std::nullopt);
    expected.provisionalManifestKey.reset();
    EXPECT_EQ(j.launchRead(), expected);
    EXPECT_EQ(j.journal.state(), expected);

    // Once the serving ends, the entries come back from the journal for the next reader.
    manifest[7].size -= 1;
    j.journal.parkEntriesServedBy(manifest.size(), source);
    j.journal.stopServingParkedEntries();
    EXPECT_TRUE(j.journal.stateWithoutEntries()->entries.empty());
    EXPECT_EQ(j.journal.state(), expected);
}

// A replacement that changes neither the entries nor the keys (the provisional manifest key's) takes the
// entries' text from the journal it replaces instead of making it again: the file must hold exactly the
// text of the whole state, small journal or large, after a change recorded between the two lists or
// after a replacement of the same kind. A journal that no longer holds what was saved (rewritten behind
// the program's back) and one whose entries changed since are never that text's source: the held state
// is written whole.
TEST(PendingSnapshotChanges, AReplacementKeepingTheEntriesWritesTheWholeStatesText)
{
    const std::string key = "manifest_20260131120000_0123456789abcdef0123456789abcdef.json.lzfse";
    const auto rewritten = [](Journal& j, const std::function<void(std::string&)>& change) {
        const auto bytes = test::readFileBytes(j.file());
        std::string text(bytes.begin(), bytes.end());
        change(text);
        test::writeFileBytes(j.file(), text);
    };
    struct Case {
        const char* name;
        std::function<void(Journal&, Pass&)> before;
    };
    const std::vector<Case> cases = {
        {"right after a whole save", [](Journal&, Pass&) {}},
        {"after a change of a value between the lists",
         [](Journal& j, Pass& pass) {
             j.journal.recordMinimumSlabFillFraction(0.5);
             pass.header.minimumSlabFillFraction = 0.5;
         }},
        {"after a replacement of the same kind",
         [](Journal& j, Pass&) {
             j.journal.recordProvisionalManifestKey("manifest_20260131110000_" + std::string(32, 'e') +
                                                    ".json.lzfse");
             j.journal.recordProvisionalManifestKey(std::nullopt);
         }},
        {"after a package changed an entry and a key",
         [](Journal& j, Pass& pass) {
             pass.upload(1);
             pass.save(j.journal);
             ASSERT_TRUE(fs::exists(j.changes()));
         }},
        // Same size, another valid entry: only the journal's digest tells.
        {"its entries rewritten behind it",
         [&rewritten](Journal& j, Pass&) {
             rewritten(j, [](std::string& text) {
                 const auto at = text.find("file-1000003");
                 ASSERT_NE(at, std::string::npos);
                 text.replace(at, 12, "file-2000003");
             });
         }},
        {"replaced behind it by another state",
         [&rewritten](Journal& j, Pass& pass) {
             auto other = pass.state();
             other.lastScanFinishedAt += std::chrono::hours(1);
             const auto bytes = encodeBackupEnginePendingSnapshotState(other);
             rewritten(j, [&bytes](std::string& text) { text.assign(bytes.begin(), bytes.end()); });
         }},
    };
    // 40 files make a journal hashed where it is written, 9,000 one hashed beside its writing.
    for (const std::size_t files : {std::size_t(40), std::size_t(9000)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(files) + " files");
            Journal j;
            Pass pass(files);
            for (std::size_t i = 0; i < files; i += 3)
                pass.upload(i);
            pass.save(j.journal);
            c.before(j, pass);
            j.journal.recordProvisionalManifestKey(key);
            auto expected = pass.state();
            expected.provisionalManifestKey = key;
            EXPECT_EQ(test::readFileBytes(j.file()), encodeBackupEnginePendingSnapshotState(expected));
            EXPECT_FALSE(fs::exists(j.changes()));
            EXPECT_EQ(j.launchRead(), expected);
            // The next one takes its text from this one.
            j.journal.recordProvisionalManifestKey(std::nullopt);
            expected.provisionalManifestKey.reset();
            EXPECT_EQ(test::readFileBytes(j.file()), encodeBackupEnginePendingSnapshotState(expected));
            EXPECT_EQ(j.launchRead(), expected);
            EXPECT_EQ(j.journal.state(), expected);
        }
    }
}

TEST(PendingSnapshotChanges, ParkedEntriesStayParkedWhenTheJournalNoLongerHoldsThem)
{
    Journal j;
    Pass pass(12);
    pass.save(j.journal);
    j.journal.parkEntries();
    // Another valid journal put in its place is not the text the entries were saved in.
    Pass other(3);
    const auto replaced = encodeBackupEnginePendingSnapshotState(other.state());
    test::writeFileBytes(j.file(), replaced);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)j.journal.state();
            ADD_FAILURE() << "the entries came back";
        } catch (const BackupEngineError& error) {
            EXPECT_TRUE(error.isStageFailed("Pending Backup journal"));
            EXPECT_TRUE(error.message().starts_with(
                "The pending Backup entries could not be read back from the journal: "))
                << error.what();
        }
    }
    pass.upload(0);
    EXPECT_THROW(pass.save(j.journal), BackupEngineError);
    EXPECT_EQ(test::readFileBytes(j.file()), replaced);

    // A record held without being saved by this owner is not parked at all: no journal of its text
    // exists to read it back from.
    Journal held;
    held.journal.hold(pass.state());
    held.journal.parkEntries();
    EXPECT_EQ(held.journal.state(), pass.state());
}

// Between a pass's packages the saved entries wait in the journal, and the next package's change is
// found from each entry's digest: every field an upload or a rescan can change must reach the journal.
TEST(PendingSnapshotChanges, BetweenPackagesTheEntriesWaitInTheJournalAndEveryChangedFieldIsRecorded)
{
    using Change = std::function<void(BackupEngineSnapshotEntry&)>;
    const std::vector<std::pair<const char*, Change>> fields = {
        {"payload key", [](auto& e) { e.payloadKey = "payload_" + std::string(32, 'c'); }},
        {"size", [](auto& e) { e.size += 1; }},
        {"modification time", [](auto& e) { e.modificationTimeNanoseconds += 1; }},
        {"status change time", [](auto& e) { e.statusChangeTimeNanoseconds = 7; }},
        {"owner", [](auto& e) { e.ownerGroupID += 1; }},
        {"permissions", [](auto& e) { e.posixPermissions ^= 01; }},
        {"metadata flags", [](auto& e) { e.hasACLMetadata = !e.hasACLMetadata; }},
        {"extended attribute",
         [](auto& e) {
             e.extendedAttributes.push_back({"user.a", "AA=="});
         }},
        {"checksum", [](auto& e) { e.contentChecksumSHA256 = std::string(64, 'e'); }},
        {"stored size and encoding",
         [](auto& e) {
             e.storedSize = 3;
             e.payloadEncoding = TessellariumPayloadEncoding::lzfse;
         }},
        {"payload parts",
         [](auto& e) {
             e.payloadParts = {{"payload_" + std::string(32, 'd'), 0, e.size, std::nullopt}};
             e.payloadKey.reset();
         }},
        {"hard-link primary",
         [](auto& e) {
             e.setHardLinkIdentity(TessellariumHardLinkIdentity{3, 9});
             e.setHardLinkPrimaryPath("/src/file-1000000");
         }},
    };
    for (const auto& [name, change] : fields) {
        SCOPED_TRACE(name);
        Journal j;
        Pass pass(30);
        pass.saveKeepingEntriesInJournal(j.journal);
        pass.upload(0);
        pass.saveKeepingEntriesInJournal(j.journal);
        const auto journalText = test::readFileBytes(j.file());
        change(pass.entries[4]);
        pass.saveKeepingEntriesInJournal(j.journal);
        // Recorded as a change after the same journal, and read back as saved.
        EXPECT_EQ(test::readFileBytes(j.file()), journalText);
        EXPECT_EQ(j.launchRead(), pass.state());
        EXPECT_EQ(j.journal.state(), pass.state());
    }

    // The entries are not in memory meanwhile: a journal replaced behind the owner cannot give them back.
    Journal j;
    Pass pass(20);
    pass.saveKeepingEntriesInJournal(j.journal);
    const auto saved = test::readFileBytes(j.file());
    test::writeFileBytes(j.file(), encodeBackupEnginePendingSnapshotState(Pass(3).state()));
    EXPECT_THROW((void)j.journal.state(), BackupEngineError);
    test::writeFileBytes(j.file(), saved);
    EXPECT_EQ(j.journal.state(), pass.state());

    // The pass's own copy gives them back without the file, but only while it is what was saved.
    const auto fromPass = [&pass](std::size_t i) -> const BackupEngineSnapshotEntry& {
        return pass.entries[i];
    };
    pass.saveKeepingEntriesInJournal(j.journal);
    auto changedCopy = pass.entries;
    changedCopy[1].size += 1;
    j.journal.restoreParkedEntriesFrom(
        changedCopy.size(),
        [&changedCopy](std::size_t i) -> const BackupEngineSnapshotEntry& { return changedCopy[i]; });
    EXPECT_EQ(j.journal.state(), pass.state());
    pass.saveKeepingEntriesInJournal(j.journal);
    j.journal.restoreParkedEntriesFrom(pass.entries.size(), fromPass);
    const auto savedText = test::readFileBytes(j.file());
    test::writeFileBytes(j.file(), encodeBackupEnginePendingSnapshotState(Pass(3).state()));
    EXPECT_EQ(j.journal.state(), pass.state());
    test::writeFileBytes(j.file(), savedText);

    // A whole replacement that fails leaves the parked entries readable from the journal they wait in.
    {
        Journal failing;
        Pass parked(10);
        parked.saveKeepingEntriesInJournal(failing.journal);
        const auto before = parked.state();
        auto renamed = parked;
        renamed.entries[2].path = "/src/file-1000002-renamed";
        setJournalReplacementFaultInjectorForTesting(
            [](JournalReplacementStep step) { return step == JournalReplacementStep::writeTarget; });
        EXPECT_THROW(renamed.saveKeepingEntriesInJournal(failing.journal), BackupEngineError);
        setJournalReplacementFaultInjectorForTesting({});
        EXPECT_EQ(failing.journal.state(), before);
        EXPECT_EQ(failing.launchRead(), before);
    }

    // A moved entry cannot be a change by place: the journal is replaced whole.
    pass.upload(2);
    pass.saveKeepingEntriesInJournal(j.journal);
    ASSERT_TRUE(fs::exists(j.changes()));
    pass.entries[5].path = "/src/file-1000005-renamed";
    pass.saveKeepingEntriesInJournal(j.journal);
    EXPECT_FALSE(fs::exists(j.changes()));
    EXPECT_EQ(decodeBackupEnginePendingSnapshotState(test::readFileBytes(j.file())), pass.state());

    // The pass's last save holds the entries again: memory no longer needs the journal for them.
    pass.upload(3);
    pass.save(j.journal);
    EXPECT_EQ(j.launchRead(), pass.state());
    test::writeFileBytes(j.file(), encodeBackupEnginePendingSnapshotState(Pass(3).state()));
    EXPECT_EQ(j.journal.state(), pass.state());
}

// A package whose files keep their payload keys (every key named from the pass's first package on)
// saves with the keys held once; whether its save is a change or a whole replacement, and whether it
// succeeds or fails, memory and a launch then see the keys of the state saved last.
TEST(PendingSnapshotChanges, APackageNamingTheHeldKeysKeepsThemWhateverBecomesOfItsSave)
{
    struct Case {
        const char* name;
        bool changesEveryEntry;
        std::optional<JournalReplacementStep> failing;
    };
    const std::vector<Case> cases = {
        {"recorded change", false, std::nullopt},
        {"failed change", false, JournalReplacementStep::writeTarget},
        {"whole replacement", true, std::nullopt},
        {"failed whole replacement", true, JournalReplacementStep::readBackTarget},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        Pass pass(30);
        for (std::size_t i = 0; i < pass.entries.size(); ++i)
            pass.upload(i);
        pass.save(j.journal);
        const auto before = pass.state();
        ASSERT_EQ(before.pendingPayloadKeys.size(), 30u);
        for (std::size_t i = 0; i < (c.changesEveryEntry ? pass.entries.size() : 1); ++i)
            pass.entries[i].contentChecksumSHA256 = std::string(64, 'a');
        if (c.failing)
            setJournalReplacementFaultInjectorForTesting(
                [step = *c.failing](JournalReplacementStep at) { return at == step; });
        const bool saved = [&] {
            try {
                pass.save(j.journal);
                return true;
            } catch (const BackupEngineError&) {
                return false;
            }
        }();
        setJournalReplacementFaultInjectorForTesting({});
        EXPECT_EQ(saved, !c.failing);
        const auto expected = saved ? pass.state() : before;
        EXPECT_EQ(j.journal.state(), expected);
        EXPECT_EQ(j.launchRead(), expected);
        // Held once: the record's list was the held one, and it is back where it was.
        EXPECT_EQ(j.journal.stateWithoutEntries()->pendingPayloadKeys, before.pendingPayloadKeys);
        // A small package is a change after the journal; one that changes every entry replaced it.
        if (saved) {
            EXPECT_EQ(j.changesSize() > 0, !c.changesEveryEntry);
        }
    }
}

// A publication takes the entries held instead of a copy of them: they are handed over only while
// they are those of the revision it admitted, and afterwards they wait in the journal as saved.
TEST(PendingSnapshotChanges, APublicationTakesTheEntriesOfItsAdmissionAndTheJournalKeepsThem)
{
    Journal j;
    Pass pass(25);
    for (std::size_t i = 0; i < pass.entries.size(); i += 2)
        pass.upload(i);
    pass.save(j.journal);
    ASSERT_TRUE(j.journal.canHandOverEntries());
    const auto admitted = j.journal.entriesRevision();

    // The admission's copy has every value but the entries, and reads nothing back.
    auto expectedCopy = pass.state();
    expectedCopy.entries.clear();
    EXPECT_EQ(j.journal.copyWithoutEntries(), expectedCopy);
    EXPECT_EQ(j.journal.stateWithoutEntries()->entries.size(), pass.entries.size());

    // Another revision's entries are not handed over, and nothing changes.
    EXPECT_FALSE(j.journal.takeEntriesParkingThem(admitted + 1));
    EXPECT_TRUE(j.journal.canHandOverEntries());

    const auto taken = j.journal.takeEntriesParkingThem(admitted);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, pass.entries);
    EXPECT_TRUE(j.journal.stateWithoutEntries()->entries.empty());
    EXPECT_FALSE(j.journal.canHandOverEntries());
    EXPECT_FALSE(j.journal.takeEntriesParkingThem(admitted));
    // Parked with their digests: a source that gives exactly them serves a save of the journal.
    j.journal.parkEntriesServedBy(taken->size(),
                                  [&taken](std::size_t i) -> const BackupEngineSnapshotEntry& { return (*taken)[i]; });
    j.journal.recordMinimumSlabFillFraction(0.25);
    pass.header.minimumSlabFillFraction = 0.25;
    j.journal.stopServingParkedEntries();
    // A reader gets them back from the journal.
    EXPECT_EQ(j.journal.state(), pass.state());
    EXPECT_EQ(j.launchRead(), pass.state());

    // A save after the admission changes the revision: its entries are no longer the admitted ones.
    const auto later = j.journal.entriesRevision();
    pass.upload(1);
    pass.save(j.journal);
    EXPECT_NE(j.journal.entriesRevision(), later);
    EXPECT_FALSE(j.journal.takeEntriesParkingThem(later));
    EXPECT_EQ(j.journal.state(), pass.state());
}

// A package that knows what it changed since its previous save has only those entries compared and,
// with the same keys, the held keys serve it; whenever that knowledge may not describe the state held
// (another save came between, the entries named are out of order or range), every entry is compared
// and the keys are made again, so the journal always ends up with the pass's state.
TEST(PendingSnapshotChanges, APackageThatKnowsItsChangeSavesTheSameStateAsAWholeComparison)
{
    using Change = BackupEnginePendingSnapshot::PackageChange;
    struct Case {
        const char* name;
        // Files uploaded by the package, and those it names as its change.
        std::vector<std::size_t> uploaded;
        std::vector<std::size_t> named;
        // Whether the package gives the held keys as still its own, and whether its knowledge is stale
        // (another save came between its previous save and this one).
        bool sameKeys;
        bool stale;
        // Whether the keys are made again.
        bool keysMade;
    };
    const std::vector<Case> cases = {
        {"same keys, the entries named", {3, 4}, {3, 4}, true, false, false},
        {"new keys", {3, 4}, {3, 4}, false, false, true},
        {"stale: every entry compared", {3, 4}, {3}, true, true, true},
        {"entries out of order", {3, 4}, {4, 3}, true, false, true},
        {"an entry out of range", {3}, {3, 99}, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        Pass pass(30);
        pass.nameEveryKey();
        pass.saveKeepingEntriesInJournal(j.journal);
        const auto since = j.journal.entriesRevision();
        if (c.stale) {
            pass.entries[10].contentChecksumSHA256 = std::string(64, 'b');
            pass.saveKeepingEntriesInJournal(j.journal);
            // The knowledge of this package still dates from the first save: entry 10 is not named.
        }
        for (const auto i : c.uploaded) {
            pass.entries[i].contentChecksumSHA256 = std::string(64, 'a');
            if (!c.sameKeys)
                pass.entries[i].payloadKey = "payload_again_" + std::to_string(i);
        }
        bool keysMade = false;
        pass.saveKnownChange(j.journal, Change{since, c.named, c.sameKeys}, &keysMade);
        EXPECT_EQ(keysMade, c.keysMade);
        EXPECT_EQ(j.journal.state(), pass.state());
        EXPECT_EQ(j.launchRead(), pass.state());
        // A small package is recorded after the journal.
        EXPECT_GT(j.changesSize(), 0u);
    }
}

// A refused save of a package that knows its change leaves memory and the files as they were, with
// the held keys back, and the package's next save records the same state.
TEST(PendingSnapshotChanges, ARefusedSaveOfAKnownChangeKeepsTheHeldKeys)
{
    Journal j;
    Pass pass(20);
    pass.nameEveryKey();
    pass.saveKeepingEntriesInJournal(j.journal);
    const auto before = pass.state();
    const auto since = j.journal.entriesRevision();
    pass.entries[2].contentChecksumSHA256 = std::string(64, 'c');
    const auto save = [&] {
        pass.saveKnownChange(j.journal, BackupEnginePendingSnapshot::PackageChange{since, {2}, true});
    };
    j.refuses = true;
    EXPECT_THROW(save(), std::runtime_error);
    j.refuses = false;
    EXPECT_EQ(j.journal.stateWithoutEntries()->pendingPayloadKeys, before.pendingPayloadKeys);
    EXPECT_EQ(j.journal.state(), before);
    EXPECT_EQ(j.launchRead(), before);
    // Reading the entries back unparked them: the next save compares every entry, to the same end.
    save();
    EXPECT_EQ(j.journal.state(), pass.state());
    EXPECT_EQ(j.launchRead(), pass.state());
}

} // namespace
} // namespace tess
