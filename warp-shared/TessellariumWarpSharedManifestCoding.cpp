#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include "core/TessellariumPathHelpers.h"
#include "platform/base/TypedJSONValues.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/InternetDate.h"

#include <limits>

namespace tess {

namespace warp_shared_file_errors {
namespace {

class Category : public std::error_category {
public:
    const char* name() const noexcept override { return "NSCocoaErrorDomain"; }
    std::string message(int code) const override
    {
        switch (static_cast<TessellariumWarpSharedFileErrorCode>(code)) {
        case TessellariumWarpSharedFileErrorCode::noSuchFile:
            return "The file does not exist.";
        case TessellariumWarpSharedFileErrorCode::corruptFile:
            return "The file could not be opened because it is not in the correct format.";
        case TessellariumWarpSharedFileErrorCode::writeUnknown:
            return "The file could not be saved.";
        case TessellariumWarpSharedFileErrorCode::writeInvalidFileName:
            return "The file could not be saved because its name is invalid.";
        }
        return "The file operation could not be completed.";
    }
};

} // namespace
} // namespace warp_shared_file_errors

const std::error_category& warpSharedFileErrorCategory()
{
    static const warp_shared_file_errors::Category category;
    return category;
}

std::error_code makeWarpSharedFileErrorCode(TessellariumWarpSharedFileErrorCode code)
{
    return {static_cast<int>(code), warpSharedFileErrorCategory()};
}

std::system_error warpSharedFileError(TessellariumWarpSharedFileErrorCode code)
{
    return std::system_error(makeWarpSharedFileErrorCode(code));
}

bool isCanonicalAbsoluteWarpPath(std::string_view path)
{
    return isCanonicalAbsolutePath(path);
}

bool isSafeRelativeObjectKey(std::string_view key)
{
    return isSafeStorageKey(key);
}

bool isWarpPathInsideOrEqual(std::string_view path, std::string_view root)
{
    if (path == root)
        return true;
    if (root.empty())
        return false;
    if (root.back() == '/')
        return path.size() > root.size() && path.substr(0, root.size()) == root;
    return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

bool isSHA256HexText(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

namespace warp_shared_coding {

namespace {

[[noreturn]] void mismatch(const std::string& path, const char* expected)
{
    throw TessellariumWarpSharedDecodingError(TessellariumWarpSharedDecodingError::Kind::typeMismatch, path,
                                              std::string("Expected ") + expected + " at " +
                                                  (path.empty() ? std::string("the top level") : path) + ".");
}

} // namespace

std::string joinCodingPath(const std::string& path, std::string_view key)
{
    return typed_json::memberPath(path, key);
}

std::string joinCodingPath(const std::string& path, std::size_t index)
{
    return typed_json::elementPath(path, index);
}

Json parseDocument(std::string_view bytes)
{
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception&) {
        throw TessellariumWarpSharedDecodingError(TessellariumWarpSharedDecodingError::Kind::dataCorrupted,
                                                  "",
                                                  "The data could not be read because it is not valid JSON.");
    }
}

ObjectReader::ObjectReader(const Json& value, std::string path) : value_(value), path_(std::move(path))
{
    if (!value_.is_object())
        mismatch(path_, "an object");
}

bool ObjectReader::hasKey(const std::string& key) const
{
    return value_.find(key) != value_.end();
}

const Json* ObjectReader::member(const std::string& key) const
{
    const auto found = value_.find(key);
    if (found == value_.end() || found->is_null())
        return nullptr;
    return &*found;
}

const Json& ObjectReader::required(const std::string& key) const
{
    const auto found = value_.find(key);
    if (found == value_.end())
        throw TessellariumWarpSharedDecodingError(TessellariumWarpSharedDecodingError::Kind::keyNotFound,
                                                  pathOf(key),
                                                  "No value is stored under the key \"" + key + "\".");
    if (found->is_null())
        throw TessellariumWarpSharedDecodingError(TessellariumWarpSharedDecodingError::Kind::valueNotFound,
                                                  pathOf(key), "The key \"" + key + "\" holds null.");
    return *found;
}

std::string readString(const Json& value, const std::string& path)
{
    if (!value.is_string())
        mismatch(path, "a string");
    return value.get<std::string>();
}

std::int64_t readInt64(const Json& value, const std::string& path)
{
    return typed_json::int64(value, path, mismatch);
}

std::uint64_t readUInt64(const Json& value, const std::string& path)
{
    return typed_json::uint64(value, path, mismatch);
}

Date readDate(const Json& value, const std::string& path)
{
    if (!value.is_string())
        mismatch(path, "a date string");
    const auto date = parseInternetDate(value.get<std::string>());
    if (!date)
        throw TessellariumWarpSharedDecodingError(TessellariumWarpSharedDecodingError::Kind::dataCorrupted,
                                                  path, "Expected date string to be ISO8601-formatted.");
    return *date;
}

std::string ObjectReader::string(const std::string& key) const
{
    return readString(required(key), pathOf(key));
}

bool ObjectReader::boolean(const std::string& key) const
{
    return typed_json::boolean(required(key), pathOf(key), mismatch);
}

std::int64_t ObjectReader::int64(const std::string& key) const
{
    return readInt64(required(key), pathOf(key));
}

std::uint64_t ObjectReader::uint64(const std::string& key) const
{
    return readUInt64(required(key), pathOf(key));
}

std::uint32_t ObjectReader::uint32(const std::string& key) const
{
    return typed_json::uint32(required(key), pathOf(key), mismatch);
}

std::uint16_t ObjectReader::uint16(const std::string& key) const
{
    return typed_json::uint16(required(key), pathOf(key), mismatch);
}

double ObjectReader::real(const std::string& key) const
{
    return typed_json::number(required(key), pathOf(key), mismatch);
}

Date ObjectReader::date(const std::string& key) const
{
    return readDate(required(key), pathOf(key));
}

std::vector<std::string> ObjectReader::strings(const std::string& key) const
{
    const Json& list = array(key);
    std::vector<std::string> result;
    result.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        result.push_back(readString(list[i], joinCodingPath(pathOf(key), i)));
    return result;
}

const Json& ObjectReader::array(const std::string& key) const
{
    const Json& value = required(key);
    if (!value.is_array())
        mismatch(pathOf(key), "an array");
    return value;
}

std::optional<std::string> ObjectReader::optionalString(const std::string& key) const
{
    const Json* value = member(key);
    return value ? std::optional(readString(*value, pathOf(key))) : std::nullopt;
}

std::optional<std::int64_t> ObjectReader::optionalInt64(const std::string& key) const
{
    const Json* value = member(key);
    return value ? std::optional(readInt64(*value, pathOf(key))) : std::nullopt;
}

std::optional<double> ObjectReader::optionalReal(const std::string& key) const
{
    return member(key) ? std::optional(real(key)) : std::nullopt;
}

std::optional<Date> ObjectReader::optionalDate(const std::string& key) const
{
    const Json* value = member(key);
    return value ? std::optional(readDate(*value, pathOf(key))) : std::nullopt;
}

void ObjectReader::corrupted(std::string_view key, const std::string& sentence) const
{
    throw TessellariumWarpSharedDecodingError(TessellariumWarpSharedDecodingError::Kind::dataCorrupted,
                                              pathOf(key), sentence);
}

std::string formatDate(Date date)
{
    return formatInternetDate(date);
}

Date wholeSeconds(Date date)
{
    return std::chrono::floor<std::chrono::seconds>(date);
}

std::string readFileBytes(const std::filesystem::path& file)
{
    return readWholeFile(file);
}

bool itemStandsAt(const std::filesystem::path& file)
{
    return itemExists(file);
}

std::filesystem::path sharedFile(const std::filesystem::path& warpRoot, std::string_view name)
{
    return resolveStandardizedFileURL((warpRoot / name).string());
}

} // namespace warp_shared_coding

} // namespace tess
