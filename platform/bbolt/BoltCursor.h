#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tess::bbolt {

class BoltBucket;
struct BoltNode;

// Walks a bucket's entries in key order (unsigned byte order). The views it returns stay valid until
// the transaction ends or the bucket is changed.
class BoltCursor {
public:
    struct Entry {
        std::string_view key;
        // Absent for a nested bucket.
        std::optional<std::string_view> value;
    };

    std::optional<Entry> first();
    std::optional<Entry> last();
    std::optional<Entry> next();
    std::optional<Entry> prev();
    // Positions at the first key at or after `key`.
    std::optional<Entry> seek(std::string_view key);

    BoltBucket& bucket() const { return *bucket_; }

private:
    friend class BoltBucket;
    explicit BoltCursor(BoltBucket& bucket) : bucket_(&bucket) {}

    struct Frame {
        const BoltNode* node = nullptr;
        const std::uint8_t* page = nullptr;
        std::size_t span = 0;
        std::size_t count = 0;
        std::size_t index = 0;
        bool leaf = true;
    };

    struct RawEntry {
        std::uint32_t flags = 0;
        std::string_view key;
        std::string_view value;
    };

    Frame rootFrame() const;
    Frame childFrame(const Frame& frame, std::size_t index) const;
    std::string_view keyAt(const Frame& frame, std::size_t index) const;
    RawEntry leafAt(const Frame& frame, std::size_t index) const;
    void push(Frame frame);
    void goFirst();
    void goLast();
    bool moveNext();
    bool movePrev();
    // Positions at the first key at or after `key` and gives the raw entry there.
    std::optional<RawEntry> seekRaw(std::string_view key);
    std::optional<RawEntry> currentRaw() const;
    std::optional<Entry> current() const;

    BoltBucket* bucket_;
    std::vector<Frame> stack_;
};

} // namespace tess::bbolt
