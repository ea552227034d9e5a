#pragma once

// The one copy of private state (the daemon's data, consensus files, the shared Zira folder, archived
// engine state) the Recovery Lab relies on. The copy keeps every entry's type, permission bits (set-user-ID,
// set-group-ID and sticky included), owner, group, times and extended attributes: each item is made
// owner-only first, so that what it holds is never readable by others while it lands, and gets its own
// attributes with fchown and fchmod afterwards, so that neither a set-group-ID folder nor a default ACL
// of the destination changes what was copied. Every file and folder is flushed to disk before the copy
// is handed back, and then the whole copy is proved against its source.

#include <filesystem>
#include <functional>

namespace tess {

// Copies `source` (a file, a folder tree or a symbolic link, never followed) to `destination`, which must
// not exist in any form, then verifies it with verifyPrivateStateCopy. Refusals are stageFailed
// ("Recovery Lab archive"); system call failures throw std::system_error. A failure leaves what was
// copied at the destination, which belongs to the caller; the source is only read. `afterEachItem`, when
// given, is told each time one file, link or whole folder of the copy has landed (a stop between two of
// them leaves a partial copy that the caller's journal accounts for).
void copyPrivateState(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const std::function<void()>& afterEachItem = {});

// Proves `copy` equal to `source`: type, permission bits, owner and group, extended attributes of files
// and folders, the bytes of every file (a source file that changed while it was read is refused), the
// exact names of every folder and the target text of every link.
void verifyPrivateStateCopy(const std::filesystem::path& source, const std::filesystem::path& copy);

} // namespace tess
