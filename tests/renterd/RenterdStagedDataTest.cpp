// The small rules of the object operations: slab buffers, stall causes, the network-backed slab,
// staged files' sizes and digests, file ranges and header values.

#include "platform/base/AtomicFile.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdStagedData.h"
#include "tests/support/Failures.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace tess;

namespace {

// Both arguments are taken by value and moved, so callers can pass braced temporaries. The map
// goes from a host to the contract ids held there.
RenterdObjectShardMetadata shard(std::string root, std::map<std::string, std::vector<std::string>> contracts)
{
    return {std::move(root), std::move(contracts)};
}

// An absent minShards is passed on as absent, not as zero, so the two cases can be tested apart.
RenterdObjectSlabSliceMetadata slice(std::optional<std::int64_t> minShards,
                                     std::vector<RenterdObjectShardMetadata> shards)
{
    RenterdObjectSlabSliceMetadata result;
    result.slab.minShards = minShards;
    result.slab.shards = std::move(shards);
    return result;
}

// Gives each shard its own root and its own host with one contract id, so every shard counts as
// held and none repeats another. A count of zero gives an empty list.
std::vector<RenterdObjectShardMetadata> heldShards(int count)
{
    std::vector<RenterdObjectShardMetadata> shards;
    for (int i = 0; i < count; ++i)
        shards.push_back(shard("root" + std::to_string(i), {{"host" + std::to_string(i), {"fcid"}}}));
    return shards;
}

} // namespace

TEST(StagedData, SlabBuffersCountOnlyNonNegativeSizesAndFingerprintByLine)
{
    EXPECT_EQ(renterdBufferedBytes({}), 0);
    EXPECT_EQ(slabBufferFingerprint({}), "");
    // 100 + 20 = 120: the -5 is skipped, not subtracted, and the last flag set on c does not keep
    // its 20 out.
    EXPECT_EQ(renterdBufferedBytes({{false, "a", 100, 0, false}, {false, "b", -5, 0, false}, {false, "c", 20, 0, true}}),
              120);
    // The leading flag is printed last and the trailing one not at all: b has it set, yet its line
    // ends in false. Lines keep the given order, with no newline after the last.
    EXPECT_EQ(slabBufferFingerprint({{true, "a", 1, 2, false}, {false, "b", 3, 4, true}}), "a|1|2|true\nb|3|4|false");
}

TEST(StagedData, StallCausesFollowTheFirstPhraseInTableOrder)
{
    // Matching ignores case. The text with both "prices expired" and "account requires resync"
    // gives workerAccountResync although the price phrase stands first in it, so the order of the
    // table decides, not the position in the text.
    const std::vector<std::pair<std::string, std::optional<RenterdUploadStallCause>>> cases = {
        {"ERROR: Host PRICES EXPIRED", RenterdUploadStallCause::hostPrices},
        {"couldn't upload object: 3 errors", RenterdUploadStallCause::packedSlabUpload},
        {"", std::nullopt},
        {"prices expired; account requires resync", RenterdUploadStallCause::workerAccountResync},
        {"file contract revision parent has invalid merkle proof", RenterdUploadStallCause::workerAccountResync},
        {"failed to upload packed slab", RenterdUploadStallCause::packedSlabUpload},
        {"all good", std::nullopt},
    };
    for (const auto& [text, cause] : cases)
        EXPECT_EQ(uploadStallCause(text), cause) << text;
}

TEST(StagedData, KeysAreTrimmedDeduplicatedAndSorted)
{
    // Trimming has to come before the duplicates are dropped: "/b/" equals "b" only without its
    // slashes. Keys that trim to nothing, such as "///", are left out.
    EXPECT_EQ(normalizedRequiredObjectKeys({"/b/", "a", "b", "///", "", "a/"}), (std::vector<std::string>{"a", "b"}));
    // Only the outer slashes go; the one between x and y is part of the key.
    EXPECT_EQ(trimmedRenterdObjectKey("//x/y//"), "x/y");
    EXPECT_EQ(trimmedRenterdObjectKey("///"), "");
}

TEST(StagedData, RequiredKeysAreNormalizedOnceAndSharedByCopies)
{
    // The empty flag is expected separately from the normalized list, because a list can be given
    // and still normalize to nothing.
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> normalized;
        bool empty;
    };
    // A snapshot's worth of keys, given out of order and twice over, whose strings go back at once.
    std::vector<std::string> many;
    std::vector<std::string> manySorted;
    // Counting from 1000000 keeps every number at seven digits, so text order equals numeric order
    // and the list is sorted as it is built.
    for (int index = 0; index < 120000; ++index)
        manySorted.push_back("payload_" + std::to_string(1000000 + index));
    // Walking backwards and adding a slashed twin gives 240000 keys, of which 120000 must remain.
    for (auto key = manySorted.rbegin(); key != manySorted.rend(); ++key) {
        many.push_back(*key);
        many.push_back("/" + *key);
    }
    std::vector<Case> cases = {
        {{}, {}, true},
        // Named, though nothing is left to read: a wait treats it as a list that was given.
        {{"///", ""}, {}, false},
        {{"payload_b", "/payload_a/", "payload_b", "manifest_1//"},
         {"manifest_1", "payload_a", "payload_b"},
         false},
        {std::move(many), std::move(manySorted), false},
    };
    for (const auto& c : cases) {
        const RenterdRequiredObjectKeys keys(c.given);
        EXPECT_EQ(keys.empty(), c.empty);
        const auto& list = keys.normalized();
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), c.normalized);
        // The stride samples 121 entries of the long list through the index operator; the shorter
        // lists are checked at index 0 only.
        for (std::size_t index = 0; index < c.normalized.size(); index += 997)
            EXPECT_EQ(list[index], c.normalized[index]);
        // A copy handed to another look reads the same list, not a copy of it.
        const RenterdRequiredObjectKeys copy = keys;
        // Addresses are compared because equal contents would also pass if the copy had built a
        // list of its own.
        EXPECT_EQ(&copy.normalized(), &keys.normalized());
    }
    const RenterdRequiredObjectKeys braced{"b", "/a"};
    EXPECT_EQ(std::vector<std::string>(braced.normalized().begin(), braced.normalized().end()),
              (std::vector<std::string>{"a", "b"}));
}

TEST(StagedData, ANetworkBackedSlabNeedsMinShardsHeldShardsWithRoots)
{
    EXPECT_TRUE(isNetworkBackedSlab(slice(std::nullopt, heldShards(1))));
    EXPECT_TRUE(isNetworkBackedSlab(slice(0, heldShards(1))));
    EXPECT_TRUE(isNetworkBackedSlab(slice(1, heldShards(1))));
    // The minimum is inclusive: nine held shards of ten fall short, ten are enough.
    EXPECT_FALSE(isNetworkBackedSlab(slice(10, heldShards(9))));
    EXPECT_TRUE(isNetworkBackedSlab(slice(10, heldShards(10))));
    EXPECT_FALSE(isNetworkBackedSlab(slice(1, {})));
    // Three ways for a shard not to count: no host at all, a host with an empty contract list, and
    // contracts without a root.
    EXPECT_FALSE(isNetworkBackedSlab(slice(1, {shard("root", {})})));
    EXPECT_FALSE(isNetworkBackedSlab(slice(1, {shard("root", {{"h", {}}})})));
    EXPECT_FALSE(isNetworkBackedSlab(slice(1, {shard("", {{"h", {"fcid"}}})})));
    RenterdObjectSlabSliceMetadata noShards;
    EXPECT_FALSE(isNetworkBackedSlab(noShards));
    // No list and an empty list both answer false, unlike std::all_of, which is true for an empty
    // range.
    EXPECT_FALSE(allSlabsAreNetworkBacked(std::nullopt));
    EXPECT_FALSE(allSlabsAreNetworkBacked(std::vector<RenterdObjectSlabSliceMetadata>{}));
}

TEST(StagedData, ContentETagsAreComparedWithoutQuotesOrCase)
{
    const std::string hex = "0123456789ABCDEF0123456789abcdef";
    // The space and newline outside the quotes go first, then the quotes, and the letters become
    // lower case.
    EXPECT_EQ(contentETagForComparison(" \"" + hex + "\"\n"), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(isSimpleContentETag(contentETagForComparison("\"" + hex + "\"")));
    // A suffix such as "-2" marks a multipart ETag, which is not the MD5 of the content and so
    // cannot be compared with one.
    EXPECT_FALSE(isSimpleContentETag(contentETagForComparison(hex + "-2")));
    EXPECT_EQ(trimmedRenterdETag(std::nullopt), "");
    EXPECT_EQ(trimmedRenterdETag("\"\""), "");
}

TEST(StagedData, StagingItemsAndTheirDigests)
{
    test::TemporaryDirectory folder;
    const auto empty = folder.path() / "empty";
    writeFileAtomically(empty, "");
    // An empty file is a valid item: it has the digest of zero bytes and size 0.
    EXPECT_EQ(md5ContentETag(empty), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(directPublicationStagingItemSize(empty), 0);

    const auto mebibyte = folder.path() / "mebibyte";
    writeFileAtomically(mebibyte, std::string(1048576, 'a'));
    // The MD5 of 1 MiB of "a" (computed independently with md5sum).
    EXPECT_EQ(md5ContentETag(mebibyte), "7202826a7791073fe2787f0c94603278");
    EXPECT_EQ(directPublicationStagingItemSize(mebibyte), 1048576);

    // The link's target was accepted just above, so the refusal below shows that the link itself
    // is examined, not what it points to.
    const auto link = folder.path() / "link";
    std::filesystem::create_symlink(mebibyte, link);
    const char* refused = "Tessellarium could not safely move required staged data to Ziz3 Oreve: The "
                          "direct-publication staging item is not a regular file.";
    // A link, a directory and a missing path are all refused with the same text.
    const std::vector<std::filesystem::path> refusedItems = {link, folder.path(), folder.path() / "missing"};
    for (const auto& item : refusedItems)
        EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] { directPublicationStagingItemSize(item); }), refused)
            << item;
    EXPECT_TRUE(test::failureOf([&] { md5ContentETag(folder.path() / "missing"); }));
}

TEST(StagedData, PathSegmentsAndContentRangeTotals)
{
    // The slashes are encoded too, so a key containing them stays one path segment, and a space
    // becomes %20, not a plus sign.
    EXPECT_EQ(percentEncodedPathSegment("/a/b c"), "%2Fa%2Fb%20c");
    // The total is what follows the slash, or the whole value when there is none. Zero is a real
    // total, while "*" means unknown. The twenty-digit number exceeds a 64-bit integer and gives
    // no total instead of a clamped one.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"bytes 0-0/1048576", 1048576}, {"bytes 5-9/1048576", 1048576}, {"bytes 0-0/0", 0},
        {"bytes 0-0/*", std::nullopt},  {"bytes 0-0/", std::nullopt},   {"12345", 12345},
        {"", std::nullopt},             {"bytes */+7", 7},              {"bytes 0-0/99999999999999999999", std::nullopt},
    };
    for (const auto& [value, total] : cases)
        EXPECT_EQ(contentRangeTotalLength(value), total) << value;
}
