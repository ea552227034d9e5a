/*
 * Reduces a seed phrase to one canonical spelling and hashes it, so that the same words give the
 * same fingerprint whatever their spacing or letter case. The current seed's fingerprint comes
 * from one of two readers, picked by the owner freeze; the overload taking the service and the
 * gate only builds those readers and passes them on. A separate helper turns a fingerprint into
 * its short display form.
 */
#include "engine/startup/BackupEngineWalletSeedFingerprint.h"

#include "core/IcuText.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdService.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <unicode/uchar.h>

namespace tess {

std::string walletSeedFingerprint(std::string_view seedPhrase)
{
    const icu::UnicodeString text = icutext::toUnicode(seedPhrase);
    icu::UnicodeString normalised;
    icu::UnicodeString word;
    // An empty word adds nothing, so leading, trailing and repeated white space vanish: "
    // Able\n\nBAKER " becomes "Able BAKER" and, after lower-casing, "able baker".
    const auto endWord = [&] {
        if (word.isEmpty())
            return;
        if (!normalised.isEmpty())
            normalised.append(static_cast<char16_t>(' '));
        normalised.append(word);
        word.remove();
    };
    // Steps by whole code points, so a surrogate pair is never split.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        if (u_isUWhiteSpace(c))
            endWord();
        else
            word.append(c);
    }
    // The last word usually has no white space after it and would be lost without this call.
    endWord();
    // A fixed locale keeps the result independent of the user's language; Turkish rules, for one,
    // lower-case "I" differently and would change the hash.
    normalised.toLower(icu::Locale("en_US_POSIX"));
    const std::string bytes = icutext::toUtf8(normalised);
    return crypto::lowerHex(crypto::sha256(std::string_view(bytes)));
}

std::string currentWalletSeedFingerprint(bool ownerFreezeIsActive, const WalletSeedPhraseReaders& readers)
{
    // Only the chosen reader is called, so the service path is not touched during a freeze.
    const std::optional<std::string> phrase =
        ownerFreezeIsActive ? readers.readUnderOwnerFreeze() : readers.readThroughService();
    if (!phrase)
        throw RenterdServiceError::withText(RenterdServiceError::Kind::seedGenerationFailed,
                                            "No persisted renterd wallet seed phrase exists yet.");
    return walletSeedFingerprint(*phrase);
}

std::string currentWalletSeedFingerprint(RenterdService& service, const TessellariumOwnerMutationFreezeGate& gate)
{
    WalletSeedPhraseReaders readers;
    readers.readUnderOwnerFreeze = [] { return readActiveWalletSeedPhrase(); };
    // The launch configuration is asked for inside the lambda, hence only when this reader really
    // runs.
    readers.readThroughService = [&service] {
        return activeWalletSeedPhrase(service.currentLaunchConfiguration());
    };
    return currentWalletSeedFingerprint(gate.isActive(), readers);
}

std::string shortFingerprintText(const std::optional<std::string>& fingerprint)
{
    // Upper-casing comes before counting because it can lengthen the text ("ß" becomes "SS").
    // "abcd1234ef" gives "ABCD-1234" and "ab12" gives "AB12-0000".
    icu::UnicodeString text = icutext::toUnicode(fingerprint.value_or("00000000"));
    text.toUpper(icu::Locale::getRoot());
    icu::UnicodeString eight;
    int32_t count = 0;
    for (int32_t i = 0; i < text.length() && count < 8; i = text.moveIndex32(i, 1), ++count)
        eight.append(text.char32At(i));
    for (; count < 8; ++count)
        eight.append(static_cast<char16_t>('0'));
    // The index after four code points, which can be more than four UTF-16 units.
    const int32_t middle = eight.moveIndex32(0, 4);
    return icutext::toUtf8(icu::UnicodeString(eight, 0, middle)) + "-" +
           icutext::toUtf8(icu::UnicodeString(eight, middle));
}

} // namespace tess
