/*
 * Checks that a payload reference is identified by namespace and key together, that namespaces
 * convert to and from their stored text, and that selections also compare by completeness.
 */
#include "core/TessellariumPayloadReference.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

TEST(PayloadReference, KeepsTheSameKeyOfTwoNamespacesApartInOneSet)
{
    TessellariumPayloadReferenceSet set;
    set.insert({TessellariumPayloadNamespace::backup, "payload_1"});
    set.insert({TessellariumPayloadNamespace::warp, "payload_1"});
    set.insert({TessellariumPayloadNamespace::warp, "payload_1"});
    // Three inserts leave two entries, since the repeated warp reference is merged while the
    // backup one stays apart.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(TessellariumPayloadReferenceHash()({TessellariumPayloadNamespace::backup, "payload_1"}),
              TessellariumPayloadReferenceHash()({TessellariumPayloadNamespace::warp, "payload_1"}));
}

TEST(PayloadReference, CodesNamespacesAsTheirStoredValuesOnly)
{
    EXPECT_EQ(rawValue(TessellariumPayloadNamespace::backup), "backup");
    EXPECT_EQ(rawValue(TessellariumPayloadNamespace::warp), "warp");
    EXPECT_EQ(tessellariumPayloadNamespace("warp"), TessellariumPayloadNamespace::warp);
    // Matching is exact: another letter case or empty text gives no namespace, not a default one.
    EXPECT_FALSE(tessellariumPayloadNamespace("Warp"));
    EXPECT_FALSE(tessellariumPayloadNamespace(""));
}

TEST(PayloadReference, TellsSelectionsApartByCompleteness)
{
    TessellariumProtectedObjectReferenceSelection selection;
    selection.references.insert({TessellariumPayloadNamespace::warp, "k"});
    auto incomplete = selection;
    incomplete.isComplete = false;
    EXPECT_NE(selection, incomplete);
}

} // namespace
} // namespace tess
