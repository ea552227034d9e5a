/*
 * Turns the availability condition of a live state into one status sentence, in fixed English or
 * for a selected language. Both public functions draw on one table that pairs each localization
 * key with its English text, so a wording change there reaches both. They part only for test
 * storage, where the localized one returns the state's own description.
 */
#include "common-documents/TessellariumCommonDocumentsAvailability.h"

#include "core/TessellariumConsumerMainCopy.h"

namespace tess {

namespace {

// Both pointers refer to string literals, which live as long as the program, so copies may be
// returned freely.
struct AvailabilitySentence {
    const char* key;
    const char* english;
};

AvailabilitySentence sentenceOf(TessellariumCommonDocumentsAvailabilityCondition condition)
{
    using C = TessellariumCommonDocumentsAvailabilityCondition;
    switch (condition) {
    case C::checking:
        return {"consumer.common-documents.checking-icloud-storage.detail", "Checking iCloud storage."};
    case C::appICloudStorage:
        return {"consumer.common-documents.using-hidden-icloud.detail",
                "Using hidden Tessellarium iCloud storage."};
    case C::iCloudDriveStorage:
        return {"consumer.common-documents.using-hidden-storage.detail",
                "Using hidden Tessellarium storage in iCloud Drive."};
    case C::unavailable:
        return {"consumer.common-documents.app-icloud-unavailable.detail",
                "iCloud Drive is not available for Tessellarium."};
    case C::needsICloudDrive:
        return {"consumer.common-documents.common-documents-needs-icloud.detail",
                "Common Documents needs iCloud Drive."};
    // Has no sentence of its own: it leaves the switch for the needs-attention sentence below, as
    // would a value outside the enumerators.
    case C::testStorage:
        break;
    }
    return {"consumer.tray.common-documents-needs-attention.detail",
            "Common Documents needs attention. Review Restore or try Scan now."};
}

} // namespace

std::string availabilityStatusText(const TessellariumCommonDocumentsBackupLiveState& state)
{
    return sentenceOf(state.availabilityCondition).english;
}

std::string localizedAvailabilityStatusText(const TessellariumCommonDocumentsBackupLiveState& state,
                                            TessellariumLanguage selection, const Bundle& bundle)
{
    // Must come before the table lookup, which would give the needs-attention sentence instead;
    // the description is returned untranslated.
    if (state.availabilityCondition == TessellariumCommonDocumentsAvailabilityCondition::testStorage)
        return state.storageStatusDescription;
    const auto sentence = sentenceOf(state.availabilityCondition);
    return localizedString(sentence.key, sentence.english, selection, bundle);
}

} // namespace tess
