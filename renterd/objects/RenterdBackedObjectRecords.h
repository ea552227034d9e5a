#pragma once

// What a durable wait hands on of the records it reads: each object it finds stored on the network,
// with the record's canonical text, for a later step of the same run that would otherwise read the
// same record again. The one who keeps them also hears of every change the wait makes that may leave
// a kept record stale.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

struct RenterdObjectRecordSummary;

// A record's canonical text where its read left it: bytes of a buffer that may hold the texts of the
// other records read with it, shared by whoever holds any of them. A wait over a tree's payloads made a
// buffer of its own for every text on the worker that read it, and let it go on the worker that
// compressed it: the two fought over the allocator's locks for every record.
struct RenterdRecordText {
    std::shared_ptr<const std::vector<std::uint8_t>> buffer;
    std::size_t at = 0;
    std::size_t length = 0;

    std::span<const std::uint8_t> bytes() const
    {
        return buffer ? std::span<const std::uint8_t>(buffer->data() + at, length)
                      : std::span<const std::uint8_t>();
    }
};

class RenterdBackedObjectRecords {
public:
    virtual ~RenterdBackedObjectRecords() = default;

    // Main thread. `record` is the summary of the daemon's record of `key` in `bucket`, found on the
    // network, and `canonicalText` the canonical text of the body it was read from.
    virtual void keep(const std::string& bucket, std::string_view key,
                      const RenterdObjectRecordSummary& record, RenterdRecordText canonicalText) = 0;
    // What was kept of `key` (in any bucket) no longer stands: the object was written, renamed or
    // removed.
    virtual void forget(const std::string& key) = 0;
    // Nothing kept stands any more: the objects may have changed in ways no single key says.
    virtual void forgetAll() = 0;
    // Main thread, before a look that may keep up to `records` more records whose keys take
    // `keyBytes` together: room for them can be made at once, rather than grown by doubling while a
    // tree's records come in (and held twice over each time it moves). Nothing is kept by it.
    virtual void expect(std::size_t records, std::size_t keyBytes)
    {
        (void)records;
        (void)keyBytes;
    }
    // Whether the texts handed to `keep` wait in numbers for their own work (their compression on a
    // worker): the look then waits for `catchUp` before it reads on, so that the reads, which are
    // faster while the machine is busy with other work, never heap up a tree's texts in memory.
    virtual bool fallingBehind() const { return false; }
    virtual QCoro::Task<void> catchUp() { co_return; }
};

} // namespace tess
