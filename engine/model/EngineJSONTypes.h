#pragma once

// The engine's JSON value types and its decoding error, apart from the functions that read and write
// them, so that the readers below those functions can share them.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tess::engine {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Date = std::chrono::system_clock::time_point;

// A persisted record that cannot be decoded: the coding path names the offending key, the description
// is one whole sentence.
class EngineDecodingError : public std::exception {
public:
    EngineDecodingError(std::string codingPath, std::string description)
        : codingPath_(std::move(codingPath)), description_(std::move(description))
    {
    }
    const std::string& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string codingPath_;
    std::string description_;
};

// A document parsed with the elements of one top-level list handed out as they were read.
struct EngineJSONWithStreamedList {
    // The document with that list left empty (when the key holds a list).
    Json document;
    // The first failure of the element reader; later elements are then only skipped.
    std::exception_ptr firstElementFailure;
};

// A document parsed with the elements of several top-level lists handed out as they were read.
struct EngineJSONWithStreamedLists {
    // The document with those lists left empty.
    Json document;
    // Per list key, the first failure of its element reader.
    std::map<std::string, std::exception_ptr, std::less<>> firstElementFailures;
};

} // namespace tess::engine
