#pragma once

#include "renterd/records/RenterdUploadSettingsRecords.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tess {

// What the uploads inside one outer durable session last confirmed of the daemon: that a bucket
// exists, and that the upload settings carry a packing shape. A scan pass sends its files one by one
// inside such a session, and reading both again before every file doubled the requests a file costs.
// A confirmation stands for a few seconds only, for the same daemon address, and only while no
// upload settings were written since; whoever writes them, or sees an upload fail, forgets it.
class RenterdConfirmedUploadState {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    // Long enough to span the files of a package, short enough that a change made outside the
    // program is seen soon.
    static constexpr std::chrono::seconds kLifetime{5};

    struct Packing {
        bool enabled = true;
        RenterdUploadRedundancySettings redundancy;
        bool operator==(const Packing&) const = default;
    };

    bool bucketIsConfirmed(const std::string& address, const std::string& bucket, TimePoint now) const;
    void confirmBucket(const std::string& address, const std::string& bucket, TimePoint now);

    bool packingIsConfirmed(const std::string& address, const Packing& packing, TimePoint now) const;
    void confirmPacking(const std::string& address, const Packing& packing, TimePoint now);

    // Upload settings were sent to the daemon: whatever was confirmed of them no longer holds.
    void noteUploadSettingsWritten();
    // Everything confirmed is read again at its next use.
    void forget();

private:
    static bool isFresh(TimePoint confirmedAt, TimePoint now);
    // Keeps only confirmations of this address; another address is another daemon.
    void useAddress(const std::string& address);

    std::string address_;
    std::map<std::string, TimePoint> buckets_;
    std::optional<Packing> packing_;
    TimePoint packingConfirmedAt_{};
};

} // namespace tess
