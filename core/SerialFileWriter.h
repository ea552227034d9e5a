#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

namespace tess {

// Writes pieces of bytes to an open file on the worker pool, in the order they were handed over, one
// write at a time, so that the thread that receives the bytes does not wait for the disk. Small pieces
// that wait behind a write join into writes of up to 256 KiB. The owner waits only while more than
// `queueLimit` bytes are handed over and not yet written: memory stays bounded (the limit and a write
// under way), and the owner is then never slower than writing itself (with no worker under way it
// writes the oldest piece itself instead of waiting for one).
//
// Owns the descriptor it is given: finish() closes it once no worker can touch it any more, and so does
// the destructor when finish() was never called. Every call is made from the one thread that owns it.
class SerialFileWriter {
public:
    // afterEachWrite, when given, runs on the thread that wrote, after each piece (written or failed),
    // before finish() can end; it must be cheap and must not call back into the writer. eachWrittenPiece,
    // when given, is shown every piece that reached the file, in file order, one call at a time, on the
    // thread that wrote it and before afterEachWrite: a digest of the file's bytes taken as they go out,
    // while they are still in the processor's cache, instead of a second read of the file.
    SerialFileWriter(int descriptor, std::size_t queueLimit, std::function<void()> afterEachWrite = {},
                     std::function<void(std::string_view)> eachWrittenPiece = {});
    // Drops what is still queued, waits for a write under way and closes the descriptor.
    ~SerialFileWriter();
    SerialFileWriter(const SerialFileWriter&) = delete;
    SerialFileWriter& operator=(const SerialFileWriter&) = delete;

    // Copies the bytes into the queue. Once a write has failed, or after finish(), bytes are dropped.
    void write(std::string_view bytes);

    // The first failed write's error; empty while every write succeeded.
    std::error_code failure() const;
    // Bytes that are in the file.
    std::int64_t bytesWritten() const;
    // Bytes handed over and not written yet (a write under way included).
    std::size_t queuedBytes() const;

    // Writes everything still queued (or drops it, with discardQueued), waits for any write under way,
    // closes the descriptor and returns the first write failure. Later calls return the same.
    std::error_code finish(bool discardQueued);

    struct State; // shared with the workers that write

private:
    std::shared_ptr<State> state_;
};

} // namespace tess
