#pragma once

// How the shared Zira files are read and refused: the decoding error every reader throws, the file
// errors the shared files answer with, the two path and key tests, and a strict reader of JSON
// objects. Include only from .cpp files: it brings nlohmann's header with it.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tess {

// A shared Zira document that does not decode. The coding path names the offending key
// ("entries[2].size"); the description is one whole sentence.
class TessellariumWarpSharedDecodingError : public std::exception {
public:
    enum class Kind { dataCorrupted, keyNotFound, valueNotFound, typeMismatch };

    TessellariumWarpSharedDecodingError(Kind kind, std::string codingPath, std::string description)
        : kind_(kind), codingPath_(std::move(codingPath)), description_(std::move(description))
    {
    }
    Kind kind() const { return kind_; }
    const std::string& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Kind kind_;
    std::string codingPath_;
    std::string description_;
};

// The file error codes the shared Zira files answer with (the codes of the platform's file error
// domain, which the extensions and the main program compare by number).
enum class TessellariumWarpSharedFileErrorCode : int {
    noSuchFile = 4,
    corruptFile = 259,
    writeUnknown = 512,
    writeInvalidFileName = 514,
};

// The domain of those codes; its message for a code is a whole sentence.
const std::error_category& warpSharedFileErrorCategory();
std::error_code makeWarpSharedFileErrorCode(TessellariumWarpSharedFileErrorCode code);
// The error thrown with one of those codes (what() is the code's sentence).
std::system_error warpSharedFileError(TessellariumWarpSharedFileErrorCode code);

// Starts with "/", holds no NUL, and is its own standardized form: no ".", ".." or empty component
// and no trailing "/" ("/" itself qualifies).
bool isCanonicalAbsoluteWarpPath(std::string_view path);
// Not empty, not starting with "/", no NUL, and every piece between "/" separators non-empty and
// neither "." nor "..".
bool isSafeRelativeObjectKey(std::string_view key);
// Equal to the root or below it: the root followed by "/" (no "/" added when the root ends with one).
bool isWarpPathInsideOrEqual(std::string_view path, std::string_view root);
// Exactly 64 hexadecimal digits, either case.
bool isSHA256HexText(std::string_view text);

namespace warp_shared_coding {

using Json = nlohmann::json;
using Date = std::chrono::system_clock::time_point;

std::string joinCodingPath(const std::string& path, std::string_view key);
std::string joinCodingPath(const std::string& path, std::size_t index);

// A JSON document from bytes; anything that is not one document is corrupted data at the top.
Json parseDocument(std::string_view bytes);

// The members of one JSON object. Keys the record does not know are ignored; a null value counts as
// absent for optional keys and fails for required ones.
class ObjectReader {
public:
    ObjectReader(const Json& value, std::string path);

    bool hasKey(const std::string& key) const;
    // The value, or null when it is absent or null.
    const Json* member(const std::string& key) const;
    const Json& required(const std::string& key) const;
    std::string pathOf(std::string_view key) const { return joinCodingPath(path_, key); }
    const std::string& path() const { return path_; }

    std::string string(const std::string& key) const;
    bool boolean(const std::string& key) const;
    std::int64_t int64(const std::string& key) const;
    std::uint64_t uint64(const std::string& key) const;
    std::uint32_t uint32(const std::string& key) const;
    std::uint16_t uint16(const std::string& key) const;
    double real(const std::string& key) const;
    Date date(const std::string& key) const;
    std::vector<std::string> strings(const std::string& key) const;
    const Json& array(const std::string& key) const;

    std::optional<std::string> optionalString(const std::string& key) const;
    std::optional<std::int64_t> optionalInt64(const std::string& key) const;
    std::optional<double> optionalReal(const std::string& key) const;
    std::optional<Date> optionalDate(const std::string& key) const;

    [[noreturn]] void corrupted(std::string_view key, const std::string& sentence) const;

private:
    const Json& value_;
    std::string path_;
};

std::string readString(const Json& value, const std::string& path);
std::int64_t readInt64(const Json& value, const std::string& path);
std::uint64_t readUInt64(const Json& value, const std::string& path);
Date readDate(const Json& value, const std::string& path);

// An internet date-time in UTC with whole seconds ("2026-01-02T03:04:05Z").
std::string formatDate(Date date);
// The date as the shared files keep it: cut to whole seconds.
Date wholeSeconds(Date date);

// The file's bytes; a missing or unreadable file throws std::filesystem::filesystem_error.
std::string readFileBytes(const std::filesystem::path& file);
// Whether anything stands at the path, a link included (a dangling link is not "no file").
bool itemStandsAt(const std::filesystem::path& file);
// `name` in the shared Zira folder, standardized.
std::filesystem::path sharedFile(const std::filesystem::path& warpRoot, std::string_view name);

} // namespace warp_shared_coding

} // namespace tess
