// The snapshot entry shares the room after its optional values' flags with the small members that
// follow them: setting, clearing, copying or moving one of those values leaves its neighbours as they
// were, and the record stays at the size a large tree's memory is reckoned with.

#include "engine/model/BackupEngineOptionalNanoseconds.h"
#include "engine/model/BackupEngineSnapshotManifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess {
namespace {

// This is payload_ followed by 32 lowercase hex digits; the case "payload key of another form"
// replaces it with text that does not fit that pattern.
const std::string kKey = "payload_0123456789abcdef0123456789abcdef";
// 62 + 2 = 64 characters, the length of a SHA-256 digest in hex. The tail differs from the rest,
// so losing or shifting the last characters changes the value.
const std::string kChecksum = std::string(62, 'c') + "9e";

// Every member at a value none of them holds by default.
BackupEngineSnapshotEntry everyMemberSet()
{
    // Built anew on each call, so a test can change one record and compare it with another that
    // started out the same.
    BackupEngineSnapshotEntry entry;
    entry.path = "/Users/someone/a rather long path that lives on the heap/file.txt";
    entry.size = 0x1111'2222'3333'4444;
    entry.modificationTimeNanoseconds = -0x0555'6666'7777'8888;
    // The lowest number the type can hold has to count as a time that is present. With the highest
    // one in the birth time below, both ends of the range sit beside the small members.
    entry.statusChangeTimeNanoseconds = INT64_MIN;
    entry.kind = BackupEngineSnapshotEntryKind::symlink;
    entry.payloadEncoding = TessellariumPayloadEncoding::lzfse;
    entry.hasModificationTimeMetadata = false;
    // The top bit is set, so a trip through a signed or narrower type would show.
    entry.ownerUserID = 0xFEDC'BA98;
    entry.birthTimeNanoseconds = INT64_MAX;
    entry.hasOwnershipMetadata = false;
    // All sixteen bits are set, so a stray write that clears any one of them changes the value.
    entry.posixPermissions = 0xFFFF;
    entry.hasPOSIXPermissionsMetadata = false;
    entry.hasBSDFlagsMetadata = false;
    entry.hasExtendedAttributesMetadata = false;
    entry.hasACLMetadata = false;
    entry.payloadKey = kKey;
    entry.bsdFlags = 0x8000'0001;
    entry.extendedAttributes = {{"user.tag", "AAEC"}};
    entry.setAclText("user::rw-");
    entry.setSymlinkTarget("../elsewhere");
    entry.payloadParts = {{kKey, 0, 17, std::nullopt}};
    entry.contentChecksumSHA256 = kChecksum;
    entry.ownerGroupID = 0x7654'3210;
    entry.storedSize = 0x0AAA'BBBB;
    entry.setSparseExtents({{1, 2, 3}});
    entry.setHardLinkIdentity(TessellariumHardLinkIdentity{7, 9});
    entry.setHardLinkPrimaryPath("/Users/someone/primary");
    return entry;
}

TEST(SnapshotEntryLayout, ChangingAnOptionalValueLeavesEveryOtherMemberAsItWas)
{
    // The change runs on a full record, and changed then tells whether it took effect. That second
    // check is needed because the later comparison applies the same change to both sides and would
    // also hold if the change did nothing.
    struct Case {
        const char* name;
        std::function<void(BackupEngineSnapshotEntry&)> change;
        std::function<bool(const BackupEngineSnapshotEntry&)> changed;
    };
    const std::vector<Case> cases = {
        {"status change time cleared", [](auto& e) { e.statusChangeTimeNanoseconds = std::nullopt; },
         [](const auto& e) { return !e.statusChangeTimeNanoseconds; }},
        {"status change time set", [](auto& e) { e.statusChangeTimeNanoseconds = -1; },
         [](const auto& e) { return e.statusChangeTimeNanoseconds == std::int64_t{-1}; }},
        {"status change time from an optional",
         [](auto& e) { e.statusChangeTimeNanoseconds = std::optional<std::int64_t>(5); },
         [](const auto& e) { return *e.statusChangeTimeNanoseconds == 5; }},
        {"status change time from another record's",
         [](auto& e) {
             // Assigning member to member copies the optional's own type, not a plain number. If
             // that copy took the bytes after the flag along, the default neighbours of this other
             // record would land in the full one: ownerUserID, for example, would no longer be
             // 0xFEDCBA98.
             BackupEngineSnapshotEntry other;
             other.statusChangeTimeNanoseconds = 12;
             e.statusChangeTimeNanoseconds = other.statusChangeTimeNanoseconds;
         },
         [](const auto& e) { return e.statusChangeTimeNanoseconds.value() == 12; }},
        {"birth time cleared", [](auto& e) { e.birthTimeNanoseconds.reset(); },
         [](const auto& e) { return !e.birthTimeNanoseconds.has_value(); }},
        {"birth time from another record's",
         [](auto& e) {
             // Nothing is set here: the birth time is empty by default, so copying it has to clear
             // the value in the target.
             BackupEngineSnapshotEntry other;
             e.birthTimeNanoseconds = other.birthTimeNanoseconds;
         },
         [](const auto& e) { return !e.birthTimeNanoseconds; }},
        {"payload key cleared", [](auto& e) { e.payloadKey = std::nullopt; },
         [](const auto& e) { return !e.payloadKey; }},
        {"payload key of another form", [](auto& e) { e.payloadKey = std::string("an other key"); },
         [](const auto& e) { return *e.payloadKey == "an other key"; }},
        {"payload key from another record's",
         [](auto& e) {
             // The empty key of a default record has to release the string the target holds and
             // leave the target without a key.
             BackupEngineSnapshotEntry other;
             e.payloadKey = other.payloadKey;
         },
         [](const auto& e) { return !e.payloadKey; }},
        {"checksum cleared", [](auto& e) { e.contentChecksumSHA256 = std::nullopt; },
         [](const auto& e) { return !e.contentChecksumSHA256; }},
        {"checksum from another record's",
         [](auto& e) {
             BackupEngineSnapshotEntry other;
             // The same length as kChecksum but different text, so an assignment that left the old
             // string in place fails the check.
             other.contentChecksumSHA256 = std::string(64, '0');
             e.contentChecksumSHA256 = other.contentChecksumSHA256;
         },
         [](const auto& e) { return *e.contentChecksumSHA256 == std::string(64, '0'); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto entry = everyMemberSet();
        testCase.change(entry);
        EXPECT_TRUE(testCase.changed(entry));
        // Every member but the changed one is still the original's.
        auto expected = everyMemberSet();
        // The second record goes through the same change, so it differs from the first only if the
        // change gave different results in two runs.
        testCase.change(expected);
        auto original = everyMemberSet();
        // These members are compared with the untouched record, not with expected. A change that
        // damaged a neighbour would damage it in entry and expected alike, and comparing those two
        // alone would pass.
        EXPECT_EQ(entry.kind, original.kind);
        EXPECT_EQ(entry.payloadEncoding, original.payloadEncoding);
        EXPECT_EQ(entry.hasModificationTimeMetadata, original.hasModificationTimeMetadata);
        EXPECT_EQ(entry.ownerUserID, original.ownerUserID);
        EXPECT_EQ(entry.hasOwnershipMetadata, original.hasOwnershipMetadata);
        EXPECT_EQ(entry.posixPermissions, original.posixPermissions);
        EXPECT_EQ(entry.hasPOSIXPermissionsMetadata, original.hasPOSIXPermissionsMetadata);
        EXPECT_EQ(entry.hasBSDFlagsMetadata, original.hasBSDFlagsMetadata);
        EXPECT_EQ(entry.hasExtendedAttributesMetadata, original.hasExtendedAttributesMetadata);
        EXPECT_EQ(entry.hasACLMetadata, original.hasACLMetadata);
        EXPECT_EQ(entry.bsdFlags, original.bsdFlags);
        EXPECT_EQ(entry.ownerGroupID, original.ownerGroupID);
        EXPECT_EQ(entry.storedSize, original.storedSize);
        // Takes in what the list above leaves out, such as the path, and the changed value itself.
        EXPECT_EQ(entry, expected);
    }
}

TEST(SnapshotEntryLayout, CopiesAndMovesCarryEveryMember)
{
    const auto original = everyMemberSet();
    // Copy construction, copy assignment, move assignment and vector growth are tried in turn,
    // since each may run different code.
    BackupEngineSnapshotEntry copied(original);
    EXPECT_EQ(copied, original);

    BackupEngineSnapshotEntry assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);

    // Into a record whose members all differ, so that a member the assignment skipped shows.
    BackupEngineSnapshotEntry moved;
    moved.kind = BackupEngineSnapshotEntryKind::directory;
    moved.ownerUserID = 3;
    moved.bsdFlags = 4;
    moved.ownerGroupID = 5;
    // The temporary is a copy, so original stays whole for the comparisons that follow.
    moved = BackupEngineSnapshotEntry(original);
    EXPECT_EQ(moved, original);
    // Literal values check the small members without relying on the record's own equality
    // operator.
    EXPECT_EQ(moved.ownerUserID, 0xFEDC'BA98u);
    EXPECT_EQ(moved.bsdFlags, 0x8000'0001u);
    EXPECT_EQ(moved.ownerGroupID, 0x7654'3210u);

    // No room is reserved, so the vector reallocates several times and the records already in it
    // are relocated, by move if that cannot throw and otherwise by copy.
    std::vector<BackupEngineSnapshotEntry> grown;
    for (int i = 0; i < 100; ++i)
        grown.push_back(original);
    for (const auto& entry : grown)
        EXPECT_EQ(entry, original);
}

// The limit is an upper bound: a smaller record passes, while a new member that pushes the size
// past 176 bytes fails. Where pointers are not 8 bytes wide the test checks nothing.
TEST(SnapshotEntryLayout, ARecordHoldsNoPaddingWord)
{
    // 64-bit builds: the figure a large tree's memory is reckoned with (a small file's record, apart
    // from its path's heap block).
    if constexpr (sizeof(void*) == 8)
        EXPECT_LE(sizeof(BackupEngineSnapshotEntry), 176u);
}

TEST(SnapshotEntryLayout, AnOptionalTimeTellsNoneFromZero)
{
    const BackupEngineOptionalNanoseconds none;
    const BackupEngineOptionalNanoseconds zero = std::int64_t{0};
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(zero.has_value());
    // A time of 0 is a real instant, the epoch, so the two must differ when compared directly and
    // when compared with a std::optional.
    EXPECT_NE(none, zero);
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(zero, std::optional<std::int64_t>(0));
    EXPECT_NE(none, std::optional<std::int64_t>(0));
    EXPECT_EQ(std::optional<std::int64_t>(none), std::nullopt);
    // INT64_MIN comes back as a value, so no number in the range may serve as the mark for "none".
    EXPECT_EQ(std::optional<std::int64_t>(BackupEngineOptionalNanoseconds(INT64_MIN)), INT64_MIN);
    EXPECT_EQ(none.value_or(-7), -7);
    // Behaves as std::optional does, so callers can rely on the same exception; the cast only
    // drops the unused result.
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
}

} // namespace
} // namespace tess
