#include "core/TessellariumPayloadReference.h"

#include "platform/base/JSONInstances.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using Json = nlohmann::json;

TEST(PayloadReference, KeepsTheSameKeyOfTwoNamespacesApartInOneSet)
{
    TessellariumPayloadReferenceSet set;
    set.insert({TessellariumPayloadNamespace::backup, "payload_1"});
    set.insert({TessellariumPayloadNamespace::warp, "payload_1"});
    set.insert({TessellariumPayloadNamespace::warp, "payload_1"});
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(TessellariumPayloadReferenceHash()({TessellariumPayloadNamespace::backup, "payload_1"}),
              TessellariumPayloadReferenceHash()({TessellariumPayloadNamespace::warp, "payload_1"}));
}

TEST(PayloadReference, CodesNamespacesAsTheirStoredValuesOnly)
{
    EXPECT_EQ(rawValue(TessellariumPayloadNamespace::backup), "backup");
    EXPECT_EQ(rawValue(TessellariumPayloadNamespace::warp), "warp");
    EXPECT_EQ(tessellariumPayloadNamespace("warp"), TessellariumPayloadNamespace::warp);
    EXPECT_FALSE(tessellariumPayloadNamespace("Warp"));
    EXPECT_FALSE(tessellariumPayloadNamespace(""));
}

TEST(PayloadReference, DecodesItsJSONObjectWithBothKeysRequired)
{
    const TessellariumPayloadReference reference{TessellariumPayloadNamespace::warp, "devices/d/p"};
    const auto json = encodePayloadReferenceJSON(reference);
    EXPECT_EQ(json, (Json{{"namespace", "warp"}, {"key", "devices/d/p"}}));
    EXPECT_EQ(decodePayloadReferenceJSON(json), reference);

    auto extra = json;
    extra["other"] = 1;
    EXPECT_EQ(decodePayloadReferenceJSON(extra), reference);
    const Json refused[] = {Json{{"key", "k"}}, Json{{"namespace", "warp"}},
                            Json{{"namespace", "Backup"}, {"key", "k"}},
                            Json{{"namespace", "warp"}, {"key", 1}}, Json::array()};
    for (const auto& value : refused)
        EXPECT_FALSE(decodePayloadReferenceJSON(value)) << value.dump();
}

TEST(PayloadReference, TellsSelectionsApartByCompleteness)
{
    TessellariumProtectedObjectReferenceSelection selection;
    selection.references.insert({TessellariumPayloadNamespace::warp, "k"});
    auto incomplete = selection;
    incomplete.isComplete = false;
    EXPECT_NE(selection, incomplete);
    EXPECT_TRUE(TessellariumProtectedObjectReferenceSelection::empty().references.empty());
    EXPECT_TRUE(TessellariumProtectedObjectReferenceSelection::empty().isComplete);
}

} // namespace
} // namespace tess
