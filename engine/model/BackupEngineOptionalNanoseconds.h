#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace tess {

// An optional time in nanoseconds, read and assigned as std::optional<std::int64_t> is and converting
// to and from it. Its value and its flag are members of its own, so that a record holding it
// [[no_unique_address]] places its next small members in the seven bytes after the flag; the
// standard optional keeps both inside a member of its own, whose padding no later member may use.
class BackupEngineOptionalNanoseconds {
public:
    constexpr BackupEngineOptionalNanoseconds() noexcept {}
    constexpr BackupEngineOptionalNanoseconds(std::nullopt_t) noexcept {}
    constexpr BackupEngineOptionalNanoseconds(std::int64_t value) noexcept : value_(value), engaged_(true) {}
    constexpr BackupEngineOptionalNanoseconds(const std::optional<std::int64_t>& value) noexcept
        : value_(value.value_or(0)), engaged_(value.has_value())
    {
    }
    constexpr operator std::optional<std::int64_t>() const noexcept
    {
        return engaged_ ? std::optional<std::int64_t>(value_) : std::nullopt;
    }

    constexpr bool has_value() const noexcept { return engaged_; }
    constexpr explicit operator bool() const noexcept { return engaged_; }
    // As std::optional's: only on a value that is there.
    constexpr const std::int64_t& operator*() const noexcept { return value_; }
    constexpr std::int64_t& operator*() noexcept { return value_; }
    constexpr std::int64_t value() const
    {
        if (!engaged_)
            throw std::bad_optional_access();
        return value_;
    }
    constexpr std::int64_t value_or(std::int64_t fallback) const noexcept
    {
        return engaged_ ? value_ : fallback;
    }
    constexpr void reset() noexcept
    {
        value_ = 0;
        engaged_ = false;
    }
    constexpr std::int64_t& emplace(std::int64_t value) noexcept
    {
        value_ = value;
        engaged_ = true;
        return value_;
    }

    constexpr bool operator==(const BackupEngineOptionalNanoseconds& other) const noexcept
    {
        return engaged_ == other.engaged_ && (!engaged_ || value_ == other.value_);
    }
    constexpr bool operator==(std::nullopt_t) const noexcept { return !engaged_; }
    constexpr bool operator==(const std::optional<std::int64_t>& other) const noexcept
    {
        return *this == BackupEngineOptionalNanoseconds(other);
    }
    constexpr bool operator==(std::int64_t other) const noexcept { return engaged_ && value_ == other; }

private:
    std::int64_t value_ = 0;
    bool engaged_ = false;
};

} // namespace tess
