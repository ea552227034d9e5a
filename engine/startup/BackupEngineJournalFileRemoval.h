#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tess {

// Removes an engine journal file and confirms its absence with a fresh look after its folder was
// flushed. None when the file is confirmed gone (or was never there); otherwise the sentence that
// says why its absence cannot be confirmed, for the journal's safety fault.
std::optional<std::string> removeJournalFileConfirmingAbsence(const std::filesystem::path& file,
                                                              const std::string& label);

} // namespace tess
