#pragma once

// What a durable wait hands on of the records it reads: each object it finds stored on the network,
// with the record's canonical text, for a later step of the same run that would otherwise read the
// same record again. The one who keeps them also hears of every change the wait makes that may leave
// a kept record stale.

#include <cstdint>
#include <string>
#include <vector>

namespace tess {

struct RenterdObjectRecordSummary;

class RenterdBackedObjectRecords {
public:
    virtual ~RenterdBackedObjectRecords() = default;

    // Main thread. `record` is the summary of the daemon's record of `key` in `bucket`, found on the
    // network, and `canonicalText` the canonical text of the body it was read from.
    virtual void keep(const std::string& bucket, const std::string& key,
                      const RenterdObjectRecordSummary& record, std::vector<std::uint8_t> canonicalText) = 0;
    // What was kept of `key` (in any bucket) no longer stands: the object was written, renamed or
    // removed.
    virtual void forget(const std::string& key) = 0;
    // Nothing kept stands any more: the objects may have changed in ways no single key says.
    virtual void forgetAll() = 0;
};

} // namespace tess
