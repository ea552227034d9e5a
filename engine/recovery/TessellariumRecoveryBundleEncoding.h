#pragma once

// The streaming codec of a recovery bundle. The daemon's database export can be far larger than the
// rest of the bundle, so neither its Base64 text nor the whole JSON text that holds it is ever built:
// encoding writes the bundle once with a short placeholder in the database field and streams the text
// before it, the database's Base64 slice by slice ("/" escaped as the canonical writer does), and the
// text after it through one LZFSE compressor while hashing the plain bytes. Decoding runs each
// decompressed step through a scanner that cuts the database value out, checks and decodes its Base64
// on the fly, and leaves a JSON text with the placeholder in its place.

#include "engine/recovery/TessellariumRecoveryBundle.h"
#include "engine/recovery/TessellariumRecoverySQLiteHeader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tess::TessellariumRecoveryBundleEncoding {

inline constexpr std::size_t kDatabaseSliceBytes = 196608;
inline constexpr std::size_t kStreamStepBytes = 65536;
inline constexpr std::size_t kBase64ChunkCharacters = 65536;
// The Base64 of the 16-byte SQLite header ("SQLite format 3" and a zero byte).
inline constexpr std::string_view kPlaceholder = "U1FMaXRlIGZvcm1hdCAzAA==";
inline constexpr std::string_view kKeyMarker = "\"renterdSQLiteBackupBase64\":";

struct CompressedOutput {
    // Empty when the stream was handed to a sink instead.
    std::vector<std::uint8_t> data;
    std::int64_t plainByteCount = 0;
    std::string plainSHA256;
};

struct DecodingInput {
    std::vector<std::uint8_t> jsonData;
    std::optional<std::vector<std::uint8_t>> sqliteBackupData;
    bool hadSQLiteBackup = false;
};

// Fills as much of the span as it can and answers how much; 0 at the end of the database.
using DatabaseReader = std::function<std::size_t(std::span<std::uint8_t>)>;
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;
// The database a text carries, asked for only once the text reaches its field (none: it carries none),
// so that the text before the field is made while the database is still being copied. The reader must
// stay valid until the text is written.
using DatabaseAtItsField = std::function<const DatabaseReader*()>;
// A reader of a database held in memory, from its start; `database` must outlive the reader.
DatabaseReader databaseReaderOf(std::span<const std::uint8_t> database);

CompressedOutput compress(const TessellariumRecoveryBundle& bundle, std::optional<std::span<const std::uint8_t>> database,
                          std::stop_token stop = {});
// The same, reading the database a slice at a time and handing the stream out in pieces of at most
// 64 KiB: memory stays at one slice and one step whatever the database's size. With `importRecords`
// the full records are read from there one at a time (the bundle's own list must be empty).
CompressedOutput compressStreaming(const TessellariumRecoveryBundle& bundle, const DatabaseReader* database,
                                   const ByteSink& output, std::stop_token stop = {},
                                   const TessellariumRecoveryImportRecords* importRecords = nullptr);

// Decodes a stream handed in pieces; the decoded database goes to the sink as it is decoded.
class StreamingDecoder {
public:
    // `databaseSink` may be empty: the database is then checked and counted but not kept.
    explicit StreamingDecoder(ByteSink databaseSink, std::stop_token stop = {});
    ~StreamingDecoder();
    StreamingDecoder(const StreamingDecoder&) = delete;
    StreamingDecoder& operator=(const StreamingDecoder&) = delete;

    void push(std::span<const std::uint8_t> compressed);
    // The JSON text decoded since the last call (or the start), so that a reader can take the text as
    // it comes instead of holding it whole.
    std::vector<std::uint8_t> takeText();
    // The rest of the JSON text with the placeholder, and whether the bundle carried a database. A
    // stream that ended before its end marker fails here.
    std::pair<std::vector<std::uint8_t>, bool> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

DecodingInput decode(std::span<const std::uint8_t> compressed, bool keepSQLiteBackup, std::stop_token stop = {});

} // namespace tess::TessellariumRecoveryBundleEncoding

namespace tess {

struct TessellariumRecoveryValidationServices;

struct TessellariumSealedRecoveryBundle {
    // The object to upload: one combined AES-256-GCM box under the seed's bundle key.
    std::vector<std::uint8_t> sealed;
    std::int64_t plainByteCount = 0;
    std::string plainSHA256;
    std::int64_t compressedByteCount = 0;
};

// Validates the bundle (with the placeholder when a database is carried), compresses it with the
// database streamed into its field, and seals the stream. The bundle's own database text must be absent.
TessellariumSealedRecoveryBundle sealRecoveryBundle(const TessellariumRecoveryBundle& bundle,
                                                    std::optional<std::span<const std::uint8_t>> database,
                                                    std::string_view seedPhrase,
                                                    const TessellariumRecoveryValidationServices& services,
                                                    std::stop_token stop = {});
// The same with the full records read from `importRecords` (the bundle's own list must be empty).
TessellariumSealedRecoveryBundle sealRecoveryBundle(const TessellariumRecoveryBundle& bundle,
                                                    const TessellariumRecoveryImportRecords& importRecords,
                                                    std::optional<std::span<const std::uint8_t>> database,
                                                    std::string_view seedPhrase,
                                                    const TessellariumRecoveryValidationServices& services,
                                                    std::stop_token stop = {});

// What was handed out of a bundle sealed in pieces: the sealed object's size and SHA-256 as its bytes
// went out, and the figures of the stream inside.
struct TessellariumSealedRecoveryBundleSummary {
    std::int64_t size = 0;
    std::string sealedSHA256;
    std::int64_t plainByteCount = 0;
    std::string plainSHA256;
    std::int64_t compressedByteCount = 0;
};

// The same sealed object as sealRecoveryBundle with `importRecords` makes (a fresh nonce aside), made
// in two halves that a caller runs side by side: the checks, which read nothing the compression
// writes and throw as sealRecoveryBundle's do, and the sealing, which hands the object to `output` in
// pieces of at most about 1 MiB as it is compressed and sealed, so that neither the stream nor the
// sealed object is ever held whole. The sealed pieces of a bundle that fails the checks must go unused
// (a file that is removed, never uploaded). `database` (none: no database) is read a slice at a time.
void validateRecoveryBundleForSealing(const TessellariumRecoveryBundle& bundle,
                                      const TessellariumRecoveryImportRecords& importRecords,
                                      bool carriesDatabase,
                                      const TessellariumRecoveryValidationServices& services);
TessellariumSealedRecoveryBundleSummary sealRecoveryBundleInPiecesWithoutValidation(
    const TessellariumRecoveryBundle& bundle, const TessellariumRecoveryImportRecords& importRecords,
    const TessellariumRecoveryBundleEncoding::DatabaseReader* database, std::string_view seedPhrase,
    const TessellariumRecoveryBundleEncoding::ByteSink& output, std::stop_token stop = {});
// The same, with the database asked for where its field comes: the sealed bytes are those of the
// call above given that database (or none) from the start.
TessellariumSealedRecoveryBundleSummary sealRecoveryBundleInPiecesWithoutValidation(
    const TessellariumRecoveryBundle& bundle, const TessellariumRecoveryImportRecords& importRecords,
    const TessellariumRecoveryBundleEncoding::DatabaseAtItsField& database, std::string_view seedPhrase,
    const TessellariumRecoveryBundleEncoding::ByteSink& output, std::stop_token stop = {});

struct TessellariumOpenedRecoveryBundle {
    TessellariumRecoveryBundle bundle;
    std::optional<std::vector<std::uint8_t>> sqliteBackupData;
    // Whether the bundle was sealed with a daemon database, kept or not.
    bool hadSQLiteBackup = false;
    bool operator==(const TessellariumOpenedRecoveryBundle&) const = default;
};

// Opens downloaded bundle bytes with the seed, decodes the stream and the record, and validates it
// against the locator that led to it (or alone when none is given). Every failure throws its sentence.
// The JSON text is read as it is decompressed, never held whole; without `keepImportRecords` each full
// record is checked as it is read and then dropped (the bundle's list comes back empty).
TessellariumOpenedRecoveryBundle openRecoveryBundle(std::span<const std::uint8_t> sealed,
                                                    std::string_view seedPhrase, bool keepSQLiteBackup,
                                                    const std::optional<TessellariumRecoveryLocator>& locator,
                                                    const TessellariumRecoveryValidationServices& services,
                                                    std::stop_token stop = {}, bool keepImportRecords = true);
// The same, opening the downloaded bytes where they lie (a large bundle is not held twice) and taking
// them over: they go as soon as the stream inside is read, so the bundle's validation (which decodes
// every retained manifest) does not run beside them.
TessellariumOpenedRecoveryBundle
openRecoveryBundleTakingBytes(std::string sealed, std::string_view seedPhrase, bool keepSQLiteBackup,
                              const std::optional<TessellariumRecoveryLocator>& locator,
                              const TessellariumRecoveryValidationServices& services,
                              std::stop_token stop = {}, bool keepImportRecords = true);

// The next bytes of a sealed bundle as it is read (a file, a download): fills at most the span and
// answers how much, 0 at the end of the object.
using TessellariumSealedBundleReader = std::function<std::size_t(std::span<std::uint8_t>)>;
// The most a streamed read-back asks of its reader at a time: the writer's own sealed step.
inline constexpr std::size_t kSealedBundleReadStepBytes = std::size_t(1) << 20;

// What a streamed read-back held and read, for the checks that prove its memory bounded.
struct TessellariumSealedBundleReadFigures {
    std::int64_t bytesRead = 0;
    // The most sealed bytes held at once: one read and the 16 bytes held back as a possible tag.
    std::size_t largestHeldBytes = 0;
};

// openRecoveryBundle over a sealed object read a piece at a time, in bounded memory whatever its size:
// each piece is opened and decompressed as it comes and the JSON text read as it is decompressed; the
// tag at the object's end is checked before anything of the bundle is validated or handed back. A
// stream that fails before its end is read to its end first, so another seed or an altered byte is
// said as such. The database the bundle carries is held only when asked for. Without
// `keepObjectRecords` the object records are checked as they are read and the bundle's list stays
// empty: every failure is the one the held list gives.
TessellariumOpenedRecoveryBundle
openRecoveryBundleStreamed(const TessellariumSealedBundleReader& read, std::string_view seedPhrase,
                           bool keepSQLiteBackup, const std::optional<TessellariumRecoveryLocator>& locator,
                           const TessellariumRecoveryValidationServices& services, std::stop_token stop = {},
                           bool keepImportRecords = true,
                           TessellariumSealedBundleReadFigures* figures = nullptr,
                           bool keepObjectRecords = true);

// The plain stream inside a sealed bundle as the codec gives it back: its byte count and the
// lower-case hexadecimal SHA-256 of its bytes.
struct TessellariumRecoveryPlainStreamFigures {
    std::int64_t byteCount = 0;
    std::string sha256;
};

// Opens a sealed object read a piece at a time with the seed and runs the stream inside through the
// recovery codec, hashing what it gives, in the memory openRecoveryBundleStreamed reads in. The figures
// are handed back only once the tag at the object's end holds; a stream that fails before its end is
// read to its end first, so another seed or an altered byte is said as such. Nothing of the bundle is
// decoded: a read-back of the object just sealed compares these with the figures its sealing gave.
TessellariumRecoveryPlainStreamFigures
measureSealedRecoveryBundleStreamed(const TessellariumSealedBundleReader& read, std::string_view seedPhrase,
                                    std::stop_token stop = {},
                                    TessellariumSealedBundleReadFigures* figures = nullptr);

} // namespace tess
