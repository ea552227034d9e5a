#include "core/ReusableByteBuffers.h"

#include <gtest/gtest.h>

#include <string>

namespace tess {
namespace {

constexpr std::size_t kKiB = 1024;

std::string filled(std::size_t capacity)
{
    std::string buffer = ReusableByteBuffers::take(capacity);
    buffer.assign(capacity, 'x');
    return buffer;
}

// A buffer given back serves a later take of no more than it holds, empty, and the smallest one that fits
// is chosen, so that a large one stays for a large body; a body far smaller than any kept buffer gets a
// new one rather than holding a kept one's room.
TEST(ReusableByteBuffers, AGivenBufferServesTheNextTakeThatFitsSmallestFirst)
{
    ReusableByteBuffers::release();
    std::string large = filled(1024 * kKiB);
    std::string small = filled(256 * kKiB);
    const char* largeStorage = large.data();
    const char* smallStorage = small.data();
    ReusableByteBuffers::give(std::move(large));
    ReusableByteBuffers::give(std::move(small));

    const std::string forTiny = ReusableByteBuffers::take(100 * kKiB);
    EXPECT_NE(forTiny.data(), smallStorage);
    EXPECT_NE(forTiny.data(), largeStorage);
    EXPECT_LT(forTiny.capacity(), 256 * kKiB);
    const std::string forSmall = ReusableByteBuffers::take(200 * kKiB);
    const std::string forLarge = ReusableByteBuffers::take(900 * kKiB);
    EXPECT_EQ(forSmall.data(), smallStorage);
    EXPECT_EQ(forLarge.data(), largeStorage);
    EXPECT_TRUE(forSmall.empty());
    EXPECT_TRUE(forLarge.empty());
    EXPECT_GE(forLarge.capacity(), 900 * kKiB);

    // Larger than any kept buffer: a new one of the room asked for.
    const std::string larger = ReusableByteBuffers::take(2048 * kKiB);
    EXPECT_GE(larger.capacity(), 2048 * kKiB);
    EXPECT_NE(larger.data(), largeStorage);
}

// A room is the chosen buffer already as long as asked, its earlier bytes left for the caller to
// overwrite (only room beyond the size it last had is new); a plain take of the same buffer is empty.
TEST(ReusableByteBuffers, ARoomIsAsLongAsAskedAndKeepsTheBytesItIsGivenBackWith)
{
    ReusableByteBuffers::release();
    std::string body = filled(1024 * kKiB);
    const char* storage = body.data();
    ReusableByteBuffers::give(std::move(body));

    std::string room = ReusableByteBuffers::takeRoom(900 * kKiB);
    EXPECT_EQ(room.data(), storage);
    ASSERT_EQ(room.size(), 900 * kKiB);
    EXPECT_EQ(room.find_first_not_of('x'), std::string::npos);
    ReusableByteBuffers::give(std::move(room));

    std::string longer = ReusableByteBuffers::takeRoom(1000 * kKiB);
    EXPECT_EQ(longer.data(), storage);
    ASSERT_EQ(longer.size(), 1000 * kKiB);
    EXPECT_EQ(longer.substr(0, 900 * kKiB).find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(longer.substr(900 * kKiB).find_first_not_of('\0'), std::string::npos);
    ReusableByteBuffers::give(std::move(longer));

    const std::string plain = ReusableByteBuffers::take(900 * kKiB);
    EXPECT_EQ(plain.data(), storage);
    EXPECT_TRUE(plain.empty());

    // Nothing kept fits: a new room of the size asked for.
    const std::string fresh = ReusableByteBuffers::takeRoom(2048 * kKiB);
    EXPECT_NE(fresh.data(), storage);
    EXPECT_EQ(fresh.size(), 2048 * kKiB);
}

} // namespace
} // namespace tess
