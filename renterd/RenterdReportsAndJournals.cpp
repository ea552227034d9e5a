/*
 * Converts maintenance reports and restore journals to and from JSON, checks a journal before its
 * backup directory is used, and computes storage prices with exact integer arithmetic. Decoding
 * only reads the fields; the rules for version, path and cursor are applied separately by
 * validation, so a decoded journal must go through it before its path is relied on. The price
 * calculation parses decimal text into digits and a scale, then does long division on the digit
 * string, so no floating-point rounding enters the result.
 */
#include "renterd/RenterdReportsAndJournals.h"

#include "renterd/RenterdServiceError.h"
#include "renterd/RenterdWireCoding.h"

#include <cmath>

namespace tess::wire {

// There is a decoder but no encoder, which is why this type is missing from the encodable
// registrations below.
template <> struct WireCodec<RenterdConsensusMaintenanceHelperReport> {
    static RenterdConsensusMaintenanceHelperReport decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdConsensusMaintenanceHelperReport report;
        report.mode = r.requiredString("mode");
        report.dbPath = r.requiredString("dbPath");
        report.retainedBlocks = r.requiredUInt64("retainedBlocks");
        report.tipHeight = r.requiredUInt64("tipHeight");
        report.pruneBelowHeight = r.optionalUInt64("pruneBelowHeight");
        report.sizeBeforeBytes = r.requiredInt64("sizeBeforeBytes");
        report.sizeAfterPruneBytes = r.requiredInt64("sizeAfterPruneBytes");
        report.sizeAfterBytes = r.requiredInt64("sizeAfterBytes");
        report.reclaimedBytes = r.requiredInt64("reclaimedBytes");
        report.durationSeconds = r.requiredDouble("durationSeconds");
        report.didPrune = r.requiredBool("didPrune");
        report.didCompact = r.requiredBool("didCompact");
        report.didReplace = r.requiredBool("didReplace");
        report.didCheck = r.requiredBool("didCheck");
        report.checkDescription = r.requiredString("checkDescription");
        report.requestedIndexHeight = r.optionalUInt64("requestedIndexHeight");
        report.requestedIndexID = r.optionalString("requestedIndexID");
        report.actualIndexID = r.optionalString("actualIndexID");
        report.indexPresent = r.optionalBool("indexPresent");
        report.blockPresent = r.optionalBool("blockPresent");
        return report;
    }
};

template <> struct WireCodec<RenterdRecoveredConsensusCursor> {
    static RenterdRecoveredConsensusCursor decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // The braces fill the cursor by position, so this order must follow the order of its
        // members.
        return {r.requiredUInt64("height"), r.requiredString("blockIDHex")};
    }
    static Json encode(const RenterdRecoveredConsensusCursor& cursor)
    {
        return Json{{"height", cursor.height}, {"blockIDHex", cursor.blockIDHex}};
    }
};

template <> struct WireCodec<RenterdRecoveryMetadataRestoreJournal> {
    static RenterdRecoveryMetadataRestoreJournal decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdRecoveryMetadataRestoreJournal journal;
        journal.version = r.requiredInt64("version");
        // The stored number counts seconds from the reference epoch: 10.5 becomes the epoch plus
        // 10.5 s. The encoder subtracts the same epoch, and changing only one side would shift
        // every saved time.
        journal.createdAt = RenterdReferenceDate(kRenterdReferenceDateEpoch) +
                            std::chrono::duration<double>(r.requiredDouble("createdAt"));
        journal.freshDatabaseBackupDirectoryPath = r.requiredString("freshDatabaseBackupDirectoryPath");
        journal.recoveredCursor = r.requiredWith<RenterdRecoveredConsensusCursor>(
            "recoveredCursor", WireCodec<RenterdRecoveredConsensusCursor>::decode);
        return journal;
    }
    static Json encode(const RenterdRecoveryMetadataRestoreJournal& journal)
    {
        return Json{
            {"version", journal.version},
            {"createdAt", (journal.createdAt - RenterdReferenceDate(kRenterdReferenceDateEpoch)).count()},
            {"freshDatabaseBackupDirectoryPath", journal.freshDatabaseBackupDirectoryPath},
            {"recoveredCursor", WireCodec<RenterdRecoveredConsensusCursor>::encode(journal.recoveredCursor)}};
    }
};

} // namespace tess::wire

TESS_RENTERD_DECODABLE(tess::RenterdConsensusMaintenanceHelperReport)
TESS_RENTERD_DECODABLE(tess::RenterdRecoveredConsensusCursor)
TESS_RENTERD_DECODABLE(tess::RenterdRecoveryMetadataRestoreJournal)
TESS_RENTERD_ENCODABLE(tess::RenterdRecoveredConsensusCursor)
TESS_RENTERD_ENCODABLE(tess::RenterdRecoveryMetadataRestoreJournal)

namespace tess {

namespace {

// Accepts only absolute paths already in their simplest spelling, so nothing has to be resolved
// before the parent is compared. "/a/b" passes; "a/b", "/a/", "/a//b" and "/a/../b" do not. An
// embedded null is refused because system calls would end the path there.
bool isCanonicalAbsolutePath(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return false;
    if (path == "/")
        return true;
    if (path.back() == '/')
        return false;
    std::size_t start = 1;
    while (start <= path.size()) {
        // For the last component the search finds no slash, and the minimum turns that into the
        // end of the text. The next start then lies past the size and ends the loop.
        const auto end = std::min(path.find('/', start), path.size());
        const auto component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Works on the text alone, so the path need not exist. Trailing slashes are removed because a path
// ending in one compares unequal to the same path without it; the length test keeps the root
// itself.
std::filesystem::path standardised(const std::filesystem::path& path)
{
    auto normal = path.lexically_normal();
    auto text = normal.string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Requires 64 hexadecimal digits in either case and refuses the value whose digits are all zero.
// The cast to unsigned char is needed because tolower is undefined for negative values.
bool isValidBlockID(std::string_view hex)
{
    if (hex.size() != 64)
        return false;
    bool allZero = true;
    for (char c : hex) {
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f')))
            return false;
        allZero = allZero && lower == '0';
    }
    return !allZero;
}

} // namespace

// Returns the normalised backup directory or throws the same error for every broken rule. With
// data directory "/data", "/data/MaintenanceBackups/snapshot-orphan-cleanup-7" passes, while the
// same name one level deeper fails because its parent differs.
std::filesystem::path
RenterdRecoveryMetadataRestoreJournal::validate(const RenterdRecoveryMetadataRestoreJournal& journal,
                                                const std::filesystem::path& dataDirectory)
{
    const auto refuse = [] {
        return RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed,
                                             kRenterdRestoreJournalInvalidSentence);
    };
    if (journal.version != 1)
        throw refuse();
    if (!std::isfinite(journal.createdAt.time_since_epoch().count()))
        throw refuse();
    const auto& pathText = journal.freshDatabaseBackupDirectoryPath;
    if (!isCanonicalAbsolutePath(pathText))
        throw refuse();
    const auto folder = standardised(pathText);
    if (standardised(folder.parent_path()) != standardised(dataDirectory / "MaintenanceBackups"))
        throw refuse();
    if (!folder.filename().string().starts_with("snapshot-orphan-cleanup-"))
        throw refuse();
    if (journal.recoveredCursor.height == 0 || !isValidBlockID(journal.recoveredCursor.blockIDHex))
        throw refuse();
    return folder;
}

// The object is created once on first use and lives until the program ends, so callers may keep
// the reference.
const RenterdCrossBucketPhysicalFootprintSnapshot& RenterdCrossBucketPhysicalFootprintSnapshot::empty()
{
    static const RenterdCrossBucketPhysicalFootprintSnapshot value{};
    return value;
}

const RenterdProtectedObjectHealthSnapshot& RenterdProtectedObjectHealthSnapshot::empty()
{
    static const RenterdProtectedObjectHealthSnapshot value{};
    return value;
}

namespace {

// For example, "12.50e3" gives digits "1250" and scale 2 − 3 = −1, which is 1250 × 10 = 12500.
struct ParsedDecimal {
    bool negative = false;
    std::string digits;     // without leading zeros; empty for zero
    std::int64_t scale = 0; // value = digits × 10^(-scale)
};

// Reads an optional sign, digits with at most one point, and an optional exponent, and must
// consume the whole text. ".5" and "5." are accepted; ".", "1e", "1.2.3" and text with spaces give
// no value. Zero is a valid result with empty digits, distinct from unreadable text.
std::optional<ParsedDecimal> parseDecimal(std::string_view text)
{
    ParsedDecimal parsed;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        parsed.negative = text[i++] == '-';
    bool anyDigit = false;
    std::string digits;
    std::int64_t fractionDigits = 0;
    bool inFraction = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
            anyDigit = true;
            if (inFraction)
                ++fractionDigits;
        } else if (c == '.' && !inFraction) {
            inFraction = true;
        } else {
            break;
        }
    }
    if (!anyDigit)
        return std::nullopt;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negativeExponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            negativeExponent = text[i++] == '-';
        if (i == text.size())
            return std::nullopt;
        for (; i < text.size(); ++i) {
            // The limit is tested before the multiplication, so the exponent cannot pass 1000009
            // and cannot overflow, however many digits follow.
            if (text[i] < '0' || text[i] > '9' || exponent > 100000)
                return std::nullopt;
            exponent = exponent * 10 + (text[i] - '0');
        }
        if (negativeExponent)
            exponent = -exponent;
    }
    if (i != text.size())
        return std::nullopt;
    // For all zeros the search finds nothing, and the minimum makes the erase remove the whole
    // string.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    parsed.digits = digits;
    parsed.scale = fractionDigits - exponent;
    return parsed;
}

// Decimal digits divided by a 64-bit divisor: (quotient digits, remainder).
std::pair<std::string, std::uint64_t> divide(const std::string& digits, std::uint64_t divisor)
{
    // Ordinary long division, one digit at a time. For "1250" and 6 the quotient digits are 0, 2,
    // 0, 8, giving "208" and remainder 2. The remainder stays below the divisor, but ten times it
    // may exceed 64 bits, hence the wider type. The divisor must not be zero; the caller returns
    // early in that case.
    std::string quotient;
    unsigned __int128 remainder = 0;
    for (char c : digits) {
        remainder = remainder * 10 + static_cast<unsigned>(c - '0');
        quotient.push_back(static_cast<char>('0' + static_cast<int>(remainder / divisor)));
        remainder %= divisor;
    }
    quotient.erase(0, std::min(quotient.find_first_not_of('0'), quotient.size()));
    return {quotient, static_cast<std::uint64_t>(remainder)};
}

// Adds one to a digit string, carrying from the right: "1299" becomes "1300". If every digit was 9
// the loop runs out and a leading 1 is added, so "999" becomes "1000".
std::string incremented(std::string digits)
{
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return digits;
        }
        *it = '0';
    }
    return "1" + digits;
}

} // namespace

// Scales a price per byte count to 10^12 bytes and rounds to a whole number, halves away from
// zero. For "5" and 3 bytes, 5 × 10^12 / 3 leaves remainder 2, so 1666666666666 is raised to
// 1666666666667. Zero bytes, unreadable text and a zero price all give "0".
std::string pricePerTerabyteForHastings(std::string_view hastings, std::uint64_t bytes)
{
    if (bytes == 0)
        return "0";
    const auto parsed = parseDecimal(hastings);
    if (!parsed || parsed->digits.empty())
        return "0";
    // value × 10^12 = digits × 10^(12 − scale).
    const std::int64_t shift = 12 - parsed->scale;
    // The shift becomes that many appended zeros, so this also bounds the length of the string to
    // divide.
    if (shift > 100000)
        return "0"; // beyond any amount of money; refused like unreadable text
    std::string quotient;
    bool roundUp = false;
    if (shift >= 0) {
        auto [q, r] = divide(parsed->digits + std::string(static_cast<std::size_t>(shift), '0'), bytes);
        quotient = q;
        // Twice the remainder may not fit in 64 bits, so it is widened before doubling.
        roundUp = static_cast<unsigned __int128>(r) * 2 >= bytes;
    } else {
        // With more than 12 decimals the surplus digits cannot enter the integer division. They
        // are split off as the tail, which only influences rounding: "1.2345678901234" divides
        // 1234567890123 and keeps "4" aside.
        const auto dropped = static_cast<std::size_t>(-shift);
        const auto& digits = parsed->digits;
        const std::string kept = digits.size() > dropped ? digits.substr(0, digits.size() - dropped) : "";
        // The tail is padded on the left to exactly the dropped length, so its first character is
        // the first digit after the point. Digits "15" with three dropped give "015", which is
        // 0.015 and not 0.15.
        const std::string tail = digits.size() > dropped ? digits.substr(digits.size() - dropped)
                                                         : std::string(dropped - digits.size(), '0') + digits;
        auto [q, r] = divide(kept.empty() ? "0" : kept, bytes);
        quotient = q;
        const auto twice = static_cast<unsigned __int128>(r) * 2;
        // The full remainder is r plus the tail's fraction. If twice r falls one short of the
        // divisor, a fraction of at least one half closes the gap: with 3 bytes and r = 1, tail
        // "5" rounds up and tail "4" does not. The subtraction cannot wrap, because the first test
        // already covered larger values.
        roundUp = twice >= bytes || (bytes - twice == 1 && tail.front() >= '5');
    }
    if (roundUp)
        quotient = incremented(quotient.empty() ? "0" : quotient);
    // Tested before the sign is added, so a tiny negative price that rounds to nothing gives "0"
    // and not "-0".
    if (quotient.empty())
        return "0";
    return parsed->negative ? "-" + quotient : quotient;
}

} // namespace tess
