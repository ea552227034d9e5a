#include "engine/model/BackupEngineOptionalText.h"
#include "engine/model/BackupEngineRareFields.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tess {
namespace {

TEST(OptionalText, ReadsAsTheOptionalItReplaces)
{
    const BackupEngineOptionalText none;
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(static_cast<bool>(none));
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(none.value_or("fallback"), "fallback");
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    EXPECT_EQ(static_cast<std::optional<std::string>>(none), std::nullopt);

    // The empty text is a text, not its absence.
    const BackupEngineOptionalText empty = std::string();
    EXPECT_TRUE(empty.has_value());
    EXPECT_NE(empty, none);
    EXPECT_EQ(empty, std::optional<std::string>(""));
    EXPECT_EQ(empty.value_or("fallback"), "");

    const BackupEngineOptionalText text = "/a/b";
    EXPECT_EQ(*text, "/a/b");
    EXPECT_EQ(text->size(), 4u);
    EXPECT_EQ(text, "/a/b");
    EXPECT_NE(text, "/a/c");
    EXPECT_EQ(text, std::optional<std::string>("/a/b"));
    EXPECT_NE(text, std::optional<std::string>());
    EXPECT_EQ(static_cast<std::optional<std::string>>(text), std::optional<std::string>("/a/b"));
}

TEST(OptionalText, CopiesAreTheirOwnAndMovesLeaveNone)
{
    BackupEngineOptionalText original = std::optional<std::string>("target");
    BackupEngineOptionalText copy = original;
    *copy += "-changed";
    EXPECT_EQ(original, "target");
    EXPECT_EQ(copy, "target-changed");

    copy = original;
    EXPECT_EQ(copy, original);
    auto& self = copy;
    copy = self;
    EXPECT_EQ(copy, "target");

    BackupEngineOptionalText moved = std::move(original);
    EXPECT_EQ(moved, "target");
    EXPECT_FALSE(original.has_value()); // NOLINT(bugprone-use-after-move): a moved-from text is none

    // Every way of assigning none or a text.
    moved = std::nullopt;
    EXPECT_FALSE(moved.has_value());
    moved = std::optional<std::string>("again");
    EXPECT_EQ(moved, "again");
    moved = std::optional<std::string>();
    EXPECT_FALSE(moved.has_value());
    moved = std::string("text");
    moved = BackupEngineOptionalText();
    EXPECT_FALSE(moved.has_value());
    EXPECT_EQ(moved.emplace("emplaced"), "emplaced");
    moved.reset();
    EXPECT_EQ(moved, BackupEngineOptionalText());
}

// The entry is held once per item of a tree while a backup runs: its rarely present texts no longer
// cost it a whole optional text each, and they still take part in its equality.
TEST(OptionalText, SnapshotEntriesCompareTheirRareTexts)
{
    static_assert(sizeof(BackupEngineOptionalText) == sizeof(void*));
    BackupEngineSnapshotEntry a;
    a.path = "/root/link";
    BackupEngineSnapshotEntry b = a;
    EXPECT_EQ(a, b);
    b.setSymlinkTarget("elsewhere");
    EXPECT_NE(a, b);
    a.setSymlinkTarget(std::optional<std::string>("elsewhere"));
    EXPECT_EQ(a, b);
    b.setHardLinkPrimaryPath("/root/primary");
    EXPECT_NE(a, b);
    b.setHardLinkPrimaryPath(std::nullopt);
    b.setAclText("");
    EXPECT_NE(a, b);
}

TEST(RareList, ReadsAsTheListItReplacesAndHoldsNothingWhileEmpty)
{
    BackupEngineRareList<int> list;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.begin(), nullptr);
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_EQ(list, std::vector<int>());
    const std::vector<int>& asVector = list;
    EXPECT_TRUE(asVector.empty());

    list.push_back(3);
    list.emplace_back(1);
    list.push_back(2);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front(), 3);
    EXPECT_EQ(list.back(), 2);
    EXPECT_EQ(list[1], 1);
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list.list(), (std::vector<int>{1, 2, 3}));

    // A copy is its own; a move leaves the source empty.
    BackupEngineRareList<int> copy = list;
    copy[0] = 9;
    EXPECT_EQ(list[0], 1);
    EXPECT_NE(copy, list);
    copy = list;
    EXPECT_EQ(copy, list);
    auto& self = copy;
    copy = self;
    EXPECT_EQ(copy, (std::vector<int>{1, 2, 3}));
    BackupEngineRareList<int> moved = std::move(copy);
    EXPECT_EQ(moved, list);
    EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move): a moved-from list is empty

    // An emptied list gives its block back, however it was emptied.
    const auto emptied = [](BackupEngineRareList<int>& items) {
        return items.empty() && items.begin() == nullptr;
    };
    const std::vector<std::function<void(BackupEngineRareList<int>&)>> empties{
        [](auto& items) { items.clear(); },
        [](auto& items) { items = std::vector<int>(); },
        [](auto& items) { items = BackupEngineRareList<int>(); },
        [](auto& items) { items = {}; },
    };
    for (std::size_t i = 0; i < empties.size(); ++i) {
        BackupEngineRareList<int> items = std::vector<int>{4, 5};
        ASSERT_FALSE(emptied(items)) << i;
        empties[i](items);
        EXPECT_TRUE(emptied(items)) << i;
    }
    BackupEngineRareList<int> reserved;
    reserved.reserve(0);
    EXPECT_EQ(reserved.begin(), nullptr);
    reserved.edit().push_back(7);
    EXPECT_EQ(reserved, (std::vector<int>{7}));
}

TEST(RareValue, ReadsAsTheOptionalItReplaces)
{
    BackupEngineRareValue<TessellariumHardLinkIdentity> none;
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(static_cast<bool>(none));
    EXPECT_EQ(none, std::nullopt);
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    EXPECT_EQ(static_cast<std::optional<TessellariumHardLinkIdentity>>(none), std::nullopt);

    BackupEngineRareValue<TessellariumHardLinkIdentity> value = TessellariumHardLinkIdentity{3, 44};
    EXPECT_TRUE(value.has_value());
    EXPECT_EQ(value->deviceID, 3u);
    EXPECT_EQ((*value).inode, 44u);
    EXPECT_EQ(value, (TessellariumHardLinkIdentity{3, 44}));
    EXPECT_NE(value, none);
    EXPECT_EQ(value, std::optional<TessellariumHardLinkIdentity>(TessellariumHardLinkIdentity{3, 44}));

    auto copy = value;
    copy->inode = 45;
    EXPECT_EQ(value->inode, 44u);
    EXPECT_NE(copy, value);
    copy = value;
    EXPECT_EQ(copy, value);
    auto moved = std::move(copy);
    EXPECT_EQ(moved, value);
    EXPECT_FALSE(copy.has_value()); // NOLINT(bugprone-use-after-move): a moved-from value is none
    moved = std::optional<TessellariumHardLinkIdentity>();
    EXPECT_FALSE(moved.has_value());
    moved = std::optional<TessellariumHardLinkIdentity>(TessellariumHardLinkIdentity{1, 2});
    EXPECT_EQ(moved, (TessellariumHardLinkIdentity{1, 2}));
    moved = std::nullopt;
    EXPECT_EQ(moved, none);
    value.reset();
    EXPECT_EQ(value, none);
}

TEST(RareText, ReadsAsTheTextItReplacesAndHoldsNothingWhileEmpty)
{
    BackupEngineRareText none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.str(), "");
    EXPECT_EQ(none, "");
    BackupEngineRareText text = std::string("/given/root/a.txt");
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.size(), 17u);
    EXPECT_EQ(text, "/given/root/a.txt");
    EXPECT_EQ(std::string(text.c_str()), "/given/root/a.txt");
    const std::string& spelled = text;
    EXPECT_EQ(spelled, "/given/root/a.txt");
    auto copy = text;
    EXPECT_EQ(copy, text);
    copy = "/other";
    EXPECT_NE(copy, text);
    // An empty text is no text.
    copy = std::string();
    EXPECT_EQ(copy, none);
    EXPECT_TRUE(copy.empty());
    text.clear();
    EXPECT_EQ(text, none);
}

// A queued upload's path in a block of its own size reads as the text it was given, whatever its
// length or bytes, and its characters stay where they are while the record moves: the upload's
// indexes of a package's records by path hold views of them.
TEST(ExactText, ReadsAsTheTextGivenAndKeepsItsCharactersInPlaceWhenMoved)
{
    const std::vector<std::string> texts{
        "/a",
        "/root/exactly-fifteen",
        "/a/rather/long/path/of/sixty/bytes/as/a/small/file/has/it.txt",
        std::string("/with\0nul/inside", 16),
        std::string(70000, 'x'),
    };
    for (const auto& given : texts) {
        const BackupEngineExactText text = given;
        EXPECT_FALSE(text.empty()) << given.size();
        EXPECT_EQ(text.size(), given.size());
        EXPECT_EQ(text.view(), std::string_view(given));
        EXPECT_EQ(text.str(), given);
        EXPECT_EQ(text, given);
        EXPECT_EQ(given, text);
        EXPECT_NE(text, given + "/");
        EXPECT_EQ("<" + text + ">", "<" + given + ">");

        BackupEngineExactText copy = text;
        EXPECT_EQ(copy, text);
        EXPECT_NE(copy.view().data(), text.view().data()) << "a copy holds its own characters";
        const char* characters = copy.view().data();
        BackupEngineExactText moved = std::move(copy);
        EXPECT_EQ(moved.view().data(), characters);
        EXPECT_EQ(moved, given);
        EXPECT_TRUE(copy.empty());
        std::vector<BackupEngineExactText> grown;
        grown.push_back(std::move(moved));
        grown.resize(1000);
        EXPECT_EQ(grown.front().view().data(), characters);

        // Assigned a part of itself, it keeps that part.
        BackupEngineExactText part = given;
        part = part.view().substr(1);
        EXPECT_EQ(part, given.substr(1));
    }

    BackupEngineExactText none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none, "");
    EXPECT_EQ(none.str(), "");
    BackupEngineExactText emptied = "/a";
    emptied = std::string();
    EXPECT_TRUE(emptied.empty());
    emptied = "/b";
    emptied.clear();
    EXPECT_EQ(emptied, none);
}

// A queued upload of a scan reads its working entry's path where it lies instead of holding a copy:
// it reads whatever that text holds now, wherever the record is moved, never gives back memory it
// does not own, and a copy of it (a package's record) holds its own characters, so it outlives the
// entry.
TEST(ExactText, ReadingAnotherRecordsTextHoldsNoCopyAndItsCopiesDependOnNothing)
{
    for (const std::string given :
         {"/a", "/root/exactly-fifteen", "/a/rather/long/path/of/sixty/bytes/as/a/file.txt"}) {
        SCOPED_TRACE(given);
        auto entryPath = std::make_unique<std::string>(given);
        std::vector<BackupEngineExactText> queue;
        queue.push_back(BackupEngineExactText::readingFrom(*entryPath));
        EXPECT_TRUE(queue.front().readsElsewhere());
        EXPECT_EQ(queue.front().readFrom(), entryPath.get());
        EXPECT_EQ(queue.front().view().data(), entryPath->data()) << "no second copy of the path";
        EXPECT_EQ(queue.front(), given);
        EXPECT_EQ(queue.front().size(), given.size());
        // Moved about with its queue, it still reads the entry's text.
        queue.resize(1000);
        BackupEngineExactText moved = std::move(queue.front());
        EXPECT_TRUE(queue.front().empty());
        EXPECT_EQ(moved.readFrom(), entryPath.get());
        EXPECT_EQ(moved.str(), given);

        // A copy holds its own characters, equal to the text as it was copied.
        BackupEngineExactText copy = moved;
        BackupEngineExactText assigned;
        assigned = moved;
        for (const auto* owned : {&copy, &assigned}) {
            EXPECT_FALSE(owned->readsElsewhere());
            EXPECT_EQ(owned->readFrom(), nullptr);
            EXPECT_NE(owned->view().data(), entryPath->data());
            EXPECT_EQ(*owned, given);
        }
        // What it reads is the entry's text as it is now; an emptied text reads as empty.
        *entryPath += "/changed";
        EXPECT_EQ(moved, given + "/changed");
        EXPECT_EQ(copy, given);
        entryPath->clear();
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(moved, "");
        *entryPath = given;

        // Cleared, assigned or destroyed, it leaves the entry's text as it was (the sanitizer build
        // catches a release of memory it does not own).
        BackupEngineExactText cleared = BackupEngineExactText::readingFrom(*entryPath);
        cleared.clear();
        EXPECT_TRUE(cleared.empty());
        BackupEngineExactText reassigned = BackupEngineExactText::readingFrom(*entryPath);
        reassigned = "/another";
        EXPECT_FALSE(reassigned.readsElsewhere());
        EXPECT_EQ(reassigned, "/another");
        {
            const auto dropped = BackupEngineExactText::readingFrom(*entryPath);
        }
        EXPECT_EQ(*entryPath, given);

        // The entry goes: the copies made before still read their own characters.
        moved.clear();
        entryPath.reset();
        EXPECT_EQ(copy, given);
        EXPECT_EQ(assigned, given);
    }
}

// The entry's rarely filled lists and its hard link's identity no longer cost it a whole list or
// optional each, and every one of them still takes part in its equality.
TEST(RareList, SnapshotEntriesCompareTheirRareFields)
{
    BackupEngineSnapshotEntry base;
    base.path = "/root/file";
    base.payloadKey = "payload_00112233445566778899aabbccddeeff";
    const std::vector<std::pair<const char*, std::function<void(BackupEngineSnapshotEntry&)>>> changes{
        {"extended attributes",
         [](auto& e) {
             e.extendedAttributes.push_back({"user.tag", "dGFn"});
         }},
        {"payload parts", [](auto& e) { e.payloadParts = std::vector<BackupEngineSnapshotPayloadPart>{{}}; }},
        {"sparse extents",
         [](auto& e) {
             e.setSparseExtents({{0, 0, 4096}});
         }},
        {"hard link identity",
         [](auto& e) {
             e.setHardLinkIdentity(TessellariumHardLinkIdentity{1, 2});
         }},
    };
    for (const auto& [name, change] : changes) {
        BackupEngineSnapshotEntry changed = base;
        change(changed);
        EXPECT_NE(changed, base) << name;
        BackupEngineSnapshotEntry copied = changed;
        EXPECT_EQ(copied, changed) << name;
        BackupEngineSnapshotEntry moved = std::move(copied);
        EXPECT_EQ(moved, changed) << name;
    }
}

TEST(QueuedUploadRecord, ReadsItsSourcePathUnlessAnotherFileIsNamed)
{
    BackupEngineQueuedUpload atPath;
    atPath.sourcePath = "/standard/root/a.txt";
    EXPECT_EQ(atPath.readURL(), "/standard/root/a.txt");

    // The same file spelled out is the same record.
    BackupEngineQueuedUpload spelled = atPath;
    spelled.fileURL = atPath.sourcePath.str();
    EXPECT_EQ(spelled.readURL(), "/standard/root/a.txt");
    EXPECT_EQ(spelled, atPath);

    BackupEngineQueuedUpload elsewhere = atPath;
    elsewhere.fileURL = "/given/root/a.txt";
    EXPECT_EQ(elsewhere.readURL(), "/given/root/a.txt");
    EXPECT_NE(elsewhere, atPath);
}

} // namespace
} // namespace tess
