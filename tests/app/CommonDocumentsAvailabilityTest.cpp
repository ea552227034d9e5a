// The sentence on where Common Documents keeps its snapshots comes from the availability condition alone,
// in English for the tray and in the chosen language for the control window.
#include "common-documents/TessellariumCommonDocumentsAvailability.h"

#include "core/TessellariumConsumerMainCopy.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tess;

namespace {

using Condition = TessellariumCommonDocumentsAvailabilityCondition;

// A live state that holds everything besides its condition, which the sentence must not read.
TessellariumCommonDocumentsBackupLiveState busyState(Condition condition)
{
    TessellariumCommonDocumentsBackupLiveState state;
    state.isSourceEnabled = true;
    state.hasLoadedSnapshotState = true;
    state.storageStatusDescription = "Uploading to the test bucket.";
    state.availabilityCondition = condition;
    return state;
}

} // namespace

TEST(CommonDocumentsAvailabilityTest, EachConditionHasOneSentenceWhateverElseTheStateHolds)
{
    ::setenv("TESSELLARIUM_RESOURCES", TESS_BUNDLE_RESOURCES_DIR, 0);
    const struct {
        Condition condition;
        std::string english;
        std::string shown;
    } cases[] = {
        {Condition::checking, "Checking iCloud storage.", "Checking cloud folder storage."},
        {Condition::appICloudStorage, "Using hidden Tessellarium iCloud storage.",
         "Using hidden Tessellarium cloud folder storage."},
        {Condition::iCloudDriveStorage, "Using hidden Tessellarium storage in iCloud Drive.",
         "Using hidden Tessellarium storage in the cloud folder."},
        {Condition::unavailable, "iCloud Drive is not available for Tessellarium.",
         "The cloud folder is not available for Tessellarium."},
        // The English table words this one at length; the tray's sentence stays short. The table names
        // this desktop's things (the cloud folder, this computer) where the built-in texts name iCloud.
        {Condition::needsICloudDrive, "Common Documents needs iCloud Drive.",
         "Common Documents needs a cloud folder. Set up a cloud folder on this computer, then try again."},
        {Condition::testStorage, "Common Documents needs attention. Review Restore or try Scan now.",
         "Uploading to the test bucket."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(availabilityStatusText(busyState(c.condition)), c.english);
        TessellariumCommonDocumentsBackupLiveState plain;
        plain.availabilityCondition = c.condition;
        EXPECT_EQ(availabilityStatusText(plain), c.english);
        EXPECT_EQ(localizedAvailabilityStatusText(busyState(c.condition), TessellariumLanguage::english),
                  c.shown);
    }
    // Test storage shows the controller's description as it is, even an empty one.
    auto empty = busyState(Condition::testStorage);
    empty.storageStatusDescription.clear();
    EXPECT_EQ(localizedAvailabilityStatusText(empty, TessellariumLanguage::japanese), "");
}

// A language whose table has the key shows its text; one whose table lacks it shows the English.
TEST(CommonDocumentsAvailabilityTest, ALanguageWithoutTheKeyShowsTheEnglishSentence)
{
    test::TemporaryDirectory folder;
    test::writeFileBytes(folder.path() / "ja.lproj" / "Localizable.strings",
                         "\"consumer.common-documents.checking-icloud-storage.detail\" = \"確認中\";\n");
    const Bundle bundle(folder.path());
    EXPECT_EQ(localizedAvailabilityStatusText(busyState(Condition::checking), TessellariumLanguage::japanese,
                                              bundle),
              "確認中");
    EXPECT_EQ(localizedAvailabilityStatusText(busyState(Condition::unavailable),
                                              TessellariumLanguage::japanese, bundle),
              "iCloud Drive is not available for Tessellarium.");
}
