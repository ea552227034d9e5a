#pragma once

#include "platform/base/OwnedDescriptor.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tess {

// A publication's stored manifest bytes, kept in an unnamed file of the engine's folder while the
// durability waits run: the staging upload lets the bytes in memory go, and the local cache's copy
// (and a re-upload) reads them back instead of compressing the whole manifest a second time. The file
// has no name anywhere, so nothing of it outlives the process or needs a clean-up.
class BackupEngineHeldManifestBytes {
public:
    // The bytes written to a new unnamed file in `folder`; none when the file cannot be made or
    // written (the caller then makes the bytes again from the manifest).
    static std::shared_ptr<const BackupEngineHeldManifestBytes> keep(const std::filesystem::path& folder,
                                                                     std::string_view bytes);

    // The bytes as written; throws std::system_error when they cannot be read back.
    std::string read() const;
    std::size_t size() const { return size_; }

private:
    BackupEngineHeldManifestBytes(OwnedDescriptor file, std::size_t size)
        : file_(std::move(file)), size_(size)
    {
    }

    OwnedDescriptor file_;
    std::size_t size_ = 0;
};

} // namespace tess
