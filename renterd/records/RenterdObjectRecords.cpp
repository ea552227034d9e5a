/*
 * Converts object, slab, multipart and bucket records between the daemon's JSON and structs.
 * Object records and listing pages have two decoders: the WireCodec specializations, which walk a
 * parsed value tree and define the result, and PlainObjectRecordText, which reads the text in one
 * pass and gives up at the first doubt. decodeRenterdJSON tries the text reader first and falls
 * back to the codecs, whereas the decodePlain functions return nullopt. A change to an object
 * record's members therefore has to be made in the codec, the reader and its summary methods
 * alike, or their answers differ.
 */
#include "renterd/records/RenterdObjectRecords.h"

#include "renterd/records/RenterdWireCoding.h"

#include "platform/base/AsciiText.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tess {

// Gives a key exactly one leading slash and no trailing one. Slashes inside stay as they are, even
// doubled ones. For "//a/b/" first is 2 and last is 4, so three characters are kept and the result
// is "/a/b". An empty key and one of slashes alone both become "/".
std::string normalizedRenterdObjectKey(std::string_view key)
{
    const auto first = key.find_first_not_of('/');
    if (first == std::string_view::npos)
        return "/";
    const auto last = key.find_last_not_of('/');
    // Appended rather than concatenated: GCC 12 at -O3 misreads `"/" + std::string(...)` as an
    // overflowing copy and fails the Release build.
    std::string result(1, '/');
    result.append(key.substr(first, last - first + 1));
    return result;
}

// An ETag counts as usable when it has at least one character besides blanks and double quotes. A
// pair of quotes with nothing between them is therefore refused, while a quoted hash passes with
// its quotes.
bool RenterdMultipartCompleteResponse::hasUsableETag() const
{
    return eTag.find_first_not_of(" \t\n\r\v\f\"") != std::string::npos;
}

} // namespace tess

namespace tess::wire {

namespace {
std::vector<std::string> asStringArray(const Json& value, const std::string& path)
{
    return asArray<std::string>(value, path, asString);
}
} // namespace

template <> struct WireCodec<RenterdObjectShardMetadata> {
    static RenterdObjectShardMetadata decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectShardMetadata result;
        result.root = r.optionalString("root");
        // The member names of this object are hosts and not known beforehand, so it is walked by
        // hand instead of through a codec. A record without the member keeps contracts unset,
        // which differs from an empty map. The joined path lets an error name the host whose list
        // is at fault.
        if (const auto* contracts = r.member("contracts")) {
            const auto contractsPath = r.pathOf("contracts");
            if (!contracts->is_object())
                throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, contractsPath);
            std::map<std::string, std::vector<std::string>> map;
            for (const auto& [host, ids] : contracts->items())
                map.emplace(host, asStringArray(ids, join(contractsPath, host)));
            result.contracts = std::move(map);
        }
        return result;
    }
};

template <> struct WireCodec<RenterdObjectSlabMetadata> {
    static RenterdObjectSlabMetadata decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectSlabMetadata result;
        // Nothing in a slab is required, so an empty object decodes to a slab with all members
        // unset. The method slab in the text reader accepts the same.
        result.encryptionKey = r.optionalString("encryptionKey");
        result.health = r.optionalDouble("health");
        result.minShards = r.optionalInt64("minShards");
        result.shards = r.optionalWith<std::vector<RenterdObjectShardMetadata>>(
            "shards", WireCodec<std::vector<RenterdObjectShardMetadata>>::decode);
        return result;
    }
};

template <> struct WireCodec<RenterdObjectSlabSliceMetadata> {
    static RenterdObjectSlabSliceMetadata decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectSlabSliceMetadata result;
        // The slab is the one required member of a slice; the reader below keeps the same rule
        // with its bit 0.
        result.slab =
            r.requiredWith<RenterdObjectSlabMetadata>("slab", WireCodec<RenterdObjectSlabMetadata>::decode);
        result.offset = r.optionalInt64("offset");
        result.length = r.optionalInt64("length");
        return result;
    }
};

template <> struct WireCodec<RenterdObjectMetadata> {
    static RenterdObjectMetadata decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectMetadata result;
        // The bucket, key and size are required and the rest may be absent. The text reader
        // repeats this split in the mask at the end of its object method, so a member that becomes
        // required here must enter that mask too.
        result.bucket = r.requiredString("bucket");
        result.key = r.requiredString("key");
        result.size = r.requiredInt64("size");
        result.etag = r.optionalString("eTag");
        result.modTime = r.optionalWith<std::chrono::system_clock::time_point>("modTime", asInternetDate);
        result.mimeType = r.optionalString("mimeType");
        result.health = r.optionalDouble("health");
        result.slabs = r.optionalWith<std::vector<RenterdObjectSlabSliceMetadata>>(
            "slabs", WireCodec<std::vector<RenterdObjectSlabSliceMetadata>>::decode);
        return result;
    }
};

template <> struct WireCodec<RenterdObjectListResponse> {
    static RenterdObjectListResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdObjectListResponse result;
        // A page without a list of objects is an empty page and not an error, and an absent
        // hasMore ends the listing. The text reader's listPage gives the same defaults by leaving
        // the fresh page untouched.
        if (const auto* objects = r.member("objects"))
            result.objects =
                WireCodec<std::vector<RenterdObjectMetadata>>::decode(*objects, r.pathOf("objects"));
        result.hasMore = r.optionalBool("hasMore").value_or(false);
        result.nextMarker = r.optionalString("nextMarker");
        return result;
    }
};

template <> struct WireCodec<RenterdBackupBucketObjectStatsResponse> {
    static RenterdBackupBucketObjectStatsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdBackupBucketObjectStatsResponse result;
        result.numObjects = r.requiredUInt64("numObjects");
        result.numUnfinishedObjects = r.requiredUInt64("numUnfinishedObjects");
        // The one figure here that may be absent; the counts and sizes around it are required.
        result.minHealth = r.optionalDouble("minHealth");
        result.totalObjectsSize = r.requiredUInt64("totalObjectsSize");
        result.totalUnfinishedObjectsSize = r.requiredUInt64("totalUnfinishedObjectsSize");
        result.totalSectorsSize = r.requiredUInt64("totalSectorsSize");
        result.totalUploadedSize = r.requiredUInt64("totalUploadedSize");
        return result;
    }
};

template <> struct WireCodec<RenterdSlabBufferResponse> {
    static RenterdSlabBufferResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // Filled by position: size comes before maxSize, and as both are integers a swap would
        // compile unnoticed.
        return {r.requiredBool("complete"), r.requiredString("filename"), r.requiredInt64("size"),
                r.requiredInt64("maxSize"), r.requiredBool("locked")};
    }
};

template <> struct WireCodec<RenterdObjectsRenameRequest> {
    static Json encode(const RenterdObjectsRenameRequest& request)
    {
        return Json{{"bucket", request.bucket},
                    {"force", request.force},
                    {"from", request.from},
                    {"to", request.to},
                    {"mode", request.mode}};
    }
};

template <> struct WireCodec<RenterdMultipartCreateRequest> {
    static Json encode(const RenterdMultipartCreateRequest& request)
    {
        return Json{{"bucket", request.bucket}, {"key", request.key}};
    }
};

template <> struct WireCodec<RenterdMultipartCreateResponse> {
    static RenterdMultipartCreateResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredString("uploadID")};
    }
};

template <> struct WireCodec<RenterdMultipartCompleteRequest> {
    static Json encode(const RenterdMultipartCompleteRequest& request)
    {
        // Started as an array on purpose: a default Json value is null, so a request without parts
        // would otherwise be sent with null instead of an empty list. The parts go out in the
        // order the caller gave them, without sorting.
        Json parts = Json::array();
        for (const auto& part : request.parts)
            parts.push_back(Json{{"partNumber", part.partNumber}, {"eTag", part.eTag}});
        return Json{{"bucket", request.bucket},
                    {"key", request.key},
                    {"uploadID", request.uploadID},
                    {"parts", parts}};
    }
};

template <> struct WireCodec<RenterdMultipartCompleteResponse> {
    static RenterdMultipartCompleteResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredString("eTag")};
    }
};

template <> struct WireCodec<RenterdMultipartAbortRequest> {
    static Json encode(const RenterdMultipartAbortRequest& request)
    {
        return Json{{"bucket", request.bucket}, {"key", request.key}, {"uploadID", request.uploadID}};
    }
};

template <> struct WireCodec<RenterdMultipartListPartsRequest> {
    static Json encode(const RenterdMultipartListPartsRequest& request)
    {
        Json json{{"bucket", request.bucket}, {"key", request.key}, {"uploadID", request.uploadID}};
        // An unset marker or limit is left out of the request altogether rather than sent as null.
        if (request.partNumberMarker)
            json["partNumberMarker"] = *request.partNumberMarker;
        if (request.limit)
            json["limit"] = *request.limit;
        return json;
    }
};

template <> struct WireCodec<RenterdMultipartListPartItem> {
    static RenterdMultipartListPartItem decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredInt64("partNumber"), r.requiredInt64("size")};
    }
};

template <> struct WireCodec<RenterdMultipartListPartsResponse> {
    static RenterdMultipartListPartsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdMultipartListPartsResponse result;
        // Unlike in an object listing, hasMore is required here, so an answer without it throws
        // instead of passing for the last page.
        result.hasMore = r.requiredBool("hasMore");
        result.nextMarker = r.optionalInt64("nextMarker");
        result.parts = r.requiredWith<std::vector<RenterdMultipartListPartItem>>(
            "parts", WireCodec<std::vector<RenterdMultipartListPartItem>>::decode);
        return result;
    }
};

template <> struct WireCodec<RenterdAutopilotTriggerRequest> {
    static Json encode(const RenterdAutopilotTriggerRequest& request)
    {
        return Json{{"forceScan", request.forceScan}};
    }
};

namespace {

// Reads an object record, or a listing page of them, straight from the body's text into the record's
// fields: a full record names every shard of every slab, and a parse into a tree of values, looked up
// member by member and let go, cost several times a plain pass over the text. It takes only text of
// the plain form the daemon writes (strings of printable ASCII without escapes, numbers as JSON writes
// them) and only what the record's decode above reads without a doubt. Anything else (an escape or
// other characters in a string, a wrong type, a missing, null or repeated member, a number out of
// range, a date that is not one, text that is not JSON) stops it, and the body is decoded again
// through that decode, which gives its own result or error.
//
// Given `canonical`, it also writes there the body's canonical text as it reads (keys sorted at every
// level, no blanks, "/" written as "\/", integers exactly, other numbers in their shortest round-trip
// form: what the engine's canonical writer makes of the body's plain value), and stops at keys that are
// not in that order (or repeated) as well: the daemon writes its keys sorted, so its text is then
// copied almost as it stands, and a body in any other order takes the value tree.
class PlainObjectRecordText {
public:
    // The reader keeps bare pointers into the body and, while reading, views of it, so the body
    // must outlive it. An instance serves for one read, as the position moves forward and is not
    // set back. After a read that returns false, the record and the canonical text may be half
    // filled and must be thrown away.
    explicit PlainObjectRecordText(std::string_view body, std::vector<std::uint8_t>* canonical = nullptr)
        : at_(body.data()), end_(body.data() + body.size()), canonical_(canonical)
    {
    }

    bool readRecord(RenterdObjectMetadata& record)
    {
        return document([&] { return object(record); });
    }
    bool readPage(RenterdObjectListResponse& page)
    {
        return document([&] { return listPage(page); });
    }
    bool readRecordSummary(RenterdObjectRecordSummary& summary)
    {
        return document([&] { return objectSummary(summary); });
    }

private:
    // What stands at the place a value starts.
    enum class Next { string, number, object, array, other, null };

    // Reads one value with blanks allowed around it. The position must then be at the end, so a
    // complete record followed by further text is refused like a broken one.
    template <class F> bool document(F readValue)
    {
        blanks();
        if (!readValue())
            return false;
        blanks();
        return at_ == end_;
    }

    void blanks()
    {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t'))
            ++at_;
    }
    bool take(char c)
    {
        if (at_ == end_ || *at_ != c)
            return false;
        ++at_;
        return true;
    }
    // Looks at the text without moving. At the end of the text, and for true, false or a stray
    // character, it answers other, so callers need no end check of their own. The first character
    // alone decides in the number case; number checks the rest.
    Next next() const
    {
        if (at_ == end_)
            return Next::other;
        const char c = *at_;
        if (c == '"')
            return Next::string;
        if (c == '-' || (c >= '0' && c <= '9'))
            return Next::number;
        if (c == '{')
            return Next::object;
        if (c == '[')
            return Next::array;
        // What follows the four letters is not looked at here: in "nullx" the null is taken, and
        // the enclosing reader then stops at the "x", where it needs a comma or a closing bracket.
        if (end_ - at_ >= 4 && std::string_view(at_, 4) == "null") {
            return Next::null;
        }
        return Next::other;
    }
    // Call it just after next has answered null: it steps over four characters without checking
    // them. It leaves the caller's field alone, so an optional in a fresh record stays unset.
    bool null()
    {
        at_ += 4;
        put("null");
        return true;
    }

    // Both put forms do nothing without a canonical buffer, so the reading methods can call them
    // unconditionally.
    void put(char c)
    {
        if (canonical_)
            canonical_->push_back(static_cast<std::uint8_t>(c));
    }
    void put(std::string_view text)
    {
        if (canonical_)
            canonical_->insert(canonical_->end(), text.begin(), text.end());
    }
    // A string of the plain form, which needs no escape but that of "/": copied a run between two
    // "/" at a time (a record's strings are mostly hashes and keys, with no "/" in them).
    void putString(std::string_view text)
    {
        if (!canonical_)
            return;
        auto& out = *canonical_;
        out.push_back('"');
        for (;;) {
            // For "a/b" the first round copies "a" and adds the escaped slash, and the second
            // finds no slash, copies "b" and leaves the loop. With no slash left, substr takes the
            // whole rest.
            const std::size_t slash = text.find('/');
            const std::string_view run = text.substr(0, slash);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(run.data());
            out.insert(out.end(), bytes, bytes + run.size());
            if (slash == std::string_view::npos)
                break;
            out.push_back('\\');
            out.push_back('/');
            text.remove_prefix(slash + 1);
        }
        out.push_back('"');
    }

    // Gives the text between the quotes as a view into the body, without copying. It writes no
    // canonical text, which lets members test a key's order before putting it; stringValue is the
    // form that reads and writes.
    bool stringView(std::string_view& text)
    {
        if (!take('"'))
            return false;
        const char* begin = at_;
        // Past the ordinary bytes at once: the record's strings are long hashes and keys.
        at_ += plainJSONStringTextLength(std::string_view(at_, static_cast<std::size_t>(end_ - at_)), false);
        while (at_ != end_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                text = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
                ++at_;
                return true;
            }
            // Control characters, bytes from 0x7f up and backslashes end the plain reading. Since
            // no escape gets through, the raw bytes of the view are the string's value and need no
            // decoding.
            if (c < 0x20 || c >= 0x7f || c == '\\')
                return false;
            ++at_;
        }
        return false;
    }
    bool stringValue(std::string_view& text)
    {
        if (!stringView(text))
            return false;
        putString(text);
        return true;
    }
    bool string(std::string& value)
    {
        std::string_view text;
        if (!stringValue(text))
            return false;
        value.assign(text);
        return true;
    }
    // The optional is set before the string is read, so after a failure it may hold an empty text;
    // that is harmless because a failed record is dropped.
    bool optionalString(std::optional<std::string>& value)
    {
        if (next() == Next::null)
            return null();
        return string(value.emplace());
    }

    // A number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    struct Number {
        // The literal as it stands in the body, sign included.
        std::string_view text;
        // Cleared by a fraction or an exponent, even where the value is whole: 1.0 and 1e3 are not
        // integral.
        bool integral = true;
    };
    // Checks the grammar and marks the literal, but does not convert it; whether a value fits is
    // left to the callers. For "-12.50e3," the text is "-12.50e3", integral is false and the
    // position stands at the comma.
    bool number(Number& value)
    {
        const char* begin = at_;
        const auto digits = [&] {
            const char* first = at_;
            while (at_ != end_ && *at_ >= '0' && *at_ <= '9')
                ++at_;
            return at_ - first;
        };
        take('-');
        if (at_ == end_)
            return false;
        // A leading zero stands alone. For "01" the number ends after the zero, and the enclosing
        // reader refuses the "1" that follows.
        if (*at_ == '0')
            ++at_;
        else if (digits() == 0)
            return false;
        if (take('.')) {
            value.integral = false;
            if (digits() == 0)
                return false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            value.integral = false;
            // Takes at most one sign: the minus is tried when there was no plus.
            if (!take('+'))
                take('-');
            if (digits() == 0)
                return false;
        }
        value.text = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
        return true;
    }
    // A number the parser takes: one that no 64-bit integer holds is read as a double, and one beyond
    // every double is refused. Its canonical text is the integer's digits ("-0" is 0), or the double's
    // shortest form as the JSON library writes it.
    bool holdable(const Number& read)
    {
        const auto* first = read.text.data();
        const auto* last = first + read.text.size();
        if (read.integral) {
            std::int64_t integer = 0;
            std::uint64_t unsignedInteger = 0;
            // Literals without a minus are tried as unsigned, which doubles the range:
            // 18446744073709551615 is still written exactly, while one more falls through to the
            // double below. Testing the error alone is enough, since number has already made sure
            // that nothing but digits follows the sign.
            if (first[0] == '-' ? std::from_chars(first, last, integer).ec == std::errc()
                                : std::from_chars(first, last, unsignedInteger).ec == std::errc()) {
                if (canonical_) {
                    // The longest 64-bit integer takes 20 characters, sign included, so 24 are
                    // enough and to_chars needs no error check.
                    char digits[24];
                    const auto written = first[0] == '-'
                                             ? std::to_chars(digits, digits + sizeof digits, integer)
                                             : std::to_chars(digits, digits + sizeof digits, unsignedInteger);
                    put(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
                }
                return true;
            }
        }
        double real = 0;
        if (!finiteDouble(read.text, real))
            return false;
        // Going through the double gives different spellings of a number one text: 1.50 is written
        // as 1.5.
        if (canonical_)
            put(Json(real).dump());
        return true;
    }
    // A number's literal as a double, whatever the process's locale (strtod reads a decimal point by
    // LC_NUMERIC, which the application takes from the user's environment). A literal no double holds,
    // too large or too small, is left to the decode, which gives its own result or error.
    static bool finiteDouble(std::string_view text, double& value)
    {
        const auto* last = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), last, value);
        return error == std::errc() && stop == last && std::isfinite(value);
    }
    // An integer the decode takes as a 64-bit one: one that does not fit is left to it.
    bool optionalInt64(std::optional<std::int64_t>& value)
    {
        if (next() == Next::null)
            return null();
        return int64(value.emplace());
    }
    // Reads a required integer, so null is refused here. A literal such as 1.0 is refused as well
    // and left to the decode, which settles what to make of it.
    bool int64(std::int64_t& value)
    {
        Number read;
        if (next() != Next::number || !number(read) || !read.integral)
            return false;
        const auto* first = read.text.data();
        const auto* last = first + read.text.size();
        const auto [stop, error] = std::from_chars(first, last, value);
        // Read above already: holdable only writes its canonical text, when one is asked for.
        return error == std::errc() && stop == last && (!canonical_ || holdable(read));
    }
    // Any number, as the decode reads it: an integer of 64 bits converted, any other literal through
    // the locale-independent reading above (a value no double holds is left to the decode).
    bool optionalDouble(std::optional<double>& value)
    {
        if (next() == Next::null)
            return null();
        Number read;
        if (next() != Next::number || !number(read))
            return false;
        const auto* first = read.text.data();
        const auto* last = first + read.text.size();
        // Integers are converted as integers first, as in a parsed value tree, and not read as
        // doubles at once. The difference shows with "-0": the integer is 0 and gives 0.0, where
        // reading the literal as a double would give -0.0. An integer beyond 64 bits leaves this
        // block and is read as a double below.
        if (read.integral) {
            if (first[0] == '-') {
                std::int64_t integer = 0;
                if (const auto [stop, error] = std::from_chars(first, last, integer);
                    error == std::errc() && stop == last) {
                    value = static_cast<double>(integer);
                    return !canonical_ || holdable(read);
                }
            } else {
                std::uint64_t integer = 0;
                if (const auto [stop, error] = std::from_chars(first, last, integer);
                    error == std::errc() && stop == last) {
                    value = static_cast<double>(integer);
                    return !canonical_ || holdable(read);
                }
            }
        }
        double real = 0;
        if (!finiteDouble(read.text, real))
            return false;
        value = real;
        // The number is read whole; holdable only writes its canonical text, when one is asked for.
        return !canonical_ || holdable(read);
    }

    // A value the record does not read, checked as JSON of the plain form.
    bool skipValue(int depth = 0)
    {
        // Each level of nesting is a level of recursion, so the limit keeps a deeply nested value
        // from using up the stack. Deeper text is left to the decode.
        if (depth > 64)
            return false;
        std::string_view text;
        Number read;
        switch (next()) {
        case Next::string:
            return stringValue(text);
        case Next::number:
            return number(read) && holdable(read);
        case Next::null:
            return null();
        case Next::object:
            return members([&](std::string_view) { return skipValue(depth + 1); });
        case Next::array:
            return elements([&] { return skipValue(depth + 1); });
        case Next::other:
            break;
        }
        // Booleans arrive here as other. An end of text or a stray character matches neither
        // literal and is refused.
        for (std::string_view literal : {"true", "false"})
            if (static_cast<std::size_t>(end_ - at_) >= literal.size() &&
                std::string_view(at_, literal.size()) == literal) {
                at_ += literal.size();
                put(literal);
                return true;
            }
        return false;
    }

    // `member(key)` reads each member's value.
    template <class F> bool members(F member)
    {
        if (!take('{'))
            return false;
        put('{');
        blanks();
        if (take('}')) {
            put('}');
            return true;
        }
        std::string_view previous;
        for (bool first = true;; first = false) {
            std::string_view key;
            if (!stringView(key))
                return false;
            if (canonical_) {
                // The strict comparison refuses a repeated key along with one out of order.
                // Without a canonical buffer neither is tested here, and the record methods catch
                // repeats through firstTime.
                if (!first && !(previous < key))
                    return false;
                previous = key;
                // The comma is written once the next key has passed its test, so the text has none
                // before the first member.
                if (!first)
                    put(',');
                putString(key);
                put(':');
            }
            blanks();
            if (!take(':'))
                return false;
            blanks();
            if (!member(key))
                return false;
            blanks();
            if (take('}')) {
                put('}');
                return true;
            }
            // After a comma a key must follow: in an object ending with ",}" the next stringView
            // finds no quote and the reading stops.
            if (!take(','))
                return false;
            blanks();
        }
    }
    // The counterpart of members for arrays. A comma before the closing bracket is refused by the
    // element callback, which finds no value there.
    template <class F> bool elements(F element)
    {
        if (!take('['))
            return false;
        put('[');
        blanks();
        if (take(']')) {
            put(']');
            return true;
        }
        for (;;) {
            if (!element())
                return false;
            blanks();
            if (take(']')) {
                put(']');
                return true;
            }
            if (!take(','))
                return false;
            put(',');
            blanks();
        }
    }
    // Keeps a member from being read twice: the decode reads the last of repeated members.
    static bool firstTime(std::uint32_t& seen, unsigned member)
    {
        // Each member of a record has its own bit, numbered by the caller: member 2 turns 0b011
        // into 0b111. The numbers must differ within one record and stay below 32.
        const std::uint32_t bit = 1u << member;
        if (seen & bit)
            return false;
        seen |= bit;
        return true;
    }

    // Fills the record while the text goes by, in whatever order the members come. A null for the
    // bucket, key or size is refused by its reading method, so the decode gets to report it.
    bool object(RenterdObjectMetadata& record)
    {
        std::uint32_t seen = 0;
        const bool read = members([&](std::string_view key) {
            if (key == "bucket")
                return firstTime(seen, 0) && string(record.bucket);
            if (key == "key")
                return firstTime(seen, 1) && string(record.key);
            if (key == "size")
                return firstTime(seen, 2) && int64(record.size);
            if (key == "eTag")
                return firstTime(seen, 3) && optionalString(record.etag);
            if (key == "modTime") {
                // Read where it stands: a listing page has a date in each of its thousand records.
                if (!firstTime(seen, 4))
                    return false;
                if (next() == Next::null)
                    return null();
                std::string_view text;
                if (!stringValue(text))
                    return false;
                // A text that is no date leaves modTime empty, and the reading stops instead of
                // passing the record off as one without a date.
                record.modTime = parseInternetDate(text);
                return record.modTime.has_value();
            }
            if (key == "mimeType")
                return firstTime(seen, 5) && optionalString(record.mimeType);
            if (key == "health")
                return firstTime(seen, 6) && optionalDouble(record.health);
            if (key == "slabs") {
                if (!firstTime(seen, 7))
                    return false;
                if (next() == Next::null)
                    return null();
                auto& slices = record.slabs.emplace();
                // The slice is read straight into its place in the vector. The reference stays
                // good because nothing is added to this vector until the slice is complete.
                return elements([&] { return slice(slices.emplace_back()); });
            }
            return skipValue();
        });
        // The lowest three bits stand for the bucket, key and size, so a record that lacks one of
        // them fails here after all its members were read.
        return read && (seen & 0b111) == 0b111;
    }

    bool slice(RenterdObjectSlabSliceMetadata& slice)
    {
        std::uint32_t seen = 0;
        const bool read = members([&](std::string_view key) {
            if (key == "slab")
                return firstTime(seen, 0) && slab(slice.slab);
            if (key == "offset")
                return firstTime(seen, 1) && optionalInt64(slice.offset);
            if (key == "length")
                return firstTime(seen, 2) && optionalInt64(slice.length);
            return skipValue();
        });
        // Bit 0 is the slab; offset and length may be missing.
        return read && (seen & 1) == 1;
    }

    bool slab(RenterdObjectSlabMetadata& slab)
    {
        std::uint32_t seen = 0;
        return members([&](std::string_view key) {
            if (key == "encryptionKey")
                return firstTime(seen, 0) && optionalString(slab.encryptionKey);
            if (key == "health")
                return firstTime(seen, 1) && optionalDouble(slab.health);
            if (key == "minShards")
                return firstTime(seen, 2) && optionalInt64(slab.minShards);
            if (key == "shards") {
                if (!firstTime(seen, 3))
                    return false;
                if (next() == Next::null)
                    return null();
                // Set before the elements are read, so an empty array gives an empty list while
                // null leaves shards unset, which uniformRedundancyShape tells apart from a list
                // only by passing over both.
                auto& shards = slab.shards.emplace();
                return elements([&] { return shard(shards.emplace_back()); });
            }
            return skipValue();
        });
    }

    bool shard(RenterdObjectShardMetadata& shard)
    {
        std::uint32_t seen = 0;
        return members([&](std::string_view key) {
            if (key == "root")
                return firstTime(seen, 0) && optionalString(shard.root);
            if (key == "contracts") {
                if (!firstTime(seen, 1))
                    return false;
                if (next() == Next::null)
                    return null();
                auto& contracts = shard.contracts.emplace();
                return members([&](std::string_view host) {
                    // The map itself finds a repeated host: added is false then and the reading
                    // stops. A host with an empty list keeps its entry, with no contract IDs in
                    // it.
                    const auto [place, added] = contracts.try_emplace(std::string(host));
                    return added && elements([&] { return string(place->second.emplace_back()); });
                });
            }
            return skipValue();
        });
    }

    // The summaries below read what `object` and its parts read, with the same checks, and keep only
    // what summarizeRenterdObjectRecord takes of the record: the slabs' verdict is counted as their text
    // goes by (the rule of isNetworkBackedSlab), so a record costs no allocation per shard.
    bool skippedOptionalString()
    {
        if (next() == Next::null)
            return null();
        std::string_view text;
        return stringValue(text);
    }

    // Must accept exactly the bodies that object accepts, so members the summary does not keep,
    // such as the bucket and the date, are still read and checked with the same bit numbers.
    bool objectSummary(RenterdObjectRecordSummary& summary)
    {
        std::uint32_t seen = 0;
        bool slabsListed = false;
        bool everySlabBacked = true;
        const bool read = members([&](std::string_view key) {
            std::string_view text;
            if (key == "bucket")
                return firstTime(seen, 0) && stringValue(text);
            if (key == "key")
                return firstTime(seen, 1) && stringValue(text);
            if (key == "size")
                return firstTime(seen, 2) && int64(summary.size);
            if (key == "eTag")
                return firstTime(seen, 3) && optionalString(summary.etag);
            if (key == "modTime") {
                if (!firstTime(seen, 4))
                    return false;
                if (next() == Next::null)
                    return null();
                return stringValue(text) && parseInternetDate(text).has_value();
            }
            if (key == "mimeType")
                return firstTime(seen, 5) && skippedOptionalString();
            if (key == "health")
                return firstTime(seen, 6) && optionalDouble(summary.health);
            if (key == "slabs") {
                if (!firstTime(seen, 7))
                    return false;
                if (next() == Next::null)
                    return null();
                // Set for an empty array too, but not for null; the count tested at the end keeps
                // an empty array from passing as backed.
                slabsListed = true;
                return elements([&] {
                    bool backed = false;
                    if (!sliceSummary(backed))
                        return false;
                    ++summary.slabCount;
                    // One slab that is not backed settles the verdict, yet the reading goes on, as
                    // the rest still has to be checked and counted.
                    everySlabBacked = everySlabBacked && backed;
                    return true;
                });
            }
            return skipValue();
        });
        if (!read || (seen & 0b111) != 0b111)
            return false;
        // An object of size 0 needs no slabs and counts as backed. Otherwise at least one slab is
        // needed and all must be backed: with size 4096 and two slabs of which one is backed, the
        // result is false. It is worked out after the members because the size may come after the
        // slabs.
        summary.networkBacked = summary.size < 1 || (slabsListed && summary.slabCount > 0 && everySlabBacked);
        return true;
    }

    bool sliceSummary(bool& backed)
    {
        std::uint32_t seen = 0;
        // Takes the offset and the length in turn merely to have them checked; neither value is
        // used.
        std::optional<std::int64_t> bound;
        const bool read = members([&](std::string_view key) {
            if (key == "slab")
                return firstTime(seen, 0) && slabSummary(backed);
            if (key == "offset")
                return firstTime(seen, 1) && optionalInt64(bound);
            if (key == "length")
                return firstTime(seen, 2) && optionalInt64(bound);
            return skipValue();
        });
        return read && (seen & 1) == 1;
    }

    // Counts the shards and the usable ones among them without storing any. The verdict waits
    // until all members are read, since minShards may stand after the shards.
    bool slabSummary(bool& backed)
    {
        std::uint32_t seen = 0;
        std::optional<double> health;
        std::optional<std::int64_t> minShards;
        std::int64_t shards = 0;
        std::int64_t usable = 0;
        const bool read = members([&](std::string_view key) {
            if (key == "encryptionKey")
                return firstTime(seen, 0) && skippedOptionalString();
            if (key == "health")
                return firstTime(seen, 1) && optionalDouble(health);
            if (key == "minShards")
                return firstTime(seen, 2) && optionalInt64(minShards);
            if (key == "shards") {
                if (!firstTime(seen, 3))
                    return false;
                if (next() == Next::null)
                    return null();
                return elements([&] {
                    bool held = false;
                    if (!shardSummary(held))
                        return false;
                    ++shards;
                    usable += held ? 1 : 0;
                    return true;
                });
            }
            return skipValue();
        });
        // A missing, zero or negative minShards counts as 1, so a slab without usable shards is
        // not backed. With minShards 10 and 30 shards listed, 9 usable ones give false and 10 give
        // true.
        const std::int64_t required = minShards && *minShards > 1 ? *minShards : 1;
        backed = shards > 0 && usable >= required;
        return read;
    }

    // A shard is usable when its root is a non-empty text and at least one host lists a contract
    // for it. The two may come in either order, hence the separate flags.
    bool shardSummary(bool& usable)
    {
        std::uint32_t seen = 0;
        bool rooted = false;
        bool held = false;
        const bool read = members([&](std::string_view key) {
            if (key == "root") {
                if (!firstTime(seen, 0))
                    return false;
                if (next() == Next::null)
                    return null();
                std::string_view root;
                if (!stringValue(root))
                    return false;
                rooted = !root.empty();
                return true;
            }
            if (key == "contracts") {
                if (!firstTime(seen, 1))
                    return false;
                if (next() == Next::null)
                    return null();
                // The record's map takes each host once: a repeated one stops the reading, as there.
                hosts_.clear();
                return members([&](std::string_view host) {
                    // The hosts are compared as views into the body, so nothing is copied. One
                    // vector can serve all shards because they are read one after another and it
                    // is cleared for each; clearing keeps its memory for the next.
                    if (std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end())
                        return false;
                    hosts_.push_back(host);
                    bool any = false;
                    const bool listed = elements([&] {
                        std::string_view id;
                        any = true;
                        return stringValue(id);
                    });
                    // One host with a contract is enough; a later host with an empty list does not
                    // take that back.
                    held = held || any;
                    return listed;
                });
            }
            return skipValue();
        });
        usable = rooted && held;
        return read;
    }

    // No member is required, so an empty object is a valid page. Absent or null members keep the
    // values of the fresh page.
    bool listPage(RenterdObjectListResponse& page)
    {
        std::uint32_t seen = 0;
        return members([&](std::string_view key) {
            if (key == "objects") {
                if (!firstTime(seen, 0))
                    return false;
                if (next() == Next::null)
                    return null();
                return elements([&] { return object(page.objects.emplace_back()); });
            }
            if (key == "hasMore") {
                if (!firstTime(seen, 1))
                    return false;
                if (next() == Next::null)
                    return null();
                // The literal is matched here because its value is wanted, which skipValue does
                // not give. Nothing is written to a canonical text for it: pages are read without
                // one.
                for (const bool value : {true, false}) {
                    const std::string_view literal = value ? "true" : "false";
                    if (static_cast<std::size_t>(end_ - at_) >= literal.size() &&
                        std::string_view(at_, literal.size()) == literal) {
                        at_ += literal.size();
                        page.hasMore = value;
                        return true;
                    }
                }
                // Anything but the two literals and null, such as a quoted "true", goes to the
                // decode.
                return false;
            }
            if (key == "nextMarker")
                return firstTime(seen, 2) && optionalString(page.nextMarker);
            return skipValue();
        });
    }

    // The next unread character; it moves forward up to end_, which is one past the last and is
    // not read.
    const char* at_;
    const char* end_;
    // Belongs to the caller; null when no canonical text is wanted.
    std::vector<std::uint8_t>* canonical_;
    // The hosts of the shard's contracts being read by shardSummary.
    std::vector<std::string_view> hosts_;
};

} // namespace

} // namespace tess::wire

namespace tess {

template <> RenterdObjectMetadata decodeRenterdJSON<RenterdObjectMetadata>(std::string_view body)
{
    RenterdObjectMetadata record;
    // The reader is a temporary over the body, used for this one attempt. When it stops, its
    // half-filled record is dropped and the body is parsed from the start, so errors come from the
    // codec alone and carry its paths.
    if (wire::PlainObjectRecordText(body).readRecord(record))
        return record;
    return wire::WireCodec<RenterdObjectMetadata>::decode(wire::parse(body), "");
}

template <> RenterdObjectListResponse decodeRenterdJSON<RenterdObjectListResponse>(std::string_view body)
{
    RenterdObjectListResponse page;
    // One object the reader will not take, for instance with an escape in its key, sends the whole
    // page through the value tree, not just that object.
    if (wire::PlainObjectRecordText(body).readPage(page))
        return page;
    return wire::WireCodec<RenterdObjectListResponse>::decode(wire::parse(body), "");
}

// Returns nullopt where decodeRenterdJSON would fall back. That means the text is not of the
// plain, sorted form, and not that the record is invalid. The canonical buffer then holds the part
// written so far and must not be used.
std::optional<RenterdObjectMetadata>
decodePlainRenterdObjectMetadataWithCanonicalText(std::string_view body, std::vector<std::uint8_t>& canonical)
{
    RenterdObjectMetadata record;
    canonical.clear();
    // The text loses its blanks and gains a backslash before every "/".
    canonical.reserve(body.size() + body.size() / 8 + 16);
    if (wire::PlainObjectRecordText(body, &canonical).readRecord(record))
        return record;
    return std::nullopt;
}

// As above but keeping the summary alone, and the canonical text is optional: with a null pointer
// the keys may come in any order. Given a buffer, it is emptied first, so text from an earlier
// call does not remain.
std::optional<RenterdObjectRecordSummary>
decodePlainRenterdObjectRecordSummary(std::string_view body, std::vector<std::uint8_t>* canonical)
{
    RenterdObjectRecordSummary summary;
    if (canonical) {
        canonical->clear();
        canonical->reserve(body.size() + body.size() / 8 + 16);
    }
    if (wire::PlainObjectRecordText(body, canonical).readRecordSummary(summary))
        return summary;
    return std::nullopt;
}

RenterdObjectMetadata decodeRenterdObjectMetadataWithValue(std::string_view body, nlohmann::json& value)
{
    value = wire::parse(body);
    // The record is read from the value as parsed, before restorePlainNumbers works on it. If the
    // decode throws, the caller's value has already been replaced by the parsed document, without
    // that last step.
    auto record = wire::WireCodec<RenterdObjectMetadata>::decode(value, "");
    wire::restorePlainNumbers(value);
    return record;
}

} // namespace tess

// A body that is an array of records or pages uses the general template; the specializations above
// cover a single record or page.
template std::vector<tess::RenterdObjectMetadata>
    tess::decodeRenterdJSON<std::vector<tess::RenterdObjectMetadata>>(std::string_view);
template std::vector<tess::RenterdObjectListResponse>
    tess::decodeRenterdJSON<std::vector<tess::RenterdObjectListResponse>>(std::string_view);
TESS_RENTERD_DECODABLE(tess::RenterdBackupBucketObjectStatsResponse)
TESS_RENTERD_DECODABLE(tess::RenterdSlabBufferResponse)
TESS_RENTERD_DECODABLE(tess::RenterdMultipartCreateResponse)
TESS_RENTERD_DECODABLE(tess::RenterdMultipartCompleteResponse)
TESS_RENTERD_DECODABLE(tess::RenterdMultipartListPartsResponse)
TESS_RENTERD_ENCODABLE(tess::RenterdObjectsRenameRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdMultipartCreateRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdMultipartCompleteRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdMultipartAbortRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdMultipartListPartsRequest)
TESS_RENTERD_ENCODABLE(tess::RenterdAutopilotTriggerRequest)

namespace tess {

// Defaulted here, outside the class, so they are compiled in this one place. A field added to the
// record is copied, moved and compared without a change to these lines.
RenterdObjectMetadata::RenterdObjectMetadata() = default;
RenterdObjectMetadata::RenterdObjectMetadata(const RenterdObjectMetadata&) = default;
// Being noexcept matters to std::vector, which moves the records when it grows instead of copying
// them with all their slabs.
RenterdObjectMetadata::RenterdObjectMetadata(RenterdObjectMetadata&&) noexcept = default;
RenterdObjectMetadata& RenterdObjectMetadata::operator=(const RenterdObjectMetadata&) = default;
RenterdObjectMetadata& RenterdObjectMetadata::operator=(RenterdObjectMetadata&&) noexcept = default;
RenterdObjectMetadata::~RenterdObjectMetadata() = default;
bool RenterdObjectMetadata::operator==(const RenterdObjectMetadata&) const = default;

// Gives the pair of minShards and number of shards that the object's slabs share, or nullopt when
// they differ. Two slabs of 10 in 30 give {10, 30}; one of 10 in 30 beside one of 2 in 6 gives
// nullopt. An object without slabs, or without one that can be judged, gives nullopt as well.
std::optional<RenterdUploadRedundancySettings> uniformRedundancyShape(const RenterdObjectMetadata& object)
{
    if (!object.slabs)
        return std::nullopt;
    std::optional<RenterdUploadRedundancySettings> shape;
    for (const auto& slice : *object.slabs) {
        const auto& slab = slice.slab;
        // A slab whose numbers are missing or make no sense, such as 10 needed with 4 listed, is
        // passed over and does not count as a difference. The null tests come first because the
        // later ones read the optionals.
        if (!slab.minShards || *slab.minShards <= 0 || !slab.shards ||
            static_cast<std::int64_t>(slab.shards->size()) < *slab.minShards)
            continue;
        const RenterdUploadRedundancySettings here{*slab.minShards, static_cast<std::int64_t>(slab.shards->size())};
        if (shape && *shape != here)
            return std::nullopt;
        shape = here;
    }
    return shape;
}

} // namespace tess
