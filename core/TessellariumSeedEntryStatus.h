#pragma once

namespace tess {

// The state of the recovery seed entry, as the seed panel derives it from the words typed. The word
// count matters only for `partial` and `unsupported`.
struct TessellariumSeedEntryStatus {
    // `protected_` because `protected` is a C++ keyword.
    enum class Kind { hidden, partial, unsupported, protected_, validStandard, invalidStandard };

    Kind kind = Kind::hidden;
    int wordCount = 0;

    static TessellariumSeedEntryStatus hidden() { return {Kind::hidden, 0}; }
    static TessellariumSeedEntryStatus partial(int words) { return {Kind::partial, words}; }
    static TessellariumSeedEntryStatus unsupported(int words) { return {Kind::unsupported, words}; }
    static TessellariumSeedEntryStatus protectedSeed() { return {Kind::protected_, 0}; }
    static TessellariumSeedEntryStatus validStandard() { return {Kind::validStandard, 0}; }
    static TessellariumSeedEntryStatus invalidStandard() { return {Kind::invalidStandard, 0}; }

    bool operator==(const TessellariumSeedEntryStatus&) const = default;
};

} // namespace tess
