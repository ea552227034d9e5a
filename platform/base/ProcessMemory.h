#pragma once

namespace tess {

// The allocator's process-wide choices, made once at the start of the program's entry point before any
// thread exists. A backup reads whole files of up to 16 MiB on worker threads; with the allocator's
// own sliding threshold every such buffer, once freed, raised the size below which blocks come from
// the arenas, and the arenas of a dozen workers then kept the freed pages of the largest files seen.
// Large blocks come straight from the kernel and go back to it on free, two arenas serve all
// threads, and each keeps some free room at its top rather than handing every freed page back.
void configureProcessAllocator();

} // namespace tess
