#include "core/UUID.h"

#include <gtest/gtest.h>

#include <set>

namespace tess {
namespace {

TEST(UUID, RandomIdentifiersAreVersionFourAndDistinct)
{
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        auto uuid = UUID::random();
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] >> 6, 2);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, TextFormIsCanonicalUpperCaseAndReadsEitherCase)
{
    auto uuid = UUID::fromString("0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuidString(), "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(uuid->lowercaseUUIDString(), "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9");
    EXPECT_EQ(UUID::fromString(uuid->uuidString()), uuid);
    auto random = UUID::random();
    EXPECT_EQ(UUID::fromString(random.uuidString()), random);

    const char* rejected[] = {"",
                              "0A1B2C3D4E5F40718293A4B5C6D7E8F9",
                              "{0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9}",
                              "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8FG",
                              "0A1B2C3D-4E5F-4071-8293_A4B5C6D7E8F9",
                              "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F"};
    for (const char* text : rejected)
        EXPECT_FALSE(UUID::fromString(text)) << text;
}

} // namespace
} // namespace tess
