// The pending snapshot journal written and checked a piece at a time: the file must hold exactly the
// text the whole-buffer writer makes, the check of a file must refuse what the check of bytes refuses
// with the same error, and the replacement must keep every promise of the journal protocol.

#include "core/TessellariumAuthoritativeFilePersistence.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"
#include "engine/model/ManifestCoding.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"
#include "tests/engine/JournalTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <atomic>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using PersistenceKind = TessellariumAuthoritativeFilePersistenceError::Kind;

BackupEnginePendingSnapshotState piecesState(std::size_t fileCount)
{
    BackupEnginePendingSnapshotState s;
    s.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    s.firstPendingChangeAt = s.lastScanFinishedAt = s.capturedAt;
    s.sourceRoots = {"/src"};
    s.capturedRedundancySettings = {10, 30};
    s.minimumSlabFillFraction = 0.25;
    s.provisionalManifestKey = "manifest_20260307120000_" + std::string(32, 'f') + ".json.lzfse";
    auto root = test::journalEntry("/src", std::nullopt);
    root.kind = BackupEngineSnapshotEntryKind::directory;
    s.entries.push_back(root);
    for (std::size_t i = 0; i < fileCount; ++i) {
        // Names that the writer escapes ("/", quotes, non-ASCII) and entries with attributes and parts.
        auto file = test::journalEntry("/src/d" + std::to_string(i % 7) + "/\"f\u00e9\"-" + std::to_string(i),
                                       "payload_" + std::string(24, 'a') + std::to_string(100000 + i));
        if (i % 3 == 0)
            file.extendedAttributes = {{"user.note", "aGVsbG8="}};
        if (i % 5 == 0) {
            file.payloadKey.reset();
            file.payloadParts = {{"payload_part_" + std::to_string(i) + "_0", 0, 2, std::nullopt},
                                 {"payload_part_" + std::to_string(i) + "_1", 2, 1, std::nullopt}};
        }
        s.entries.push_back(std::move(file));
    }
    std::set<std::string> keys;
    for (const auto& entry : s.entries)
        for (auto& key : entry.backupPayloadParts())
            keys.insert(std::move(key));
    s.pendingPayloadKeys.assign(keys.begin(), keys.end());
    return s;
}

// The text as one JSON tree of the whole record, the way it was written before entries and keys were
// streamed.
Bytes wholeTreeText(const BackupEnginePendingSnapshotState& s)
{
    auto json = engine::parseEngineJSON(encodeBackupEnginePendingSnapshotState(s));
    json["entries"] = engine::Json::array();
    for (const auto& entry : s.entries)
        json["entries"].push_back(engine::encodeJSON(entry));
    json["pendingPayloadKeys"] = engine::Json::array();
    for (const auto& key : s.pendingPayloadKeys)
        json["pendingPayloadKeys"].push_back(key.str());
    return engine::canonicalJSONBytes(json);
}

struct WrittenPieces {
    Bytes text;
    std::size_t count = 0;
};

WrittenPieces writtenInPieces(const BackupEnginePendingSnapshotState& s)
{
    WrittenPieces written;
    writeBackupEnginePendingSnapshotState(
        s, s.entries.size(), [&s](std::size_t i) -> const BackupEngineSnapshotEntry& { return s.entries[i]; },
        [&written](std::span<const std::uint8_t> piece) {
            written.text.insert(written.text.end(), piece.begin(), piece.end());
            ++written.count;
        });
    return written;
}

// Files in the folder other than the journal itself: staged candidates or previous copies left behind.
std::vector<std::string> leftovers(const fs::path& folder, const fs::path& journal)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path() != journal)
            names.push_back(item.path().filename().string());
    return names;
}

TEST(PendingJournalInPieces, WritesExactlyTheWholeBufferText)
{
    for (const std::size_t files : {std::size_t{0}, std::size_t{1}, std::size_t{40}, std::size_t{1500}}) {
        SCOPED_TRACE(files);
        const auto state = piecesState(files);
        const auto whole = encodeBackupEnginePendingSnapshotState(state);
        const auto written = writtenInPieces(state);
        EXPECT_EQ(written.text, whole);
        EXPECT_EQ(written.text, wholeTreeText(state));
        // A large tree's text comes in several pieces, none of them the whole.
        if (files == 1500) {
            EXPECT_GT(whole.size(), 2 * 256 * 1024u);
            EXPECT_GT(written.count, 2u);
        }

        test::TemporaryDirectory folder;
        const auto journal = folder.path() / "engine" / "PendingSnapshotState.json";
        persistAuthoritativeFileInPieces(
            journal,
            [&](const auto& write) {
                writeBackupEnginePendingSnapshotState(
                    state, state.entries.size(),
                    [&state](std::size_t i) -> const BackupEngineSnapshotEntry& { return state.entries[i]; }, write);
            },
            [](const fs::path& file) { validateBackupEnginePendingSnapshotStateFile(file); });
        EXPECT_EQ(test::readFileBytes(journal), whole);
        EXPECT_EQ(decodeBackupEnginePendingSnapshotState(test::readFileBytes(journal)), state);
        EXPECT_EQ(fs::status(journal).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());
    }
}

TEST(PendingJournalInPieces, TheFileCheckRefusesWhatTheBytesCheckRefusesWithTheSameError)
{
    const auto valid = piecesState(4);
    struct Case {
        const char* name;
        std::function<Bytes()> text;
    };
    const auto mutated = [&valid](std::function<void(BackupEnginePendingSnapshotState&)> change) {
        return [&valid, change] {
            auto state = valid;
            change(state);
            return encodeBackupEnginePendingSnapshotState(state);
        };
    };
    const auto edited = [&valid](std::function<void(engine::Json&)> change) {
        return [&valid, change] {
            auto json = engine::parseEngineJSON(encodeBackupEnginePendingSnapshotState(valid));
            change(json);
            return engine::canonicalJSONBytes(json);
        };
    };
    const auto raw = [](std::string text) { return [text] { return Bytes(text.begin(), text.end()); }; };
    const std::vector<Case> cases = {
        {"valid", mutated([](auto&) {})},
        {"duplicate path", mutated([](auto& s) { s.entries.push_back(s.entries[1]); })},
        {"outside the roots",
         mutated([](auto& s) { s.entries.push_back(test::journalEntry("/srcx/a", std::nullopt)); })},
        {"a key no entry uses", mutated([](auto& s) { s.pendingPayloadKeys.push_back("payload_zzz"); })},
        {"an entry's key missing", mutated([](auto& s) { s.pendingPayloadKeys.pop_back(); })},
        {"a duplicate key",
         mutated([](auto& s) { s.pendingPayloadKeys.push_back(s.pendingPayloadKeys.front()); })},
        {"a bad root", mutated([](auto& s) { s.sourceRoots = {"/src/../src"}; })},
        {"a slab fill out of range", mutated([](auto& s) { s.minimumSlabFillFraction = 1.5; })},
        {"a bad provisional key", mutated([](auto& s) { s.provisionalManifestKey = "manifest_x.json"; })},
        {"an entry that does not decode", edited([](auto& json) { json["entries"][2]["size"] = "three"; })},
        {"an unsupported version", edited([](auto& json) { json["version"] = 1; })},
        {"the entries are not a list", edited([](auto& json) { json["entries"] = 3; })},
        {"a key is not text", edited([](auto& json) { json["pendingPayloadKeys"][0] = 7; })},
        {"the keys are not a list", edited([](auto& json) { json["pendingPayloadKeys"] = "payload_1"; })},
        {"no keys", edited([](auto& json) { json.erase("pendingPayloadKeys"); })},
        {"an unsafe key", mutated([](auto& s) {
             s.entries[1].payloadKey = "payload/../x";
             s.pendingPayloadKeys = {};
             for (const auto& entry : s.entries)
                 for (auto& key : entry.backupPayloadParts())
                     s.pendingPayloadKeys.push_back(std::move(key));
             std::sort(s.pendingPayloadKeys.begin(), s.pendingPayloadKeys.end());
             s.pendingPayloadKeys.erase(std::unique(s.pendingPayloadKeys.begin(), s.pendingPayloadKeys.end()),
                                        s.pendingPayloadKeys.end());
         })},
        {"not JSON", raw("{\"entries\":[")},
        {"empty", raw("")},
        {"not an object", raw("[]")},
    };
    test::TemporaryDirectory folder;
    const auto file = folder.path() / "journal.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = c.text();
        test::writeFileBytes(file, bytes);
        // The decoder that keeps the entries is the reference: both checks must fail as it does.
        const auto expected =
            test::decodingFailure([&] { (void)decodeBackupEnginePendingSnapshotState(bytes); });
        EXPECT_EQ(test::decodingFailure([&] { validateBackupEnginePendingSnapshotState(bytes); }), expected);
        EXPECT_EQ(test::decodingFailure([&] { validateBackupEnginePendingSnapshotStateFile(file); }),
                  expected);
        EXPECT_EQ(expected.has_value(), std::string(c.name) != "valid");
    }
    EXPECT_THROW(validateBackupEnginePendingSnapshotStateFile(folder.path() / "missing.json"), fs::filesystem_error);
}

// A journal is valid when it starts with "journal:"; every file decoded is recorded by its text.
struct FileDecoder {
    std::vector<std::string> decoded;
    std::function<void(const fs::path&)> function()
    {
        return [this](const fs::path& file) {
            decoded.push_back(test::readFileText(file));
            if (!decoded.back().starts_with("journal:"))
                throw std::runtime_error("not a journal");
        };
    }
};

CandidateWriter candidateText(std::string text)
{
    // Three pieces, so that a reassembly in the wrong order would show.
    return [text](const std::function<void(std::span<const std::uint8_t>)>& write) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        const std::size_t third = text.size() / 3;
        write({bytes, third});
        write({bytes + third, third});
        write({bytes + 2 * third, text.size() - 2 * third});
    };
}

TEST(PendingJournalInPieces, TheReplacementKeepsTheJournalProtocol)
{
    test::TemporaryDirectory folder;
    const auto journal = folder.path() / "engine" / "Journal.json";
    FileDecoder decoder;
    const auto replace = [&](const std::string& text) {
        decoder.decoded.clear();
        persistAuthoritativeFileInPieces(journal, candidateText(text), decoder.function());
        return decoder.decoded;
    };
    using Texts = std::vector<std::string>;
    const auto kindOf = [&](const std::function<void()>& call) -> std::optional<PersistenceKind> {
        try {
            call();
        } catch (const TessellariumAuthoritativeFilePersistenceError& error) {
            return error.kind();
        } catch (...) {
            return std::nullopt;
        }
        ADD_FAILURE() << "the replacement succeeded";
        return std::nullopt;
    };

    // The candidate is checked, the current file only when this process did not just write it.
    EXPECT_EQ(replace("journal:1"), Texts{"journal:1"});
    EXPECT_EQ(replace("journal:22"), Texts{"journal:22"});
    EXPECT_EQ(test::readFileText(journal), "journal:22");
    test::writeFileBytes(journal, std::string_view("journal:other"));
    EXPECT_EQ(replace("journal:333"), (Texts{"journal:other", "journal:333"}));

    // A refused candidate and an unreadable current file leave the journal as it was, and nothing beside it.
    EXPECT_EQ(kindOf([&] { replace("damaged"); }), PersistenceKind::candidateUnreadable);
    EXPECT_EQ(test::readFileText(journal), "journal:333");
    EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());
    test::writeFileBytes(journal, std::string_view("damaged"));
    EXPECT_EQ(kindOf([&] { replace("journal:4"); }), PersistenceKind::existingAuthorityUnreadable);
    EXPECT_EQ(test::readFileText(journal), "damaged");
    EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());
    test::writeFileBytes(journal, std::string_view("journal:5"));

    // A failure at any later step puts the old bytes back and leaves no previous or staged copy.
    // No kind: the file-system failure comes out as it is.
    struct Case {
        JournalReplacementStep step;
        std::optional<PersistenceKind> kind;
    };
    const Case cases[] = {
        {JournalReplacementStep::writePreviousCopy, PersistenceKind::rollbackPreparationFailed},
        {JournalReplacementStep::writeTarget, std::nullopt},
        {JournalReplacementStep::readBackTarget, PersistenceKind::persistedMismatch},
        {JournalReplacementStep::removePreviousCopy, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        setJournalReplacementFaultInjectorForTesting([&c](JournalReplacementStep s) { return s == c.step; });
        const auto kind = kindOf([&] { replace("journal:6"); });
        setJournalReplacementFaultInjectorForTesting(nullptr);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(test::readFileText(journal), "journal:5");
        EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());
    }

    // The same failures, told apart the same way, as the replacement of a candidate held whole.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        const auto outcome = [&](const std::function<void()>& call) {
            setJournalReplacementFaultInjectorForTesting([&c](JournalReplacementStep s) { return s == c.step; });
            std::string what;
            try {
                call();
            } catch (const std::exception& error) {
                what = error.what();
            }
            setJournalReplacementFaultInjectorForTesting(nullptr);
            return std::make_pair(what, test::readFileText(journal));
        };
        const std::string text = "journal:7";
        const auto inPieces = outcome([&] { persistAuthoritativeFileInPieces(journal, candidateText(text), decoder.function()); });
        const auto whole = outcome([&] {
            persistAuthoritativeFile(journal, Bytes(text.begin(), text.end()), [](const Bytes& bytes) {
                if (!std::string(bytes.begin(), bytes.end()).starts_with("journal:"))
                    throw std::runtime_error("not a journal");
            });
        });
        EXPECT_EQ(inPieces, whole);
    }

    // A leftover previous copy blocks every later replacement.
    test::writeFileBytes(journalPreviousCopyURL(journal), std::string_view("journal:5"));
    EXPECT_EQ(kindOf([&] { replace("journal:8"); }), PersistenceKind::interruptedReplacement);
    EXPECT_EQ(test::readFileText(journal), "journal:5");
}

// A journal large enough that its current bytes are hashed beside the candidate's writing keeps the
// same order of verdicts: the current file is judged (and decoded, when this process did not just
// write it) before the candidate is checked, and a current file that cannot be trusted fails the
// replacement ahead of whatever the candidate's writing met.
// A journal large enough that its current bytes are hashed beside the candidate's writing, replaced
// through a decoder that records every file it decodes.
struct LargeJournalReplacement {
    struct Outcome {
        // The replacement's own refusal, or the message of any other failure.
        std::optional<PersistenceKind> kind;
        std::string what;
        // Whether the check of the candidate's values ran, and on the caller's thread.
        bool checked = false;
        bool checkedOnCallersThread = false;
    };

    test::TemporaryDirectory folder;
    fs::path journal = folder.path() / "engine" / "Journal.json";
    std::string padding = std::string(std::size_t(3) << 19, 'x');
    FileDecoder decoder;

    std::string large(const std::string& text) const { return text + padding; }

    // A writer that hands over part of a candidate and then fails.
    CandidateWriter failingWriter() const
    {
        return [this](const std::function<void(std::span<const std::uint8_t>)>& write) {
            write({reinterpret_cast<const std::uint8_t*>(padding.data()), padding.size()});
            throw std::runtime_error("the candidate could not be written");
        };
    }

    // Without `checkRefuses` the staged candidate is decoded; with it, its values are checked instead,
    // and the check refuses them when it is true; `beside` asks for the check beside the writing.
    Outcome replaceWith(const CandidateWriter& writer, std::optional<bool> checkRefuses = std::nullopt,
                        bool beside = false)
    {
        decoder.decoded.clear();
        Outcome outcome;
        std::function<void()> check;
        if (checkRefuses)
            check = [&outcome, refuses = *checkRefuses, caller = std::this_thread::get_id()] {
                outcome.checked = true;
                outcome.checkedOnCallersThread = std::this_thread::get_id() == caller;
                if (refuses)
                    throw std::invalid_argument("the values are not a journal's");
            };
        try {
            persistAuthoritativeFileInPieces(journal, writer, decoder.function(), check, beside);
        } catch (const TessellariumAuthoritativeFilePersistenceError& error) {
            outcome.kind = error.kind();
        } catch (const std::exception& error) {
            outcome.what = error.what();
        }
        return outcome;
    }
};

TEST(PendingJournalInPieces, ALargeJournalIsJudgedInTheSameOrderWhileItsBytesAreHashedBeside)
{
    LargeJournalReplacement replacement;
    const auto& journal = replacement.journal;
    const auto& decoder = replacement.decoder;
    const auto large = [&](const std::string& text) { return replacement.large(text); };
    const auto replaceWith = [&](const CandidateWriter& writer) { return replacement.replaceWith(writer); };
    const auto failingWriter = replacement.failingWriter();
    const auto shortly = [](const std::vector<std::string>& texts) {
        std::vector<std::string> heads;
        for (const auto& text : texts)
            heads.push_back(text.substr(0, text.find('x')));
        return heads;
    };
    using Texts = std::vector<std::string>;

    // Written here, then trusted: only the candidate is decoded.
    EXPECT_FALSE(replaceWith(candidateText(large("journal:1"))).kind);
    EXPECT_FALSE(replaceWith(candidateText(large("journal:2"))).kind);
    EXPECT_EQ(shortly(decoder.decoded), Texts{"journal:2"});
    // Changed by someone else: decoded before the candidate is.
    test::writeFileBytes(journal, std::string_view(large("journal:other")));
    EXPECT_FALSE(replaceWith(candidateText(large("journal:3"))).kind);
    EXPECT_EQ(shortly(decoder.decoded), (Texts{"journal:other", "journal:3"}));
    EXPECT_EQ(test::readFileText(journal), large("journal:3"));

    // A trusted journal lets the candidate's own failure out as it is.
    auto outcome = replaceWith(failingWriter);
    EXPECT_FALSE(outcome.kind);
    EXPECT_EQ(outcome.what, "the candidate could not be written");
    EXPECT_EQ(test::readFileText(journal), large("journal:3"));
    EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());
    EXPECT_EQ(replaceWith(candidateText(large("damaged"))).kind, PersistenceKind::candidateUnreadable);
    EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());

    // A current journal that does not decode wins over the candidate, written or failed, and is left
    // as it was with nothing beside it.
    test::writeFileBytes(journal, std::string_view(large("damaged")));
    for (const bool candidateFails : {false, true}) {
        SCOPED_TRACE(candidateFails);
        outcome = candidateFails ? replaceWith(failingWriter) : replaceWith(candidateText(large("journal:4")));
        EXPECT_EQ(outcome.kind, PersistenceKind::existingAuthorityUnreadable);
        EXPECT_EQ(shortly(decoder.decoded), Texts{"damaged"});
        EXPECT_EQ(test::readFileText(journal), large("damaged"));
        EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());
    }

    // A failure after the write began puts the old bytes back.
    test::writeFileBytes(journal, std::string_view(large("journal:5")));
    setJournalReplacementFaultInjectorForTesting(
        [](JournalReplacementStep s) { return s == JournalReplacementStep::readBackTarget; });
    outcome = replaceWith(candidateText(large("journal:6")));
    setJournalReplacementFaultInjectorForTesting(nullptr);
    EXPECT_EQ(outcome.kind, PersistenceKind::persistedMismatch);
    EXPECT_EQ(test::readFileText(journal), large("journal:5"));
    EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());
}

// The check of the values a candidate is written from runs once the candidate is written, never beside
// the writing (the two may read the caller's entries through one reader that decodes each into one
// place) unless the caller asks for it beside (its values read by both at once), and either way its
// verdict is taken where the candidate is checked: after the current journal is judged, ahead of
// nothing the current journal's own failure would say, and never leaving the candidate behind.
TEST(PendingJournalInPieces, AValuesCheckKeepsItsPlaceAmongTheVerdictsAndRunsBesideTheWritingOnlyWhenAsked)
{
    for (const bool beside : {false, true}) {
        SCOPED_TRACE(beside ? "checked beside the writing" : "checked after the writing");
        LargeJournalReplacement replacement;
        const auto& folder = replacement.folder;
        const auto& journal = replacement.journal;
        const auto& padding = replacement.padding;
        auto& decoder = replacement.decoder;
        const auto large = [&](const std::string& text) { return replacement.large(text); };
        const auto replaceWith = [&](const CandidateWriter& writer, bool checkRefuses) {
            return replacement.replaceWith(writer, checkRefuses, beside);
        };
        const auto failingWriter = replacement.failingWriter();

        // Checked by its values alone: the staged file is never decoded.
        auto outcome = replaceWith(candidateText(large("journal:1")), false);
        EXPECT_FALSE(outcome.kind);
        EXPECT_TRUE(outcome.checked);
        EXPECT_EQ(outcome.checkedOnCallersThread, !beside);
        EXPECT_TRUE(decoder.decoded.empty());
        EXPECT_EQ(test::readFileText(journal), large("journal:1"));

        // Refused values leave the journal as it was and nothing beside it.
        outcome = replaceWith(candidateText(large("journal:2")), true);
        EXPECT_EQ(outcome.kind, PersistenceKind::candidateUnreadable);
        EXPECT_TRUE(outcome.checked);
        EXPECT_EQ(test::readFileText(journal), large("journal:1"));
        EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());

        // A writer that fails comes out as it is, whatever the check says, and leaves nothing staged.
        for (const bool checkRefuses : {false, true}) {
            SCOPED_TRACE(checkRefuses);
            outcome = replaceWith(failingWriter, checkRefuses);
            EXPECT_FALSE(outcome.kind);
            EXPECT_EQ(outcome.what, "the candidate could not be written");
            EXPECT_EQ(test::readFileText(journal), large("journal:1"));
            EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());
        }

        // A current journal that does not decode wins over refused values.
        test::writeFileBytes(journal, std::string_view(large("damaged")));
        outcome = replaceWith(candidateText(large("journal:3")), true);
        EXPECT_EQ(outcome.kind, PersistenceKind::existingAuthorityUnreadable);
        EXPECT_EQ(test::readFileText(journal), large("damaged"));
        EXPECT_TRUE(leftovers(journal.parent_path(), journal).empty());

        // The check starts only after the writer has handed over its last byte, unless asked beside.
        if (!beside) {
            std::atomic<bool> written = false;
            std::atomic<bool> checkedBeforeWritten = false;
            persistAuthoritativeFileInPieces(
                folder.path() / "engine" / "Second.json",
                [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
                    for (int piece = 0; piece < 4; ++piece)
                        write({reinterpret_cast<const std::uint8_t*>(padding.data()), padding.size()});
                    written = true;
                },
                decoder.function(), [&] { checkedBeforeWritten = !written.load(); });
            EXPECT_FALSE(checkedBeforeWritten);
        }
    }
}

// The digest a replacement names the journal by, and the one an added record is read back with, are
// those of the bytes in the file, however the writer hands them over: many small pieces, one piece
// larger than everything hashed where it is written, and pieces that cross that mark.
TEST(PendingJournalInPieces, TheDigestIsThatOfTheBytesWrittenWhateverTheirPieces)
{
    struct Shape {
        const char* name;
        std::size_t total;
        std::size_t piece;
    };
    for (const auto& shape : {Shape{"small pieces", (std::size_t(5) << 20) + 123, 1000},
                              Shape{"one large piece", std::size_t(3) << 20, std::size_t(3) << 20},
                              Shape{"pieces across the mark", (std::size_t(9) << 19) + 7, 300 * 1024 + 1},
                              Shape{"a small journal", 4096, 100}}) {
        SCOPED_TRACE(shape.name);
        std::string text(shape.total, '\0');
        for (std::size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + (i * 7919 + i / 4093) % 26);
        const CandidateWriter writer = [&](const std::function<void(std::span<const std::uint8_t>)>& write) {
            for (std::size_t at = 0; at < text.size(); at += shape.piece) {
                const auto length = std::min(shape.piece, text.size() - at);
                write({reinterpret_cast<const std::uint8_t*>(text.data()) + at, length});
            }
        };
        test::TemporaryDirectory folder;
        const auto journal = folder.path() / "engine" / "Journal.json";
        const auto digest = persistAuthoritativeFileInPieces(journal, writer, [](const fs::path&) {});
        EXPECT_EQ(test::readFileText(journal), text);
        EXPECT_EQ(digest, crypto::sha256(std::string_view(text)));

        // A record added twice: each read back against its own digest, nothing cut back.
        const auto records = folder.path() / "engine" / "Records.jsonl";
        for (const bool startsFile : {true, false})
            appendAuthoritativeRecord(
                records, writer, startsFile, [] {}, [] {});
        EXPECT_EQ(test::readFileText(records), text + text);
    }
}

} // namespace
} // namespace tess
