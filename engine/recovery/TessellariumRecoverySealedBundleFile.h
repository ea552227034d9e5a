#pragma once

// A sealed recovery bundle on its way to the daemon, kept in a file of its own instead of memory: a
// large tree's bundle is tens of MB, and the upload sends a file body a piece at a time. The file is
// owner-only, created beside the engine's state under a fresh staged name, and removed when the object
// goes; a copy left by an interrupted process is removed by the next one that seals a bundle there.

#include "platform/base/AtomicFile.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

namespace tess {

class TessellariumRecoverySealedBundleFile {
public:
    // Throws std::filesystem::filesystem_error when the file cannot be made.
    explicit TessellariumRecoverySealedBundleFile(const std::filesystem::path& folder);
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

} // namespace tess
