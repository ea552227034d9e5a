/*
 * Turns each failure condition into a POSIX error number, a sentence for a person and a diagnostic
 * sentence, and each materialization phase into a progress line. A CustomerErrorCondition builds
 * its sentence once, when constructed, and what() then hands out that stored text. The failed
 * phases of progressText go through the same condition type, so a failed open or save reads the
 * same in a thrown condition and in a progress line. Nothing here keeps state between calls.
 */
#include "extensions/file-provider/TessellariumFileProviderTexts.h"

#include "core/TessellariumConsumerMainCopy.h"

#include <cerrno>

namespace tess::fileprovider {

using Kind = CustomerErrorCondition::Kind;
using Phase = TessellariumWarpSharedMaterializationPhase;

// text_ is built from *this while the object is still under construction. That works because
// customerErrorText reads just kind() and name(), whose members are declared, and so initialized,
// before text_; moving text_ ahead of them in the class would make it read members not yet built.
CustomerErrorCondition::CustomerErrorCondition(Kind kind, std::string name)
    : kind_(kind), name_(std::move(name)), text_(customerErrorText(*this))
{
}

int CustomerErrorCondition::posixError() const
{
    switch (kind_) {
    case Kind::unsupportedChange:
        return EPERM;
    case Kind::itemNotOpenableOnDemand:
        return EISDIR;
    case Kind::ziz3OreveUnavailable:
        return EHOSTUNREACH;
    case Kind::warpRestoringOrRemoving:
        return ENOENT;
    case Kind::openFailed:
    case Kind::updateFailed:
    case Kind::downloadVerificationFailed:
        break;
    }
    // EIO answers for the three kinds that break out of the switch: a failed open, a failed save
    // and a failed verification.
    return EIO;
}

std::string customerErrorText(const CustomerErrorCondition& condition)
{
    switch (condition.kind()) {
    case Kind::openFailed:
        return "Tessellarium could not open " + condition.name() + ". Try again.";
    case Kind::updateFailed:
        return "Tessellarium could not save changes to " + condition.name() +
               ". Copy your changes to another file, then try again.";
    case Kind::unsupportedChange:
        // The activity log keeps its lines in English; the English table words the file manager here.
        return localizedString("file-provider.error.unsupported-change",
                               "This change is not available for Zira items in Finder.",
                               TessellariumLanguage::english);
    case Kind::itemNotOpenableOnDemand:
        return "This Zira item cannot be opened on demand.";
    case Kind::ziz3OreveUnavailable:
        return "Ziz3 Oreve is unavailable. Try opening the file again in a moment.";
    case Kind::downloadVerificationFailed:
        return "Tessellarium could not verify the downloaded file, so it was not opened. Try again.";
    case Kind::warpRestoringOrRemoving:
        return "This Zira is being restored or removed. Copy your changes to another file, then try again "
               "after "
               "Tessellarium finishes.";
    }
    // Reached just for a value outside the enumerators; the text is then empty.
    return {};
}

std::string customerErrorDiagnosticText(const CustomerErrorCondition& condition)
{
    switch (condition.kind()) {
    case Kind::openFailed:
        return "File Provider could not open " + condition.name() + ".";
    case Kind::updateFailed:
        return "File Provider could not save changes to " + condition.name() + ".";
    case Kind::unsupportedChange:
        return "File Provider rejected an unsupported Finder change.";
    case Kind::itemNotOpenableOnDemand:
        return "File Provider item is not openable on demand.";
    case Kind::ziz3OreveUnavailable:
        return "File Provider could not reach the local Ziz3 Oreve service.";
    case Kind::downloadVerificationFailed:
        return "File Provider download failed integrity verification.";
    case Kind::warpRestoringOrRemoving:
        return "File Provider item belongs to a Zira being restored or removed.";
    }
    return {};
}

std::string progressText(const ProgressTextRecord& r)
{
    // Carries the leading space and the closing period itself, so the two preparing phases append
    // it straight to the name: 1 of 3 accounts ready gives " (1/3 ready).".
    const auto counts = " (" + std::to_string(r.readyAccountCount) + "/" +
                        std::to_string(r.requiredAccountCount) + " ready).";
    switch (r.phase) {
    case Phase::opening:
        return "Opening " + r.name + ".";
    case Phase::openComplete:
        return "Opened " + r.name + ".";
    case Phase::openFailed:
        return customerErrorText(CustomerErrorCondition(Kind::openFailed, r.name));
    case Phase::updating:
        return "Saving " + r.name + " to Tessellarium.";
    case Phase::updateComplete:
        return r.name + " is stored in Tessellarium.";
    case Phase::updateQueued:
        return "Tessellarium will upload " + r.name + ", then remove its local copy.";
    case Phase::updateFailed:
        return customerErrorText(CustomerErrorCondition(Kind::updateFailed, r.name));
    case Phase::preparingZiz3Oreve:
        return "Preparing Ziz3 Oreve to open " + r.name + counts;
    case Phase::stillPreparingZiz3Oreve:
        return "Ziz3 Oreve is still preparing to open " + r.name + counts;
    }
    return {};
}

} // namespace tess::fileprovider
