// How often a journal replacement decodes: the candidate always, the current file only when it is not
// exactly what this process last wrote and read back there.

#include "core/TessellariumAuthoritativeFilePersistence.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using PersistenceKind = TessellariumAuthoritativeFilePersistenceError::Kind;

Bytes textBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// A journal is valid when it starts with "journal:"; every decoded text is recorded.
struct CountingDecoder {
    std::vector<std::string> decoded;

    std::function<void(const Bytes&)> function()
    {
        return [this](const Bytes& bytes) {
            decoded.emplace_back(bytes.begin(), bytes.end());
            if (!decoded.back().starts_with("journal:"))
                throw std::runtime_error("not a journal");
        };
    }
};

TEST(JournalReplacementDecoding, TheCurrentFileIsDecodedUnlessItIsWhatThisProcessWroteThere)
{
    test::TemporaryDirectory folder;
    const fs::path target = folder.path() / "engine" / "PendingSnapshotState.json";
    CountingDecoder decoder;
    const auto replace = [&](std::string_view text) {
        decoder.decoded.clear();
        persistAuthoritativeFile(target, textBytes(text), decoder.function());
        return decoder.decoded;
    };
    using Texts = std::vector<std::string>;

    EXPECT_EQ(replace("journal:1"), Texts{"journal:1"});
    EXPECT_EQ(replace("journal:2"), Texts{"journal:2"});
    EXPECT_EQ(test::readFileBytes(target), textBytes("journal:2"));

    // Changed behind the engine's back: the current file is decoded again before it is kept.
    test::writeFileBytes(target, "journal:other");
    EXPECT_EQ(replace("journal:3"), (Texts{"journal:other", "journal:3"}));

    // An unreadable current file is still never replaced, even after this process wrote the path.
    test::writeFileBytes(target, "damaged");
    decoder.decoded.clear();
    try {
        persistAuthoritativeFile(target, textBytes("journal:4"), decoder.function());
        ADD_FAILURE() << "replaced an unreadable journal";
    } catch (const TessellariumAuthoritativeFilePersistenceError& error) {
        EXPECT_EQ(error.kind(), PersistenceKind::existingAuthorityUnreadable);
    }
    EXPECT_EQ(test::readFileBytes(target), textBytes("damaged"));
}

// A replacement in its turn stages and flushes the candidate beside the target before the turn, and
// changes nothing the journal relies on until the turn is given: at the turn the target still holds
// its bytes and no previous copy is set aside; a turn refused leaves the target and its folder as
// they were.
TEST(JournalReplacementDecoding, AReplacementInItsTurnChangesNothingBeforeTheTurn)
{
    test::TemporaryDirectory folder;
    const fs::path target = folder.path() / "engine" / "RunJournalState.json";
    CountingDecoder decoder;
    persistAuthoritativeFile(target, textBytes("journal:1"), decoder.function());
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& child : fs::directory_iterator(target.parent_path()))
            names.push_back(child.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto stagedCandidates = [&] {
        std::vector<std::string> staged;
        for (const auto& name : entries())
            if (name.starts_with(".RunJournalState.json.tmp-"))
                staged.push_back(name);
        return staged;
    };
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given ? "given" : "refused");
        const auto before = test::readFileBytes(target);
        const auto text = std::string(given ? "journal:given" : "journal:refused");
        bool turned = false;
        const auto turn = [&] {
            turned = true;
            EXPECT_EQ(test::readFileBytes(target), before);
            EXPECT_FALSE(fs::exists(journalPreviousCopyURL(target)));
            const auto staged = stagedCandidates();
            ASSERT_EQ(staged.size(), 1u);
            EXPECT_EQ(test::readFileBytes(target.parent_path() / staged.front()), textBytes(text));
            if (!given)
                throw std::runtime_error("not this record");
        };
        if (given) {
            persistAuthoritativeFileInItsTurn(target, textBytes(text), decoder.function(), turn);
        } else {
            EXPECT_THROW(persistAuthoritativeFileInItsTurn(target, textBytes(text), decoder.function(), turn),
                         std::runtime_error);
        }
        EXPECT_TRUE(turned);
        EXPECT_EQ(test::readFileBytes(target), given ? textBytes(text) : before);
        EXPECT_EQ(entries(), std::vector<std::string>{"RunJournalState.json"});
    }
    // A current file that cannot be trusted is never replaced, and the turn is never asked for.
    test::writeFileBytes(target, "damaged");
    bool turned = false;
    EXPECT_THROW(persistAuthoritativeFileInItsTurn(target, textBytes("journal:3"), decoder.function(),
                                                   [&] { turned = true; }),
                 TessellariumAuthoritativeFilePersistenceError);
    EXPECT_FALSE(turned);
    EXPECT_EQ(test::readFileBytes(target), textBytes("damaged"));
    EXPECT_EQ(entries(), std::vector<std::string>{"RunJournalState.json"});
}

} // namespace
} // namespace tess
