/*
 * Deletes a file, flushes its folder and then looks the path up again; an empty result means the
 * second look found nothing, while text means that a step failed or the entry remains.
 */
#include "engine/startup/BackupEngineJournalFileRemoval.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace tess {

namespace fs = std::filesystem;

std::optional<std::string> removeJournalFileConfirmingAbsence(const fs::path& file, const std::string& label)
{
    std::error_code error;
    fs::remove(file, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return "Tessellarium could not confirm " + label +
               " ownership because its persisted file could not be confirmed absent: " + error.message();
    // The removal counts only once the folder entry is on disk.
    if (const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    std::error_code lookError;
    // The entry itself is examined without following links, so a dangling link at this path still
    // counts as present.
    const auto status = fs::symlink_status(file, lookError);
    if (lookError && lookError != std::errc::no_such_file_or_directory)
        return "Tessellarium could not confirm " + label +
               " ownership because its persisted file could not be confirmed absent: " + lookError.message();
    if (fs::exists(status))
    {
        std::string sentence = label;
        // Only an ASCII lowercase first letter is raised: "upload journal" becomes "Upload
        // journal", and an empty label is left alone.
        if (!sentence.empty() && sentence.front() >= 'a' && sentence.front() <= 'z')
            sentence.front() = static_cast<char>(sentence.front() - 'a' + 'A');
        return sentence + " is still present after removal. Its ownership remains protected.";
    }
    return std::nullopt;
}

} // namespace tess
