#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess::bbolt {

class BoltBucket;
class BoltDB;

class BoltCompactionError : public std::exception {
public:
    enum class Kind { invalidFillPercent, destinationBucketPathMissing, destinationBucketMissing };

    explicit BoltCompactionError(Kind kind, double fillPercent = 0);
    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

// Called for every bucket (without a value) and every key (with its value), depth first, each bucket
// before its contents. `path` names the buckets that hold `key`, outermost first.
using BoltWalkVisit = std::function<void(const std::vector<std::string>& path, std::string_view key,
                                         std::optional<std::string_view> value, std::uint64_t sequence)>;

// Visits (path, key, value, sequence), then, when `value` is absent, everything inside `bucket`.
void walkBoltBucket(BoltBucket& bucket, const std::vector<std::string>& path, std::string_view key,
                    std::optional<std::string_view> value, std::uint64_t sequence,
                    const BoltWalkVisit& visit);

// Copies every bucket, key and bucket sequence of `source` into `destination`, packing pages to
// `fillPercent` and committing whenever the next entry would take a transaction's key and value bytes
// above `transactionByteLimit` (no limit when it is 0 or less).
void copyBoltDBWithFillPercent(BoltDB& destination, BoltDB& source, std::int64_t transactionByteLimit,
                               double fillPercent);

} // namespace tess::bbolt
