/*
 * Writes a byte string to an unnamed file and reads it back in full on request. An object is
 * handed out only after the whole write succeeded, so a later read can count on size_ bytes being
 * there.
 */
#include "engine/publication/BackupEngineHeldManifestBytes.h"

#include "platform/base/DescriptorTransfer.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>

namespace tess {

std::shared_ptr<const BackupEngineHeldManifestBytes>
BackupEngineHeldManifestBytes::keep(const std::filesystem::path& folder, std::string_view bytes)
{
    // O_TMPFILE takes a directory instead of a file name, so the open fails, and the caller gets
    // null, when the folder is missing or its filesystem lacks support.
    OwnedDescriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!file.valid())
        return nullptr;
    // The bytes are only read here: the cast lets the one transfer helper serve both ways.
    auto* data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data()));
    if (!transferWholeAt(file.get(), data, bytes.size(), 0, true))
        return nullptr;
    return std::shared_ptr<const BackupEngineHeldManifestBytes>(
        new BackupEngineHeldManifestBytes(std::move(file), bytes.size()));
}

std::string BackupEngineHeldManifestBytes::read() const
{
    std::string bytes(size_, '\0');
    if (!transferWholeAt(file_.get(), reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0, false))
        throw std::system_error(errno, std::generic_category(),
                                "Could not read the held manifest bytes back");
    return bytes;
}

} // namespace tess
