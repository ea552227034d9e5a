#pragma once

#include <optional>
#include <string>

namespace tess {

// The allocator's process-wide choices, made once at the start of the program's entry point before any
// thread exists. A backup reads whole files of up to 16 MiB on worker threads; with the allocator's
// own sliding threshold every such buffer, once freed, raised the size below which blocks come from
// the arenas, and the arenas of a dozen workers then kept the freed pages of the largest files seen.
// Large blocks come straight from the kernel and go back to it on free, two arenas serve all
// threads, and each keeps some free room at its top rather than handing every freed page back.
//
// Each thread's cache of freed small blocks is also made deeper than the allocator's seven a size.
// The C library reads that setting only from the environment as a process starts, so a process whose
// environment does not name it yet is started again in place, with the same arguments, through
// `execv` of its own executable; when that fails it goes on as it was. `argv` is the entry point's
// own. The programs this one starts inherit the setting.
void configureProcessAllocator(char** argv);

// The allocator settings text a process whose settings text is `current` (none when unset) is started
// again with, or none when `current` already chooses the threads' cache depth (the setting is added to
// whatever else it chooses).
std::optional<std::string> allocatorTunablesToStartWith(const char* current);

} // namespace tess
