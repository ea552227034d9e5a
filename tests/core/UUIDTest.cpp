/*
 * Checks that random identifiers carry the version 4 marks, stay distinct across threads and a
 * fork, and survive a round trip through their text form. Distinctness is measured with a
 * std::set, where a duplicate leaves the size short. The fork comes before the test starts its own
 * threads, since a forked child keeps only the thread that called fork.
 */
#include "core/UUID.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tess {
namespace {

TEST(UUID, RandomIdentifiersAreVersionFourAndDistinct)
{
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        auto uuid = UUID::random();
        // The upper half of byte 6 is the version and the top two bits of byte 8 are the variant,
        // binary 10, so byte 8 lies between 0x80 and 0xBF.
        EXPECT_EQ(uuid.bytes[6] >> 4, 4);
        EXPECT_EQ(uuid.bytes[8] >> 6, 2);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UUID, ThreadsAndAForkedChildNeverShareAnIdentifier)
{
    // Threads draw identifiers side by side; a child forked with random bytes still in hand takes
    // its next identifier as its parent does.
    UUID::random();
    // Memory written after the fork is not shared, so the child sends its identifier back through
    // a pipe.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes no assertions. It reports through its exit status, and _exit keeps it from
    // running the parent's exit handlers or flushing stdio buffers copied by the fork.
    if (child == 0) {
        const auto uuid = UUID::random();
        const bool written = ::write(pipeEnds[1], uuid.bytes.data(), uuid.bytes.size()) ==
                             static_cast<ssize_t>(uuid.bytes.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    UUID childs;
    // The parent has closed its write end by now; with it open, this read would never see the end
    // of the pipe if the child died without writing.
    const auto read = ::read(pipeEnds[0], childs.bytes.data(), childs.bytes.size());
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(read, static_cast<ssize_t>(childs.bytes.size()));
    EXPECT_EQ(childs.bytes[6] >> 4, 4);

    constexpr int kThreads = 4;
    constexpr int kEach = 300;
    // Each thread appends to a list of its own, so no lock is needed.
    std::array<std::vector<UUID>, kThreads> drawn;
    std::vector<std::thread> threads;
    for (auto& list : drawn)
        threads.emplace_back([&list] {
            for (int i = 0; i < kEach; ++i)
                list.push_back(UUID::random());
        });
    for (auto& thread : threads)
        thread.join();
    std::set<UUID> seen{childs};
    for (const auto& list : drawn)
        seen.insert(list.begin(), list.end());
    // This is the main thread's first draw since the fork, the one that would equal the child's if
    // both had used the same leftover bytes. The total is 1 + 4 * 300 + 1 = 1202.
    seen.insert(UUID::random());
    EXPECT_EQ(seen.size(), 2u + kThreads * kEach);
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

    // In order: empty, no hyphens, braces, a last digit that is not hexadecimal, an underscore for
    // a hyphen, and one digit too few.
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
