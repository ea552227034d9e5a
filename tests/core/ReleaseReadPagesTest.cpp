#include "core/TessellariumRuntimeCoordinationSnapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <unistd.h>

namespace tess {
namespace {

// Only the whole pages inside the span go back (and read as zeros); a page the span covers only
// partly, and every byte outside it, keeps what it held.
TEST(ReleaseReadPages, OnlyWholePagesInsideTheSpanAreGivenBack)
{
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = 8 * page;
    const std::unique_ptr<std::uint8_t, decltype(&std::free)> memory(
        static_cast<std::uint8_t*>(std::aligned_alloc(page, size)), &std::free);
    ASSERT_TRUE(memory);
    const std::span<std::uint8_t> buffer(memory.get(), size);
    const struct {
        std::size_t from;
        std::size_t length;
        std::size_t zeroFrom;
        std::size_t zeroTo;
    } cases[] = {
        {0, 3 * page, 0, 3 * page},                         // page-aligned both ends
        {page / 2, 3 * page, page, 3 * page},               // both ends inside a page
        {page + 1, page - 2, 0, 0},                          // inside one page: nothing
        {2 * page - 1, 2 * page + 2, 2 * page, 4 * page},    // one byte short of each boundary
        {0, size, 0, size},                                  // the whole buffer
        {3 * page, 0, 0, 0},                                 // empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << "+" << c.length);
        for (std::size_t i = 0; i < size; ++i)
            buffer[i] = static_cast<std::uint8_t>(i % 251 + 1);
        releaseReadPages(buffer.subspan(c.from, c.length));
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < size; ++i) {
            const bool zeroed = i >= c.zeroFrom && i < c.zeroTo;
            const auto expected = zeroed ? 0 : static_cast<std::uint8_t>(i % 251 + 1);
            wrong += buffer[i] != expected;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

} // namespace
} // namespace tess
