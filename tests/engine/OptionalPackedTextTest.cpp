/*
 * Exercises the texts that hold a payload key or a SHA-256 checksum as packed digits when the
 * spelling allows it, and as the plain string otherwise. Packing must not show: reading,
 * comparing, copying and moving give the same results in both forms, and only packedDigits() and
 * unpackedText() tell which one is in use. The optional forms keep "no text" apart from an empty
 * text, while the record's key form knows only empty or filled. The last test carries both through
 * a snapshot entry and a queued upload.
 */
#include "engine/model/BackupEngineOptionalPackedText.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tess {
namespace {

// The form that packs: the prefix and exactly 32 lower-case hex digits, 40 characters in all.
const std::string kKey = "payload_0123456789abcdef0123456789abcdef";
// 4 + 56 + 4 = 64 lower-case hex digits, the full length of a SHA-256 in hex.
const std::string kChecksum = "00ff" + std::string(56, 'a') + "9e01";

TEST(OptionalPackedText, EveryTextReadsBackAsItWasGivenWhetherPackedOrNot)
{
    const struct {
        std::string text;
        bool packed;
    } keys[] = {
        {kKey, true},
        // Upper-case digits, a digit short or over, another prefix, a character that is no digit, the
        // prefix alone, an empty text: kept as given.
        {"payload_0123456789ABCDEF0123456789abcdef", false},
        {"payload_0123456789abcdef0123456789abcde", false},
        {"payload_0123456789abcdef0123456789abcdef0", false},
        {"payloaD_0123456789abcdef0123456789abcdef", false},
        {"payload_0123456789abcdeg0123456789abcdef", false},
        {"payload_", false},
        {"", false},
        {"/warps/w1/payloads/writebacks/k", false},
    };
    for (const auto& c : keys) {
        const BackupEngineOptionalPayloadKeyText key = c.text;
        // Fatal on failure, because the lines below dereference the key.
        ASSERT_TRUE(key.has_value()) << c.text;
        EXPECT_EQ(*key, c.text);
        EXPECT_EQ(key.size(), c.text.size());
        EXPECT_EQ(key->size(), c.text.size());
        // Exactly one of the two accessors is non-null for a text that is present; the empty text
        // counts as unpacked, not as none.
        EXPECT_EQ(key.packedDigits() != nullptr, c.packed) << c.text;
        EXPECT_EQ(key.unpackedText() != nullptr, !c.packed) << c.text;
        EXPECT_EQ(key, c.text);
        EXPECT_EQ(static_cast<std::optional<std::string>>(key), std::optional<std::string>(c.text));
        const BackupEngineOptionalPayloadKeyText copy = key;
        EXPECT_EQ(copy, key);
    }

    const BackupEngineOptionalSHA256Text checksum = kChecksum;
    EXPECT_NE(checksum.packedDigits(), nullptr);
    EXPECT_EQ(*checksum, kChecksum);
    // The length is right, but upper case must stay unpacked: digits alone would not remember the
    // case, and the text would read back as "aaa...".
    const BackupEngineOptionalSHA256Text upper = std::string(64, 'A');
    EXPECT_EQ(upper.packedDigits(), nullptr);
    EXPECT_EQ(*upper, std::string(64, 'A'));
}

TEST(OptionalPackedText, ComparesAsTheTextsDoAndNoneIsNoText)
{
    const BackupEngineOptionalPayloadKeyText none;
    EXPECT_FALSE(none.has_value());
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(none.value_or("fallback"), "fallback");
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    EXPECT_EQ(static_cast<std::optional<std::string>>(none), std::nullopt);
    // An empty text also has size 0, so only has_value() or a comparison tells the two apart.
    EXPECT_EQ(none.size(), 0u);

    const BackupEngineOptionalPayloadKeyText empty = std::string();
    EXPECT_TRUE(empty.has_value());
    EXPECT_NE(empty, none);
    EXPECT_EQ(empty, std::optional<std::string>(""));

    const BackupEngineOptionalPayloadKeyText key = kKey;
    std::string other = kKey;
    // Turns the last digit from f to e, so both keys still pack and the comparison has to find a
    // difference in the digits themselves.
    other.back() = 'e';
    EXPECT_NE(key, BackupEngineOptionalPayloadKeyText(other));
    EXPECT_NE(key, other);
    EXPECT_NE(key, none);
    EXPECT_EQ(key, std::optional<std::string>(kKey));
    EXPECT_NE(key, std::optional<std::string>());
    // A packed text and an unpacked one never spell the same text.
    EXPECT_NE(key, BackupEngineOptionalPayloadKeyText("payload_0123456789ABCDEF0123456789abcdef"));
    // Neither text packs, so these two lines cover the comparison of plain texts.
    EXPECT_NE(BackupEngineOptionalPayloadKeyText("k"), BackupEngineOptionalPayloadKeyText("j"));
    EXPECT_EQ(BackupEngineOptionalPayloadKeyText("k"), BackupEngineOptionalPayloadKeyText("k"));
}

TEST(OptionalPackedText, CopiesAreTheirOwnAndMovesLeaveNone)
{
    // One text that packs and one that does not, so that each step below runs on both forms.
    for (const std::string& text : {kKey, std::string("other-key")}) {
        BackupEngineOptionalPayloadKeyText original = text;
        BackupEngineOptionalPayloadKeyText copy = original;
        // On the first pass this replaces packed digits with a plain text, and the assignment from
        // the original below switches back; neither may touch the original.
        copy = "changed";
        EXPECT_EQ(original, text);
        EXPECT_EQ(copy, "changed");
        copy = original;
        EXPECT_EQ(copy, original);
        auto& self = copy;
        // Self-assignment must keep the text, which an assignment that dropped its old content
        // before reading the source would lose.
        copy = self;
        EXPECT_EQ(copy, text);

        BackupEngineOptionalPayloadKeyText moved = std::move(original);
        EXPECT_EQ(moved, text);
        EXPECT_FALSE(original.has_value()); // NOLINT(bugprone-use-after-move): a moved-from text is none
        // An empty optional assigns none, not an empty text.
        moved = std::optional<std::string>();
        EXPECT_FALSE(moved.has_value());
        moved = std::optional<std::string>(text);
        EXPECT_EQ(moved, text);
        moved.reset();
        EXPECT_FALSE(moved.has_value());
        EXPECT_EQ(moved.emplace(text), text);
        copy = std::move(moved);
        EXPECT_EQ(copy, text);
    }
}

TEST(OptionalPackedText, ARecordsKeyIsEmptyOrAText)
{
    // This type has no separate state for none: default, assigned "" and cleared all compare equal
    // to the empty text.
    BackupEnginePayloadKeyText key;
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(key, "");
    EXPECT_EQ(key.str(), "");
    key = kKey;
    EXPECT_FALSE(key.empty());
    EXPECT_EQ(key, kKey);
    EXPECT_EQ(static_cast<std::string>(key), kKey);
    EXPECT_EQ(key + "_part_000001", kKey + "_part_000001");
    EXPECT_EQ("/" + key, "/" + kKey);
    EXPECT_NE(key, "");
    key = "";
    EXPECT_TRUE(key.empty());
    key = "odd key";
    EXPECT_EQ(key.size(), 7u);
    key.clear();
    EXPECT_EQ(key, BackupEnginePayloadKeyText());
}

TEST(OptionalPackedText, AnEntryAndAQueuedUploadCarryTheirKeysWithoutTexts)
{
    BackupEngineSnapshotEntry entry;
    entry.payloadKey = kKey;
    entry.contentChecksumSHA256 = kChecksum;
    const BackupEngineSnapshotEntry copy = entry;
    EXPECT_EQ(copy, entry);
    EXPECT_EQ(*copy.payloadKey, kKey);
    EXPECT_EQ(*copy.contentChecksumSHA256, kChecksum);
    // Equality alone would also hold for an unpacked copy, so the packed form is checked
    // separately.
    EXPECT_NE(copy.payloadKey.packedDigits(), nullptr);
    EXPECT_NE(copy.contentChecksumSHA256.packedDigits(), nullptr);
    // The key comes back in its effective part, as it went in.
    ASSERT_EQ(copy.sortedPayloadParts().size(), 1u);
    EXPECT_EQ(copy.sortedPayloadParts().front().key, kKey);

    BackupEngineQueuedUpload upload;
    upload.payloadKey = kKey;
    EXPECT_EQ(upload.payloadKey, kKey);
    // Passes through the whole spelled-out string, which the entry's optional key takes in again
    // unchanged.
    entry.payloadKey = upload.payloadKey.str();
    EXPECT_EQ(entry.payloadKey, kKey);
}

} // namespace
} // namespace tess
