#pragma once

#include "platform/base/Crypto.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <vector>

namespace tess {

// The one way an engine journal file is replaced. The current bytes stay beside the file as
// "." + name + ".tessellarium-previous" until the new bytes have read back exactly; an unreadable
// current file is never touched; any failure after the write began puts the old bytes back; a
// leftover previous copy blocks every later replacement. Every file is written owner-only, flushed,
// and its folder flushed, as authoritative files must be. Throws
// TessellariumAuthoritativeFilePersistenceError (or a file-system error unchanged).
//
// `decode` decodes and validates bytes as the journal's record, throwing when they are not one.
void persistAuthoritativeFile(const std::filesystem::path& target, const std::vector<std::uint8_t>& candidate,
                              const std::function<void(const std::vector<std::uint8_t>&)>& decode);

// The same replacement, for a record that must not become the journal before another write of the
// caller's is durable, while its own writing may go on beside that write: the candidate is staged
// beside the target and flushed first, the current journal is judged, and `awaitTurn` then waits for
// the caller's word, before anything the journal relies on changes (the previous copy, the rename).
// When `awaitTurn` throws, the staged candidate goes, nothing else changed, and its error comes out
// unchanged.
void persistAuthoritativeFileInItsTurn(const std::filesystem::path& target,
                                       const std::vector<std::uint8_t>& candidate,
                                       const std::function<void(const std::vector<std::uint8_t>&)>& decode,
                                       const std::function<void()>& awaitTurn);

// The same replacement of a journal too large to be held whole. `writeCandidate` hands the
// candidate's bytes, in order, to the function it is given; they are staged beside the target, and
// `decodeFile` decodes and validates a journal file (the current one and the staged candidate) reading
// it a piece at a time. The read-back compares each piece of the file with the digest of that piece of
// the bytes written, several pieces at once.
// `checkCandidate`, when given, checks the candidate in place of decoding its staged file: the values
// it was written from, by the rules the decoding applies, once the candidate is written. With
// `checksBesideWriting` it runs on a thread of its own while the candidate is written, for a caller
// whose values both may read at once (never one that reads its entries through one reader that both
// would share); its outcome counts where it would have run, after the current journal was judged. The
// read-back still finds a torn or wrong write, by the digest. Returns that digest (SHA-256) of the bytes
// now in the target, for a caller that names the journal by it, so that the candidate is not hashed a
// second time as it goes by.
using CandidateWriter = std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>;
crypto::Sha256Digest
persistAuthoritativeFileInPieces(const std::filesystem::path& target, const CandidateWriter& writeCandidate,
                                 const std::function<void(const std::filesystem::path&)>& decodeFile,
                                 const std::function<void()>& checkCandidate = {},
                                 bool checksBesideWriting = false);
// Thrown by the replacement below, with nothing changed, when the current journal is not the text
// the candidate was made from; a candidate writer throws it too when it finds so.
class JournalTextNotAsExpected : public std::runtime_error {
public:
    JournalTextNotAsExpected()
        : std::runtime_error("The journal is not the text the candidate was made from.")
    {
    }
};
// The same replacement for a candidate made from the current journal's own text (part of it copied):
// it goes ahead only when the current journal's digest is `currentDigest`, and otherwise throws
// JournalTextNotAsExpected before anything the journal relies on changed.
crypto::Sha256Digest
persistAuthoritativeFileInPiecesFrom(const std::filesystem::path& target,
                                     const crypto::Sha256Digest& currentDigest,
                                     const CandidateWriter& writeCandidate,
                                     const std::function<void(const std::filesystem::path&)>& decodeFile,
                                     const std::function<void()>& checkCandidate);

// Adds one record at the end of a journal's record file, the way a journal too large to be replaced
// after every change grows by what changed. `check` checks the values the record is made of before
// anything is written; `writeRecord` then hands the record's bytes, in order, to the function it is
// given, and they go owner-only to the end of the file (from its start when `startsFile`, and then the
// folder is flushed too), so that a package's change of most of a large tree's entries is never held
// whole. `checkWritten` checks the record's form once all of it is written, before it is flushed.
// The read-back compares what the file holds past its earlier end, a piece at a time, with the digests
// of the same pieces of the bytes written. Any failure after the write began cuts the file back to its
// earlier end, so a record is either whole in the file or not in it. A check that throws is
// candidateUnreadable. Throws TessellariumAuthoritativeFilePersistenceError (or a file-system error
// unchanged).
void appendAuthoritativeRecord(const std::filesystem::path& file, const CandidateWriter& writeRecord,
                               bool startsFile, const std::function<void()>& check,
                               const std::function<void()>& checkWritten);

std::filesystem::path journalPreviousCopyURL(const std::filesystem::path& target);

// What a launch did about a replacement of `target` that the process's end cut short.
enum class InterruptedJournalReplacement {
    none,                 // no previous copy was left
    keptReplacement,      // the file held whole, valid contents: the previous copy was dropped
    restoredPreviousCopy, // the file was missing or did not decode: the previous copy was put back
};
// Settles a previous copy left beside `target` by the replacement's own rules, so that later
// replacements are no longer blocked, and removes candidates that were staged beside it and never
// renamed into place. `decodeFile` decodes and validates a journal file, throwing when it is not one.
// Throws when neither the file nor its previous copy decodes (both stay as they are, for diagnosis) or
// when the file system refuses a step.
InterruptedJournalReplacement resolveInterruptedJournalReplacement(
    const std::filesystem::path& target, const std::function<void(const std::filesystem::path&)>& decodeFile);

// Test seam: the steps at which a test may make the replacement fail as the system would.
enum class JournalReplacementStep {
    writePreviousCopy,
    writeTarget,
    readBackTarget,
    removePreviousCopy,
    writeRollback
};
void setJournalReplacementFaultInjectorForTesting(std::function<bool(JournalReplacementStep)> injector);

} // namespace tess
