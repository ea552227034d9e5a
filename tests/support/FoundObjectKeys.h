#pragma once

// Whether a durable wait's set of found keys holds exactly the keys a test expects.

#include "renterd/objects/RenterdFoundObjectKeys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tess::test {

inline ::testing::AssertionResult holdsExactly(const RenterdFoundObjectKeys& found,
                                               const std::set<std::string>& expected)
{
    for (const auto& key : expected)
        if (!found.contains(key))
            return ::testing::AssertionFailure() << "does not hold " << key;
    if (found.size() != expected.size())
        return ::testing::AssertionFailure()
               << "holds " << found.size() << " keys where " << expected.size() << " were expected";
    return ::testing::AssertionSuccess();
}

} // namespace tess::test
