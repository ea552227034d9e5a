#include "renterd/objects/RenterdFoundObjectKeys.h"
#include "renterd/objects/RenterdStagedData.h"
#include "tests/support/LiveHeapBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tess {
namespace {

std::vector<std::string> payloadKeys(int count, const std::string& prefix = "payload_")
{
    std::vector<std::string> keys;
    for (int index = 0; index < count; ++index)
        keys.push_back(prefix + std::to_string(index * 7919));
    return keys;
}

TEST(RenterdFoundObjectKeys, HoldsEachKeyOnceThroughManyGrowthsAndFindsNoOther)
{
    RenterdFoundObjectKeys found;
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(found.contains("payload_0"));
    const auto keys = payloadKeys(5000);
    for (const auto& key : keys)
        EXPECT_TRUE(found.insert(key));
    EXPECT_FALSE(found.insert(keys[17]));
    EXPECT_EQ(found.size(), keys.size());
    for (const auto& key : keys)
        EXPECT_TRUE(found.contains(key)) << key;
    // Keys that share a prefix or are a prefix of a held one, and the empty key, are not held.
    for (const std::string other :
         {"payload_", "payload_7", "payload_79190000", "", "Payload_0", "payload_0 "})
        EXPECT_FALSE(found.contains(other)) << other;
}

TEST(RenterdFoundObjectKeys, ARemovedKeyIsGoneWhileTheKeysPlacedPastItStayAndItMayComeBack)
{
    const auto keys = payloadKeys(300, "snapshots/");
    RenterdFoundObjectKeys found;
    for (const auto& key : keys)
        found.insert(key);
    for (int index = 0; index < 300; index += 3)
        found.erase(keys[static_cast<std::size_t>(index)]);
    found.erase("never held");
    EXPECT_EQ(found.size(), 200u);
    for (int index = 0; index < 300; ++index)
        EXPECT_EQ(found.contains(keys[static_cast<std::size_t>(index)]), index % 3 != 0) << index;
    // Back again, and more beside them: the removed slots are reused or rebuilt, never lost.
    EXPECT_TRUE(found.insert(keys[0]));
    for (const auto& key : payloadKeys(2000, "more/"))
        found.insert(key);
    EXPECT_EQ(found.size(), 2201u);
    EXPECT_TRUE(found.contains(keys[0]));
    EXPECT_FALSE(found.contains(keys[3]));
    EXPECT_TRUE(found.contains(keys[4]));
    found.clear();
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(found.contains(keys[4]));
    EXPECT_TRUE(found.insert(keys[4]));
}

TEST(RenterdFoundObjectKeys, RoomTakenAheadForAWaitsKeysChangesNothingHeld)
{
    RenterdFoundObjectKeys found{"payload_a", "payload_b"};
    const auto keys = payloadKeys(1000);
    found.reserveFor(RenterdObjectKeyList(keys));
    found.reserveFor(RenterdObjectKeyList({"payload_a"}));
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(found.contains("payload_a"));
    EXPECT_TRUE(found.contains("payload_b"));
    for (const auto& key : keys)
        found.insert(key);
    EXPECT_EQ(found.size(), 1002u);
    for (const auto& key : keys)
        EXPECT_TRUE(found.contains(key));
}

} // namespace
// The next wait of a publication names a few keys more than the first found (the final manifest, a
// payload not found before): its room fits what the first wait's made, so the buffer of every key
// found is not moved to a larger one, with both held for a moment, for a handful of keys.
TEST(RenterdFoundObjectKeys, AFewKeysMoreAfterAWaitsKeysFitTheRoomTakenForThem)
{
    const auto keys = payloadKeys(20000);
    RenterdFoundObjectKeys found;
    found.reserveFor(RenterdObjectKeyList(keys));
    for (const auto& key : keys)
        found.insert(key);
    const std::vector<std::string> more{"manifest_final", "payload_late_1", "payload_late_2"};
    const auto before = test::liveHeapBytes();
    found.reserveFor(RenterdObjectKeyList(more));
    for (const auto& key : more)
        found.insert(key);
    // Moved, the keys' text and places (20,000 keys of about 15 bytes, 8 bytes a place) would have
    // taken about 400 KB more.
    EXPECT_LT(test::liveHeapBytes() - before, 100000);
    EXPECT_EQ(found.size(), keys.size() + more.size());
    for (const auto& key : more)
        EXPECT_TRUE(found.contains(key));
    EXPECT_TRUE(found.contains(keys.front()));
    EXPECT_TRUE(found.contains(keys.back()));
}

} // namespace tess
