/*
 * Converts the maintenance helper's report, the consensus cursor and the restore journal from
 * JSON, and the last two back to JSON. A decoded journal still has to pass validate, which checks
 * its fields against the daemon's data directory and returns the backup folder. The rest is a
 * price calculation on exact decimals, shared empty snapshots, and the out-of-line special members
 * of the larger records.
 */
#include "renterd/records/RenterdReportsAndJournals.h"

#include "core/TessellariumPathHelpers.h"

#include "core/Decimal.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/records/RenterdWireCoding.h"

#include <cmath>

namespace tess::wire {

// Has no encode, which is why the report appears only in the decodable list below. Members read
// with the optional readers land in std::optional fields; the others are read as required.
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
        // The braces fill the struct by position, so the order here must follow the field order in
        // the header. Braced initialisers also run left to right, so the height is read first.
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
        // Decoding does not judge the version or the other values; validate does that.
        journal.version = r.requiredInt64("version");
        // The JSON number counts seconds from 2001, while the field counts from 1970 like any
        // sys_time. 86400.5 becomes 2001-01-02 00:00:00.5 UTC, held as 978393600.5.
        journal.createdAt = RenterdReferenceDate(kRenterdReferenceDateEpoch) +
                            std::chrono::duration<double>(r.requiredDouble("createdAt"));
        journal.freshDatabaseBackupDirectoryPath = r.requiredString("freshDatabaseBackupDirectoryPath");
        journal.recoveredCursor = r.requiredWith<RenterdRecoveredConsensusCursor>(
            "recoveredCursor", WireCodec<RenterdRecoveredConsensusCursor>::decode);
        return journal;
    }
    static Json encode(const RenterdRecoveryMetadataRestoreJournal& journal)
    {
        // The keys must stay the same as those decode reads, or a written journal could not be
        // read back. Subtracting the epoch undoes the addition made there, up to the rounding of a
        // double.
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

// Works on the text alone: the disk is not consulted and symbolic links are not resolved.
// "/a/./b/../c/" becomes "/a/c/" and then "/a/c".
std::filesystem::path standardised(const std::filesystem::path& path)
{
    auto normal = path.lexically_normal();
    auto text = normal.string();
    // lexically_normal keeps a trailing slash, which would leave the last component empty and make
    // equal folders compare unequal. The size test preserves the root "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// Accepts 64 hex digits in either case, which is 32 bytes, but not the all-zero ID. Sixty-three
// zeros followed by a 1 pass; 64 zeros do not.
bool isValidBlockID(std::string_view hex)
{
    if (hex.size() != 64)
        return false;
    bool allZero = true;
    for (char c : hex) {
        const char lower = asciiLowercased(c);
        if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f')))
            return false;
        // Goes false at the first nonzero digit and stays false.
        allZero = allZero && lower == '0';
    }
    return !allZero;
}

} // namespace

std::filesystem::path
RenterdRecoveryMetadataRestoreJournal::validate(const RenterdRecoveryMetadataRestoreJournal& journal,
                                                const std::filesystem::path& dataDirectory)
{
    // Builds the error without throwing it, so each rule below throws the same error and the
    // message does not tell which rule failed.
    const auto refuse = [] {
        return RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed,
                                             kRenterdRestoreJournalInvalidSentence);
    };
    if (journal.version != 1)
        throw refuse();
    // NaN and infinity are refused; any finite time passes, whether past or future.
    if (!std::isfinite(journal.createdAt.time_since_epoch().count()))
        throw refuse();
    const auto& pathText = journal.freshDatabaseBackupDirectoryPath;
    // Tests the text as stored, because standardised would fold away "." and ".." segments before
    // they could be noticed.
    if (!isCanonicalAbsolutePath(pathText))
        throw refuse();
    const auto folder = standardised(pathText);
    // The folder must be a direct child of MaintenanceBackups. With data directory /d,
    // /d/MaintenanceBackups/snapshot-orphan-cleanup-7 passes and
    // /d/MaintenanceBackups/x/snapshot-orphan-cleanup-7 does not. Both sides are normalised, so a
    // trailing slash on the data directory makes no difference.
    if (standardised(folder.parent_path()) != standardised(dataDirectory / "MaintenanceBackups"))
        throw refuse();
    if (!folder.filename().string().starts_with("snapshot-orphan-cleanup-"))
        throw refuse();
    // A default-constructed cursor has height 0 and is therefore refused.
    if (journal.recoveredCursor.height == 0 || !isValidBlockID(journal.recoveredCursor.blockIDHex))
        throw refuse();
    // This is the normalised path, which can differ in spelling from the journal's own text.
    // Nothing here checks that the folder exists.
    return folder;
}

const RenterdCrossBucketPhysicalFootprintSnapshot& RenterdCrossBucketPhysicalFootprintSnapshot::empty()
{
    // Built once on first use, safely even from several threads, so callers may keep the reference
    // while the program runs.
    static const RenterdCrossBucketPhysicalFootprintSnapshot value{};
    return value;
}

const RenterdProtectedObjectHealthSnapshot& RenterdProtectedObjectHealthSnapshot::empty()
{
    static const RenterdProtectedObjectHealthSnapshot value{};
    return value;
}

std::string pricePerTerabyteForHastings(std::string_view hastings, std::uint64_t bytes)
{
    // Avoids a division by zero; a cost over no bytes has no unit price.
    if (bytes == 0)
        return "0";
    const auto amount = Decimal::parse(hastings, DecimalSyntax::withExponent);
    // An exponent that puts the amount beyond any money is refused like unreadable text.
    if (!amount || amount->isZero() || amount->scale() < 12 - 100000)
        return "0";
    // Multiplying first leaves the division as the only step that rounds. "5000" over
    // 2000000000000 bytes gives 2500, and "5" over the same bytes gives 2.5, which rounds to "3".
    return (*amount * Decimal::powerOfTen(12))
        .divided(Decimal(bytes), 0, DecimalRounding::halfAwayFromZero)
        .toString();
}

} // namespace tess

namespace tess {

// Defaulted here rather than in the class, these members count as user-provided: the struct is not
// an aggregate and cannot be filled by a braced list of its fields.
RenterdNetworkUsageAndSpendingSnapshot::RenterdNetworkUsageAndSpendingSnapshot() = default;
RenterdNetworkUsageAndSpendingSnapshot::RenterdNetworkUsageAndSpendingSnapshot(
    const RenterdNetworkUsageAndSpendingSnapshot&) = default;
// noexcept must match the declaration. It also lets std::vector move these records instead of
// copying them when it grows.
RenterdNetworkUsageAndSpendingSnapshot::RenterdNetworkUsageAndSpendingSnapshot(
    RenterdNetworkUsageAndSpendingSnapshot&&) noexcept = default;
RenterdNetworkUsageAndSpendingSnapshot&
RenterdNetworkUsageAndSpendingSnapshot::operator=(const RenterdNetworkUsageAndSpendingSnapshot&) = default;
RenterdNetworkUsageAndSpendingSnapshot& RenterdNetworkUsageAndSpendingSnapshot::operator=(
    RenterdNetworkUsageAndSpendingSnapshot&&) noexcept = default;
RenterdNetworkUsageAndSpendingSnapshot::~RenterdNetworkUsageAndSpendingSnapshot() = default;
// Compares member by member, so a field added to the struct takes part without a change here.
bool RenterdNetworkUsageAndSpendingSnapshot::operator==(const RenterdNetworkUsageAndSpendingSnapshot&) const =
    default;

} // namespace tess

namespace tess {

// Same pattern as the snapshot above: a new field needs no edit in this block, as each member
// function is defaulted.
RenterdConsensusDatabaseMaintenanceReport::RenterdConsensusDatabaseMaintenanceReport() = default;
RenterdConsensusDatabaseMaintenanceReport::RenterdConsensusDatabaseMaintenanceReport(
    const RenterdConsensusDatabaseMaintenanceReport&) = default;
RenterdConsensusDatabaseMaintenanceReport::RenterdConsensusDatabaseMaintenanceReport(
    RenterdConsensusDatabaseMaintenanceReport&&) noexcept = default;
RenterdConsensusDatabaseMaintenanceReport& RenterdConsensusDatabaseMaintenanceReport::operator=(
    const RenterdConsensusDatabaseMaintenanceReport&) = default;
RenterdConsensusDatabaseMaintenanceReport& RenterdConsensusDatabaseMaintenanceReport::operator=(
    RenterdConsensusDatabaseMaintenanceReport&&) noexcept = default;
RenterdConsensusDatabaseMaintenanceReport::~RenterdConsensusDatabaseMaintenanceReport() = default;
bool RenterdConsensusDatabaseMaintenanceReport::operator==(
    const RenterdConsensusDatabaseMaintenanceReport&) const = default;

RenterdBackupBucketMetadataCleanupReport::RenterdBackupBucketMetadataCleanupReport() = default;
RenterdBackupBucketMetadataCleanupReport::RenterdBackupBucketMetadataCleanupReport(
    const RenterdBackupBucketMetadataCleanupReport&) = default;
RenterdBackupBucketMetadataCleanupReport::RenterdBackupBucketMetadataCleanupReport(
    RenterdBackupBucketMetadataCleanupReport&&) noexcept = default;
RenterdBackupBucketMetadataCleanupReport& RenterdBackupBucketMetadataCleanupReport::operator=(
    const RenterdBackupBucketMetadataCleanupReport&) = default;
RenterdBackupBucketMetadataCleanupReport& RenterdBackupBucketMetadataCleanupReport::operator=(
    RenterdBackupBucketMetadataCleanupReport&&) noexcept = default;
RenterdBackupBucketMetadataCleanupReport::~RenterdBackupBucketMetadataCleanupReport() = default;
// The two nested table counts are compared through their own defaulted equality.
bool RenterdBackupBucketMetadataCleanupReport::operator==(
    const RenterdBackupBucketMetadataCleanupReport&) const = default;

} // namespace tess
