#pragma once

// A sealed recovery bundle on its way to the daemon, kept in a file of its own instead of memory: a
// large tree's bundle is tens of MB, and the upload sends a file body a piece at a time. The file is
// owner-only, created beside the engine's state under a fresh staged name, and removed when the object
// goes; a copy left by an interrupted process is removed by the next one that seals a bundle there.

#include "engine/recovery/TessellariumRecoveryBundleEncoding.h"
#include "platform/base/AtomicFile.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace tess {

// The staged names of the bundle on its way up and of a bundle read back from the daemon.
inline constexpr std::string_view kUploadBundleFileName = "recovery-bundle-upload.sealed";
inline constexpr std::string_view kReadBackBundleFileName = "recovery-bundle-readback.sealed";

class TessellariumRecoverySealedBundleFile {
public:
    // Throws std::filesystem::filesystem_error when the file cannot be made.
    // `fileName`: the name the staged copies are made beside, one for each use.
    explicit TessellariumRecoverySealedBundleFile(const std::filesystem::path& folder,
                                                  std::string_view fileName = kUploadBundleFileName);
    ~TessellariumRecoverySealedBundleFile();
    TessellariumRecoverySealedBundleFile(const TessellariumRecoverySealedBundleFile&) = delete;
    TessellariumRecoverySealedBundleFile& operator=(const TessellariumRecoverySealedBundleFile&) = delete;

    // Throws std::filesystem::filesystem_error when a write fails.
    void write(std::span<const std::uint8_t> bytes);
    // After the last write; throws as `write` does.
    void close();
    const std::filesystem::path& path() const { return file_->temporaryPath(); }

private:
    std::unique_ptr<StagedFile> file_;
};

// A file read from its start a piece at a time, as TessellariumSealedBundleReader asks: each call fills
// at most the span it is given. Throws std::filesystem::filesystem_error when the file cannot be opened
// or read.
class TessellariumSealedBundleFileReader {
public:
    explicit TessellariumSealedBundleFileReader(const std::filesystem::path& file);
    ~TessellariumSealedBundleFileReader();
    TessellariumSealedBundleFileReader(const TessellariumSealedBundleFileReader&) = delete;
    TessellariumSealedBundleFileReader& operator=(const TessellariumSealedBundleFileReader&) = delete;

    std::size_t operator()(std::span<std::uint8_t> room);

private:
    std::filesystem::path file_;
    int fd_ = -1;
};

// A sealed bundle's file opened with the seed and run through the codec
// (measureSealedRecoveryBundleStreamed), and what that gave: the plain stream's figures or the failure
// it threw, what it read, and the lower-case SHA-256 of the sealed bytes it read. The digest names the
// bytes the rest belongs to, so that the same bytes found elsewhere by their digest need not be measured
// again; it is empty when the file was not read whole (a failed read, a stop).
struct TessellariumMeasuredSealedBundleFile {
    TessellariumRecoveryPlainStreamFigures plain;
    TessellariumSealedBundleReadFigures figures;
    std::exception_ptr failure;
    std::string sealedSHA256;
};
TessellariumMeasuredSealedBundleFile measureSealedRecoveryBundleFile(const std::filesystem::path& file,
                                                                     std::string_view seedPhrase,
                                                                     std::stop_token stop = {});

} // namespace tess
