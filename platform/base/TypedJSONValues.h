#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

// The checks every strict decoder of this program makes of one JSON value before it takes it as a
// given type. Each decoder names its own failure: `mismatch(path, expected)` must throw (the decoder's
// error type and sentence), where `expected` says what the value should have been ("a Boolean",
// "a signed 64-bit integer", ...). Integers are exact: a value that does not fit is a mismatch, never
// clamped or wrapped.
namespace tess::typed_json {

template <class Mismatch>
bool boolean(const nlohmann::json& value, const std::string& path, Mismatch&& mismatch)
{
    if (!value.is_boolean())
        std::forward<Mismatch>(mismatch)(path, "a Boolean");
    return value.get<bool>();
}

template <class Mismatch>
std::int64_t int64(const nlohmann::json& value, const std::string& path, Mismatch&& mismatch)
{
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            std::forward<Mismatch>(mismatch)(path, "a signed 64-bit integer");
        return static_cast<std::int64_t>(n);
    }
    if (!value.is_number_integer())
        std::forward<Mismatch>(mismatch)(path, "a signed 64-bit integer");
    return value.get<std::int64_t>();
}

template <class Mismatch>
std::uint64_t uint64(const nlohmann::json& value, const std::string& path, Mismatch&& mismatch)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0)
        std::forward<Mismatch>(mismatch)(path, "an unsigned 64-bit integer");
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

template <class Mismatch>
std::uint32_t uint32(const nlohmann::json& value, const std::string& path, Mismatch&& mismatch)
{
    const auto n = uint64(value, path, mismatch);
    if (n > std::numeric_limits<std::uint32_t>::max())
        std::forward<Mismatch>(mismatch)(path, "an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(n);
}

template <class Mismatch>
std::uint16_t uint16(const nlohmann::json& value, const std::string& path, Mismatch&& mismatch)
{
    const auto n = uint64(value, path, mismatch);
    if (n > std::numeric_limits<std::uint16_t>::max())
        std::forward<Mismatch>(mismatch)(path, "an unsigned 16-bit integer");
    return static_cast<std::uint16_t>(n);
}

template <class Mismatch>
double number(const nlohmann::json& value, const std::string& path, Mismatch&& mismatch)
{
    if (!value.is_number())
        std::forward<Mismatch>(mismatch)(path, "a number");
    return value.get<double>();
}

// The path of a member or an element below `path`, as the decoders' messages name it.
inline std::string memberPath(const std::string& path, std::string_view key)
{
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

inline std::string elementPath(const std::string& path, std::size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

} // namespace tess::typed_json
