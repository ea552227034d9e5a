#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tess {

// Tells code that keeps what it read from a small file whether the file may have changed since, without
// looking the file up again: the kernel queues a note of every change in a watched folder as the
// change is made, and a question reads that queue (one read of a descriptor, no path walked). A change
// is anything done to the file's name in its folder: written, truncated, replaced, created, removed,
// renamed away or to, its mode or owner changed; and anything done to the folder itself (removed,
// moved, its mode changed). A change is seen by the first question asked after the change's own call
// returned, from any thread, so a writer that then asks is always answered with a new count.
//
// What it does not see: a folder above the watched one renamed, or another file system mounted over
// one; and for a name that is a symbolic link, changes to what the link points at (callers look at
// such a file themselves). A folder that is itself a link is not watched.
class FileChangeWatch {
public:
    // The process's one watch (one descriptor for every folder asked about).
    static FileChangeWatch& shared();

    // A watch of its own, for tests that must not share the counts of the process's.
    FileChangeWatch();
    ~FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;

    // A count for the file at the absolute `path` that differs from every earlier answer for the path
    // once the file or its folder changed; the same count while neither did. None when the folder
    // cannot be watched now (missing, not a folder, no watch left in the system): the caller then
    // looks at the file itself, and a later question tries to watch the folder again.
    std::optional<std::uint64_t> generation(const std::string& path);
    // The counts of two paths asked at the same moment (one read of the queue for both); none when
    // either folder cannot be watched now.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> generations(const std::string& first,
                                                                       const std::string& second);

    // While one is in scope, the calling thread's questions to a watch share one read of its queue:
    // the first question reads it, the later ones take the counts as they then stand. For questions
    // answered together, as those of one daemon request (its settings file, its secret's folder and
    // file): each such question read the queue again, and found it empty all but a few times in a
    // restore. A change made while they are asked is seen by the next read, as one made just after.
    class SharedRead {
    public:
        SharedRead();
        ~SharedRead();
        SharedRead(const SharedRead&) = delete;
        SharedRead& operator=(const SharedRead&) = delete;
    };

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tess
