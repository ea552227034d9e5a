/*
 * Checks how Finder tags and the Finder label colour are kept as extended attributes of a file:
 * the tag names as one comma-separated value, the colour in byte 9 of a 32-byte value. The fixture
 * makes a new file for each test, the test calls the writing or stripping functions, and the raw
 * attributes are then read back with lgetxattr instead of through the code under test. An inotify
 * watch shows whether a call touched the file's metadata at all, which the final values alone
 * cannot tell. The temporary folder must lie on a file system that holds user attributes.
 */
#include "warp-shared/TessellariumWarpSharedFinderTags.h"

#include "tests/support/TemporaryDirectory.h"
#include "warp-shared/TessellariumWarpSharedExtendedAttributes.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The first call passes a size of zero and so asks only for the length; the second fetches the
// bytes. A failure of either call, a missing attribute included, or a length that changed in
// between gives nullopt. An attribute that exists but is empty gives an empty vector, so the tests
// can tell "no tags" from "never written".
std::optional<Bytes> attribute(const fs::path& item, const char* name)
{
    const auto size = ::lgetxattr(item.c_str(), name, nullptr, 0);
    if (size < 0)
        return std::nullopt;
    Bytes bytes(static_cast<std::size_t>(size));
    if (::lgetxattr(item.c_str(), name, bytes.data(), bytes.size()) != size)
        return std::nullopt;
    return bytes;
}

std::optional<std::string> tagsOf(const fs::path& item)
{
    const auto bytes = attribute(item, warpExtendedAttributeNames::userTags);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// The colour takes bits 1 to 3 of byte 9, so callers pass it shifted: colour 2 is 2 << 1, the byte
// 0x04. The other 31 bytes all get the same value, which makes a stray write to one of them show
// up in a comparison.
Bytes finderInfoWithColourByte(std::uint8_t byte9, std::uint8_t others = 0)
{
    Bytes bytes(32, others);
    bytes[9] = byte9;
    return bytes;
}

// A failed ASSERT_EQ leaves only this helper: the failure is recorded, but the calling test runs
// on.
void setAttribute(const fs::path& item, const char* name, const Bytes& value)
{
    ASSERT_EQ(::lsetxattr(item.c_str(), name, value.data(), value.size(), 0), 0);
}

// Counts the changes of an item's attributes (and other metadata) made while it watches.
class AttributeChanges {
public:
    // IN_NONBLOCK is what lets count() finish: once the queue is empty, read fails at once instead
    // of waiting for another event.
    explicit AttributeChanges(const fs::path& item) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(::inotify_add_watch(fd_, item.c_str(), IN_ATTRIB), 0);
    }
    ~AttributeChanges() { ::close(fd_); }
    // Reading takes the events out of the queue, so a second call would count only what happened
    // after the first.
    int count() const
    {
        int events = 0;
        // The bytes are read through inotify_event pointers, so the buffer needs that type's
        // alignment.
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const auto got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0)
                return events;
            // Events differ in length: each is a fixed header followed by len bytes of name, and
            // one read may return several of them.
            for (char* at = buffer; at < buffer + got;
                 at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
                events += 1;
        }
    }

private:
    int fd_;
};

class FinderTags : public testing::Test {
protected:
    test::TemporaryDirectory folder;
    // Built from folder, so it must stay declared after it.
    fs::path item = folder.path() / "Plans.pdf";
    void SetUp() override { std::ofstream(item) << "plans"; }
};

TEST_F(FinderTags, TagNamesAreTheItemsFreedesktopTags)
{
    // The newline splits a tag into its name and its colour number: the name goes into the tag
    // list, and the 2 becomes 0x04 in byte 9. The second tag has no number and adds only its name.
    writeFinderUserTags({"Tessellarium Cached\n2", "Tessellarium"}, item, false);
    EXPECT_EQ(tagsOf(item), "Tessellarium Cached,Tessellarium");
    EXPECT_EQ(attribute(item, warpExtendedAttributeNames::finderInfo), finderInfoWithColourByte(2 << 1));
    // The other checks go through the constant and would pass with any attribute name; only this
    // one ties it to the literal.
    EXPECT_STREQ(warpExtendedAttributeNames::userTags, "user.xdg.tags");
}

TEST_F(FinderTags, CuesAlreadyInPlaceAreNotWrittenAgain)
{
    writeFinderUserTags({"Tessellarium Remote\n4"}, item, false);
    {
        // The watch starts after the first write, so it sees only what the repeated call does.
        AttributeChanges changes(item);
        writeFinderUserTags({"Tessellarium Remote\n4"}, item, false);
        EXPECT_EQ(changes.count(), 0);
    }
    {
        // A changed colour rewrites the label colour and leaves the equal tags alone.
        AttributeChanges changes(item);
        writeFinderUserTags({"Tessellarium Remote\n5"}, item, false);
        EXPECT_EQ(changes.count(), 1);
    }
    EXPECT_EQ(attribute(item, warpExtendedAttributeNames::finderInfo), finderInfoWithColourByte(5 << 1));
}

TEST_F(FinderTags, AnEmptyListIsStoredAndSetsNoColour)
{
    writeFinderUserTags({}, item, false);
    // An empty string, not nullopt: the attribute must exist with no bytes in it. That is what
    // lets the second call below find the list already in place.
    EXPECT_EQ(tagsOf(item), "");
    EXPECT_FALSE(attribute(item, warpExtendedAttributeNames::finderInfo));
    AttributeChanges changes(item);
    writeFinderUserTags({}, item, false);
    EXPECT_EQ(changes.count(), 0);
}

// The number has to fill the whole last line of a tag: "2x" and " 2" do not count, a sign does,
// and a tag without a newline is itself that line, so "5" gives colour 5. Values are clamped to 0
// through 7, even those too large for an integer type: 9 becomes 7 and so the byte 0x0E, -1
// becomes 0. Tags without a number are passed over, so "A\nnone", "B\n2", "C\n4" gives 2.
TEST_F(FinderTags, TheColourIsTheFirstTagThatEndsInANumber)
{
    const struct {
        std::vector<std::string> tags;
        // nullopt means that no Finder information is written at all; 0 means that it is written
        // with colour 0, as 32 zero bytes.
        std::optional<std::uint8_t> byte9;
    } cases[] = {
        {{"Tessellarium\nx"}, std::nullopt},
        {{"Tessellarium\n"}, std::nullopt},
        {{"Tessellarium\n2x"}, std::nullopt},
        {{"Tessellarium\n 2"}, std::nullopt},
        {{"Tessellarium"}, std::nullopt},
        {{"Tessellarium\n9"}, 7 << 1},
        {{"Tessellarium\n-1"}, 0},
        {{"Tessellarium\n+3"}, 3 << 1},
        {{"Tessellarium\n99999999999999999999999"}, 7 << 1},
        {{"Tessellarium\n-99999999999999999999999"}, 0},
        {{"A\nnone", "B\n2", "C\n4"}, 2 << 1},
        {{"1\n6"}, 6 << 1},
        {{"5"}, 5 << 1},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps one case's Finder information from showing up in the
        // next.
        test::TemporaryDirectory here;
        const auto file = here.path() / "f";
        std::ofstream{file};
        writeFinderUserTags(c.tags, file, false);
        const auto info = attribute(file, warpExtendedAttributeNames::finderInfo);
        if (c.byte9)
            EXPECT_EQ(info, finderInfoWithColourByte(*c.byte9)) << c.tags.back();
        else
            EXPECT_FALSE(info) << c.tags.back();
    }
}

TEST_F(FinderTags, TheLabelColourKeepsEveryOtherBit)
{
    // Only the three colour bits may change. Clearing them turns 0xFF into 0xF1; colour 2 then
    // adds 0x04 and gives 0xF5, and colour 0 leaves 0xF1.
    setAttribute(item, warpExtendedAttributeNames::finderInfo, finderInfoWithColourByte(0xFF, 0xA5));
    writeFinderLabelColor(2, item, false);
    EXPECT_EQ(attribute(item, warpExtendedAttributeNames::finderInfo), finderInfoWithColourByte(0xF5, 0xA5));
    writeFinderLabelColor(0, item, false);
    EXPECT_EQ(attribute(item, warpExtendedAttributeNames::finderInfo), finderInfoWithColourByte(0xF1, 0xA5));

    // A value of another size is not Finder information: it is replaced by a fresh one.
    setAttribute(item, warpExtendedAttributeNames::finderInfo, Bytes(10, 0xFF));
    writeFinderLabelColor(3, item, false);
    EXPECT_EQ(attribute(item, warpExtendedAttributeNames::finderInfo), finderInfoWithColourByte(3 << 1));
}

TEST_F(FinderTags, LinksAreFollowedOnlyWhenAsked)
{
    const auto link = folder.path() / "link";
    fs::create_symlink(item, link);
    // The link itself cannot carry user attributes here; nothing reaches its target either.
    writeFinderUserTags({"Tessellarium Remote\n4"}, link, false);
    EXPECT_FALSE(tagsOf(item));
    writeFinderUserTags({"Tessellarium Remote\n4"}, link, true);
    EXPECT_EQ(tagsOf(item), "Tessellarium Remote");
    EXPECT_EQ(attribute(item, warpExtendedAttributeNames::finderInfo), finderInfoWithColourByte(4 << 1));
    // A missing item is no failure.
    EXPECT_NO_THROW(writeFinderUserTags({"Tessellarium\n1"}, folder.path() / "missing", false));
}

// A restored item loses the cues the Zira put on it and keeps everything of the person's: their own
// tags in their order (a name that only resembles a Zira tag included) and the other Finder flags.
TEST_F(FinderTags, RestoredItemsLoseOnlyTheZirasOwnCues)
{
    // In the "before" fields nullopt leaves the attribute unset; in the "after" fields it requires
    // the attribute to be gone, not merely empty.
    struct Case {
        const char* name;
        std::optional<std::string> tagsBefore;
        std::optional<std::string> tagsAfter;
        std::optional<Bytes> infoBefore;
        std::optional<Bytes> infoAfter;
    };
    // Tags are matched by their whole name and letter case, with a colour line ignored. Clearing
    // the colour turns 0x05 into 0x01 and keeps the value because other bits remain; in the first
    // case nothing but zeros is left, so the attribute goes. Values of 16 or 34 bytes stay as they
    // are, whereas writeFinderLabelColor replaces a value of the wrong size.
    const std::vector<Case> cases = {
        {"a Zira tag among the person's", "Tessellarium Remote,Work", "Work",
         finderInfoWithColourByte(6 << 1), std::nullopt},
        {"only a Zira tag", "Tessellarium Cached", std::nullopt, std::nullopt, std::nullopt},
        {"a tag with its colour line", "Home,Tessellarium\n6,Tessellarium Issue", "Home", std::nullopt,
         std::nullopt},
        {"names that only resemble one", "Tessellarium Archive,tessellarium",
         "Tessellarium Archive,tessellarium", finderInfoWithColourByte(0x01 | (2 << 1), 3),
         finderInfoWithColourByte(0x01, 3)},
        {"Finder information of another size", "Work", "Work", Bytes(16, 0x0E), Bytes(16, 0x0E)},
        {"nothing of the Zira's", std::nullopt, std::nullopt, Bytes(34, 0x0E), Bytes(34, 0x0E)},
    };
    for (const auto& c : cases) {
        // The cases share one item, so both attributes are removed first. The results are ignored
        // because there may be nothing to remove.
        SCOPED_TRACE(c.name);
        ::lremovexattr(item.c_str(), warpExtendedAttributeNames::userTags);
        ::lremovexattr(item.c_str(), warpExtendedAttributeNames::finderInfo);
        if (c.tagsBefore)
            setAttribute(item, warpExtendedAttributeNames::userTags,
                         Bytes(c.tagsBefore->begin(), c.tagsBefore->end()));
        if (c.infoBefore)
            setAttribute(item, warpExtendedAttributeNames::finderInfo, *c.infoBefore);

        // The two steps are independent: the colour is cleared even when no Zira tag was found, as
        // the case with the resembling names shows.
        stripWarpUserTags(item);
        clearFinderInfoColorLabel(item);

        EXPECT_EQ(tagsOf(item), c.tagsAfter);
        EXPECT_EQ(attribute(item, warpExtendedAttributeNames::finderInfo), c.infoAfter);
    }
}

} // namespace
} // namespace tess
