#include "core/ReusableByteBuffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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

// A room taken after a body of `size` bytes was given back, and whether it is that body's buffer: a
// kept buffer hands on the bytes it came back with, a new one is cleared.
bool roomKeepsTheBodyGivenBack(std::size_t size)
{
    std::string body = ReusableByteBuffers::takeRoom(size);
    std::fill(body.begin(), body.end(), 'x');
    ReusableByteBuffers::give(std::move(body));
    std::string room = ReusableByteBuffers::takeRoom(size);
    const bool kept = room.size() == size && room.front() == 'x' && room.back() == 'x';
    ReusableByteBuffers::give(std::move(room));
    return kept;
}

// A small body's buffer given back serves the same thread's next small body that fits, with the bytes it
// came back with (only room beyond them is cleared); a larger one gets a new buffer, which the thread
// keeps in its place; another thread never gets it, and release() drops it.
TEST(ReusableByteBuffers, ASmallBodysBufferServesItsThreadsNextSmallBodyThatFits)
{
    ReusableByteBuffers::release();
    std::string body = ReusableByteBuffers::takeRoom(4 * kKiB);
    std::fill(body.begin(), body.end(), 'x');
    const char* storage = body.data();
    ReusableByteBuffers::give(std::move(body));

    std::string shorter = ReusableByteBuffers::takeRoom(3 * kKiB);
    EXPECT_EQ(shorter.data(), storage);
    ASSERT_EQ(shorter.size(), 3 * kKiB);
    EXPECT_EQ(shorter.find_first_not_of('x'), std::string::npos);
    ReusableByteBuffers::give(std::move(shorter));

    // No room of none: an empty body holds no kept room.
    EXPECT_NE(ReusableByteBuffers::takeRoom(0).data(), storage);

    std::string larger = ReusableByteBuffers::takeRoom(8 * kKiB);
    EXPECT_NE(larger.data(), storage);
    ASSERT_EQ(larger.size(), 8 * kKiB);
    EXPECT_EQ(larger.find_first_not_of('\0'), std::string::npos);
    const char* largerStorage = larger.data();
    ReusableByteBuffers::give(std::move(larger));
    // A smaller one given back leaves the larger one in its place.
    ReusableByteBuffers::give(std::string(1 * kKiB, 'y'));
    std::string small = ReusableByteBuffers::takeRoom(1 * kKiB);
    EXPECT_EQ(small.data(), largerStorage);
    std::fill(small.begin(), small.end(), 'z');
    ReusableByteBuffers::give(std::move(small));

    const char* elsewhere = nullptr;
    std::thread([&] {
        std::string other = ReusableByteBuffers::takeRoom(2 * kKiB);
        elsewhere = other.data();
        EXPECT_EQ(other.find_first_not_of('\0'), std::string::npos);
    }).join();
    EXPECT_NE(elsewhere, largerStorage);

    // Dropped, its bytes are not handed on: the room is new and cleared.
    ReusableByteBuffers::release();
    const std::string afterRelease = ReusableByteBuffers::takeRoom(1 * kKiB);
    EXPECT_EQ(afterRelease.find_first_not_of('\0'), std::string::npos);
}

// Bodies above the usual largest kept size come back for the next one only while some work holds them,
// never by more than the cap on their bytes, and go when the last holder ends; within the usual sizes
// nothing changes.
TEST(ReusableByteBuffers, LargeBuffersAreKeptOnlyWhileHeldAndWithinTheirCap)
{
    constexpr std::size_t kMiB = 1024 * kKiB;
    ReusableByteBuffers::release();
    // Not held: a large body's buffer is not kept, a usual one is.
    EXPECT_FALSE(roomKeepsTheBodyGivenBack(40 * kMiB));
    EXPECT_TRUE(roomKeepsTheBodyGivenBack(2 * kMiB));
    ReusableByteBuffers::release();
    {
        const ReusableByteBuffers::LargeBuffersHeld held;
        for (const std::size_t size : {5 * kMiB, 40 * kMiB, ReusableByteBuffers::kLargestKeptWhileHeld})
            EXPECT_TRUE(roomKeepsTheBodyGivenBack(size)) << size;
        // Beyond the largest kept while held: never kept.
        EXPECT_FALSE(roomKeepsTheBodyGivenBack(ReusableByteBuffers::kLargestKeptWhileHeld + 4096));
        // A kept large buffer does not serve a body of less than half its room.
        ReusableByteBuffers::release();
        std::string big = ReusableByteBuffers::takeRoom(64 * kMiB);
        const char* bigStorage = big.data();
        ReusableByteBuffers::give(std::move(big));
        std::string small = ReusableByteBuffers::takeRoom(20 * kMiB);
        EXPECT_NE(small.data(), bigStorage);
        std::string fits = ReusableByteBuffers::takeRoom(40 * kMiB);
        EXPECT_EQ(fits.data(), bigStorage);

        // The cap: of three of the largest given back, two are kept, and a third taker gets a new one.
        ReusableByteBuffers::release();
        constexpr std::size_t largest = ReusableByteBuffers::kLargestKeptWhileHeld;
        static_assert(ReusableByteBuffers::kMostLargeBytesKept / largest == 2);
        std::vector<std::string> bodies;
        for (int i = 0; i < 3; ++i) {
            bodies.push_back(ReusableByteBuffers::takeRoom(largest));
            std::fill(bodies.back().begin(), bodies.back().end(), static_cast<char>('a' + i));
        }
        for (auto& body : bodies)
            ReusableByteBuffers::give(std::move(body));
        int reused = 0;
        std::vector<std::string> again;
        for (int i = 0; i < 3; ++i) {
            again.push_back(ReusableByteBuffers::takeRoom(largest));
            reused += again.back().front() != '\0' ? 1 : 0;
        }
        EXPECT_EQ(reused, 2);
        for (auto& body : again)
            ReusableByteBuffers::give(std::move(body));
        // A second holder inside the first: its end leaves the first one's keeping as it was.
        ReusableByteBuffers::release();
        {
            const ReusableByteBuffers::LargeBuffersHeld nested;
        }
        EXPECT_TRUE(roomKeepsTheBodyGivenBack(largest));
    }
    // The holder's end dropped the kept large buffers.
    std::string after = ReusableByteBuffers::takeRoom(ReusableByteBuffers::kLargestKeptWhileHeld);
    EXPECT_EQ(after.front(), '\0');
    EXPECT_EQ(after.back(), '\0');
}

} // namespace
} // namespace tess
