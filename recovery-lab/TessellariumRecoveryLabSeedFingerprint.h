#pragma once

#include <string>
#include <string_view>

namespace tess {

// The 12 lower-case hex digits the Recovery Lab shows for a seed, in its list of saved setups and for
// the active seed. It is keyed: HMAC-SHA-256 of the normalised phrase under a key derived from the
// phrase for this display alone, so what is shown on screen (or in a screenshot) is no prefix of the
// seed's plain SHA-256 or of the fingerprint the program stores in its records, and cannot be matched
// against them. Only someone who already holds the words can compute it. The same words give the same
// text on every machine, whatever their case and spacing.
std::string recoveryLabSeedFingerprint(std::string_view seedPhrase);

} // namespace tess
