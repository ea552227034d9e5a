/*
 * Pins down shared constants and small predicates: the list of document extensions, the check of a
 * file name against it, the coin's unit factor and the switch read from the environment. The tests
 * call free functions and share no state, apart from one environment variable held by a scoped
 * object.
 */
#include "core/TessellariumSharedConstants.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace tess;

TEST(SharedConstants, DocumentExtensionsAreTheTwentyTwoLowerCaseNames)
{
    EXPECT_EQ(documentFileExtensions().size(), 22u);
    for (const auto& extension : documentFileExtensions())
        for (char c : extension)
            EXPECT_FALSE(c >= 'A' && c <= 'Z') << extension;
}

TEST(SharedConstants, DocumentsAreRecognisedByTheirLastExtension)
{
    struct Case {
        const char* name;
        bool document;
    };
    // Only the part after the last dot counts, in either case: "report.pdf.gz" is judged by "gz"
    // and refused, "a.b.json" by "json" and accepted. A name whose only dot comes first, such as
    // ".pdf", has no extension.
    const Case cases[] = {
        {"Report.PDF", true},     {"notes.md", true},    {"Budget.Numbers", true}, {"data.tar.gz", false},
        {"report.pdf.gz", false}, {"Makefile", false},   {".pdf", false},          {"archive.", false},
        {"config.yml", true},     {"photo.jpeg", false}, {"a.b.json", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isDocumentFileName(c.name), c.document) << c.name;
}

TEST(SharedConstants, HastingsPerCoinIsTenToTheTwentyFourth)
{
    // Text and exponent are tied together here, so changing one alone fails.
    EXPECT_EQ(kHastingsPerCoinText, "1" + std::string(kHastingsPerCoinDecimalExponent, '0'));
    EXPECT_EQ(hastingsPerCoin().toString(), kHastingsPerCoinText);
    EXPECT_EQ(hastingsPerCoin().scale(), 0);
}

TEST(SharedConstants, TestHooksNeedExactlyTheValueOne)
{
    struct Case {
        const char* value;
        bool enabled;
    };
    const Case cases[] = {
        {"1", true},   {nullptr, false}, {"", false},   {"true", false},
        {"01", false}, {" 1", false},    {"1 ", false},
    };
    for (const auto& c : cases) {
        // A null value means that the variable is unset, a case apart from the empty string. The
        // object lives for one pass of the loop.
        test::ScopedEnvironmentVariable variable("TESSELLARIUM_ENABLE_MCP", c.value);
        EXPECT_EQ(isMCPEnabledByEnvironment(), c.enabled) << (c.value ? c.value : "(unset)");
    }
}
