// How often a journal replacement decodes: the candidate always, the current file only when it is not
// exactly what this process last wrote and read back there.

#include "core/TessellariumAuthoritativeFilePersistence.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tess
