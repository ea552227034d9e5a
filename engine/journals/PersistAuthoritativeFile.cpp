#include "engine/journals/PersistAuthoritativeFile.h"

#include "engine/journals/JournalPieceDigests.h"

#include "core/TessellariumAuthoritativeFilePersistence.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Crypto.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tess {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using PersistenceError = TessellariumAuthoritativeFilePersistenceError;

namespace {

std::mutex& injectorLock()
{
    static std::mutex lock;
    return lock;
}

std::function<bool(JournalReplacementStep)>& injector()
{
    static std::function<bool(JournalReplacementStep)> value;
    return value;
}

bool injected(JournalReplacementStep step)
{
    std::lock_guard lock(injectorLock());
    return injector() && injector()(step);
}

void failIfInjected(JournalReplacementStep step, const fs::path& path)
{
    if (injected(step))
        throw fs::filesystem_error("injected failure", path, std::make_error_code(std::errc::io_error));
}

// The digest of the bytes each journal held when this process last replaced it and read them back.
// A journal still holding exactly those bytes decoded then and decodes now: the decoders are pure
// functions of the bytes, and a save after every upload package would otherwise decode the whole
// pending snapshot three times where once tells as much.
std::mutex& verifiedLock()
{
    static std::mutex lock;
    return lock;
}

std::map<fs::path, crypto::Sha256Digest>& verifiedDigests()
{
    static std::map<fs::path, crypto::Sha256Digest> digests;
    return digests;
}

std::optional<crypto::Sha256Digest> forgetVerified(const fs::path& target)
{
    std::lock_guard lock(verifiedLock());
    const auto found = verifiedDigests().find(target);
    if (found == verifiedDigests().end())
        return std::nullopt;
    const auto digest = found->second;
    verifiedDigests().erase(found);
    return digest;
}

void rememberVerified(const fs::path& target, const crypto::Sha256Digest& digest)
{
    std::lock_guard lock(verifiedLock());
    verifiedDigests()[target] = digest;
}

void writeOwnerOnly(const fs::path& path, const Bytes& bytes)
{
    // The folder is flushed once by the replacement, after its last rename.
    writeFileLeavingFolderUnflushed(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                    0600);
}

// Sets the current journal's bytes aside as `previous`. A second name for the current file holds
// them without a copy: the file was flushed when it was written and is only ever replaced by a
// rename, never written again, so the bytes under the second name stay as they are when the target
// is renamed over, and nothing is left to flush but the folder's new entry. Where the file system
// has no such names, or the journal is not a plain owner-only file (the copy must be), the bytes are
// copied and flushed instead.
// Whether the copy was a second name of the current file.
bool setPreviousCopyAside(const fs::path& target, const fs::path& previous)
{
    struct stat status {};
    if (::lstat(target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0600 &&
        ::link(target.c_str(), previous.c_str()) == 0)
        return true;
    copyFileLeavingFolderUnflushed(target, previous, 0600);
    return false;
}

crypto::Sha256Digest journalFileDigest(const fs::path& path)
{
    crypto::Sha256 hash;
    readFileInPieces(path, [&hash](std::span<const std::uint8_t> piece) {
        hash.update(crypto::ByteView(piece.data(), piece.size()));
        return true;
    });
    return hash.finish();
}

// The file a digest was taken of: its identity, and its size and last change of its bytes then.
struct HashedFile {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};

    static std::optional<HashedFile> of(const struct stat& status)
    {
        if (!S_ISREG(status.st_mode))
            return std::nullopt;
        return HashedFile{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    }

    // Whether `path` names this very file, its bytes unchanged since.
    bool isNamedBy(const fs::path& path) const
    {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0)
            return false;
        const auto now = of(status);
        return now && now->device == device && now->inode == inode && now->size == size &&
               now->modified.tv_sec == modified.tv_sec && now->modified.tv_nsec == modified.tv_nsec;
    }
};

struct JournalDigest {
    crypto::Sha256Digest digest{};
    // None when the file read could not be told by its descriptor (then nothing stands for its bytes
    // but the digest).
    std::optional<HashedFile> file;
};

// The digest of the file's bytes, and which file they were read from: read through one descriptor,
// the file it names at the start and at the end of the read, unchanged meanwhile.
JournalDigest journalFileDigestOfFile(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {journalFileDigest(path), std::nullopt};
    struct Closing {
        int fd;
        ~Closing() { ::close(fd); }
    } closing{fd};
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return {journalFileDigest(path), std::nullopt};
    crypto::Sha256 hash;
    std::vector<std::uint8_t> buffer(256 * 1024);
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return {journalFileDigest(path), std::nullopt};
        if (count == 0)
            break;
        hash.update(crypto::ByteView(buffer.data(), static_cast<std::size_t>(count)));
    }
    JournalDigest result{hash.finish(), HashedFile::of(before)};
    struct stat after {};
    if (!result.file || ::fstat(fd, &after) != 0 || after.st_size != before.st_size ||
        after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        result.file.reset();
    return result;
}

// Whether the journal is large enough that hashing its current bytes beside the candidate's writing
// pays for a thread of its own (a small journal's whole save takes less than starting one).
bool hashesCurrentBytesBeside(const fs::path& target)
{
    constexpr std::uintmax_t kBytesWorthAThread = std::uintmax_t(1) << 20;
    std::error_code error;
    const auto size = fs::file_size(target, error);
    return !error && size >= kBytesWorthAThread;
}

} // namespace

fs::path journalPreviousCopyURL(const fs::path& target)
{
    return target.parent_path() / ("." + target.filename().string() + ".tessellarium-previous");
}

InterruptedJournalReplacement resolveInterruptedJournalReplacement(
    const fs::path& rawTarget, const std::function<void(const fs::path&)>& decodeFile)
{
    const fs::path target = rawTarget.lexically_normal();
    const fs::path folder = target.parent_path();
    const fs::path previous = journalPreviousCopyURL(target);
    (void)forgetVerified(target);

    // A candidate staged by a replacement in pieces that never got renamed over the target holds
    // nothing the journal relies on; a large journal's would otherwise stay for good.
    const std::string stagedPrefix = "." + target.filename().string() + ".tmp-";
    std::error_code listError;
    if (itemExists(folder))
        for (const auto& child : fs::directory_iterator(folder, listError)) {
            const auto name = child.path().filename().string();
            if (name.starts_with(stagedPrefix) && !child.is_directory(listError)) {
                std::error_code ignored;
                fs::remove(child.path(), ignored);
            }
        }

    if (!itemExists(previous))
        return InterruptedJournalReplacement::none;
    const auto decodes = [&decodeFile](const fs::path& path) {
        try {
            decodeFile(path);
            return true;
        } catch (...) {
            return false;
        }
    };
    // The new contents were renamed into place whole or not at all; when they decode, the
    // replacement got past its write and only the removal of the previous copy was missing.
    if (itemExists(target) && decodes(target)) {
        fs::remove(previous);
        (void)syncFolder(folder);
        return InterruptedJournalReplacement::keptReplacement;
    }
    if (!decodes(previous))
        throw PersistenceError(PersistenceError::Kind::rollbackFailed, target);
    const auto previousDigest = journalFileDigest(previous);
    copyFileAtomically(previous, target, 0600);
    if (journalFileDigest(target) != previousDigest)
        throw PersistenceError(PersistenceError::Kind::rollbackFailed, target);
    fs::remove(previous);
    (void)syncFolder(folder);
    return InterruptedJournalReplacement::restoredPreviousCopy;
}

void setJournalReplacementFaultInjectorForTesting(std::function<bool(JournalReplacementStep)> value)
{
    std::lock_guard lock(injectorLock());
    injector() = std::move(value);
}

namespace {

// What the replacement protocol needs of a candidate, however it is held.
struct JournalCandidate {
    // Decodes and validates the candidate, throwing when it is not the journal's record.
    std::function<void()> check;
    // Puts the candidate at the target, its bytes flushed before the rename, throwing when it cannot.
    // The folder is flushed by the replacement.
    std::function<void(const fs::path&)> writeTarget;
    // Whether the target now holds exactly the candidate.
    std::function<bool(const fs::path&)> readBackMatches;
    std::function<crypto::Sha256Digest()> digest;
};

void replaceJournal(const fs::path& rawTarget, const std::function<void(const fs::path&)>& decodeExisting,
                    const std::function<JournalCandidate()>& prepareCandidate,
                    const crypto::Sha256Digest* requiredCurrent = nullptr)
{
    const fs::path target = rawTarget.lexically_normal();
    const fs::path folder = target.parent_path();
    const fs::path previous = journalPreviousCopyURL(target);

    // Whatever happens below, the journal counts as verified again only once this call succeeds.
    const auto verified = forgetVerified(target);
    if (itemExists(previous))
        throw PersistenceError(PersistenceError::Kind::interruptedReplacement, target);
    // The current bytes are never held whole once they are known to decode: a pending snapshot's
    // journal is replaced after every package, and holding it beside the candidate would double the
    // save's memory. They are checked, copied aside and put back a piece at a time; their digest,
    // taken once, stands for them in every comparison.
    const bool hasOld = itemExists(target);
    std::optional<crypto::Sha256Digest> oldDigest;
    // A large journal's current bytes are hashed on a thread of their own while the candidate is
    // written beside them (a staged file, not yet anything the journal relies on): one after the
    // other, the two took a tree's package save twice as long as either. They are judged in the same
    // order all the same: a current journal that cannot be read or trusted fails the replacement
    // before anything the candidate's making met, and a candidate is checked only once they hold.
    // The file those bytes were read from: a previous copy that is a second name of that very file,
    // its bytes unchanged, holds them without being read once more.
    std::optional<HashedFile> oldFile;
    std::future<JournalDigest> oldDigesting;
    if (hasOld && hashesCurrentBytesBeside(target)) {
        oldDigesting = std::async(std::launch::async, [target] { return journalFileDigestOfFile(target); });
    } else if (hasOld) {
        auto read = journalFileDigestOfFile(target);
        oldDigest = read.digest;
        oldFile = read.file;
    }
    std::optional<JournalCandidate> prepared;
    std::exception_ptr preparationFailure;
    try {
        if (oldDigesting.valid())
            prepared = prepareCandidate();
    } catch (...) {
        preparationFailure = std::current_exception();
    }
    if (oldDigesting.valid()) {
        auto read = oldDigesting.get();
        oldDigest = read.digest;
        oldFile = read.file;
    }
    // A candidate made from the current text stands only on that text; a writer that found it other
    // than it expected said so too. Nothing has changed: what this process knew of the journal stays.
    const auto refusedByWriter = [&] {
        try {
            if (preparationFailure)
                std::rethrow_exception(preparationFailure);
        } catch (const JournalTextNotAsExpected&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    if (requiredCurrent && (!hasOld || *oldDigest != *requiredCurrent || refusedByWriter())) {
        if (verified)
            rememberVerified(target, *verified);
        throw JournalTextNotAsExpected();
    }
    if (hasOld && (!verified || *oldDigest != *verified)) {
        try {
            decodeExisting(target);
        } catch (...) {
            throw PersistenceError(PersistenceError::Kind::existingAuthorityUnreadable, target);
        }
    }
    if (preparationFailure)
        std::rethrow_exception(preparationFailure);
    if (!prepared) {
        try {
            prepared = prepareCandidate();
        } catch (const JournalTextNotAsExpected&) {
            if (verified)
                rememberVerified(target, *verified);
            throw;
        }
    }
    const auto& candidate = *prepared;
    try {
        candidate.check();
    } catch (...) {
        throw PersistenceError(PersistenceError::Kind::candidateUnreadable, target);
    }
    fs::create_directories(folder);
    if (hasOld) {
        try {
            failIfInjected(JournalReplacementStep::writePreviousCopy, previous);
            const bool secondName = setPreviousCopyAside(target, previous);
            // A second name of the file whose bytes were hashed, unchanged since, holds exactly those
            // bytes: a large tree's journal is not read whole once more for them. Any other copy is
            // read back.
            const bool holdsHashedBytes = secondName && oldFile && oldFile->isNamedBy(previous);
            if (!holdsHashedBytes && journalFileDigest(previous) != *oldDigest)
                throw PersistenceError(PersistenceError::Kind::rollbackPreparationFailed, target);
        } catch (...) {
            std::error_code ignored;
            fs::remove(previous, ignored);
            throw PersistenceError(PersistenceError::Kind::rollbackPreparationFailed, target);
        }
    }
    try {
        failIfInjected(JournalReplacementStep::writeTarget, target);
        candidate.writeTarget(target);
        // With no previous copy there is no later flush; with one, the flush after its removal
        // covers the target's rename too. A folder that cannot be flushed undoes nothing.
        if (!hasOld)
            (void)syncFolder(folder);
        const bool readBackMatches = candidate.readBackMatches(target);
        const bool readBackDamaged = injected(JournalReplacementStep::readBackTarget);
        if (!readBackMatches || readBackDamaged)
            throw PersistenceError(PersistenceError::Kind::persistedMismatch, target);
        if (hasOld) {
            failIfInjected(JournalReplacementStep::removePreviousCopy, previous);
            fs::remove(previous);
            if (itemExists(previous))
                throw PersistenceError(PersistenceError::Kind::interruptedReplacement, target);
            syncFolder(folder);
        }
        rememberVerified(target, candidate.digest());
    } catch (...) {
        if (!hasOld) {
            std::error_code error;
            if (itemExists(target) && (fs::remove(target, error), error))
                throw PersistenceError(PersistenceError::Kind::rollbackFailed, target);
            throw;
        }
        try {
            failIfInjected(JournalReplacementStep::writeRollback, target);
            copyFileAtomically(previous, target, 0600);
            if (journalFileDigest(target) != *oldDigest)
                throw PersistenceError(PersistenceError::Kind::rollbackFailed, target);
        } catch (...) {
            throw PersistenceError(PersistenceError::Kind::rollbackFailed, target);
        }
        std::error_code ignored;
        fs::remove(previous, ignored);
        syncFolder(folder);
        throw;
    }
}

} // namespace

namespace {

// A record held whole in memory: the journal on disk and the candidate are decoded by the same
// function, and the candidate is put at the target by `writeTarget`.
void replaceWithWholeRecord(const fs::path& target, const Bytes& candidate,
                            const std::function<void(const Bytes&)>& decode,
                            const std::function<void(const fs::path&)>& writeTarget,
                            const std::function<void()>& beforeCandidate = {})
{
    replaceJournal(
        target,
        [&decode](const fs::path& current) {
            const Bytes bytes = readWholeFileBytes(current);
            decode(bytes);
        },
        [&] {
            if (beforeCandidate)
                beforeCandidate();
            JournalCandidate held;
            held.check = [&] { decode(candidate); };
            held.writeTarget = writeTarget;
            // Equal byte for byte to the candidate decoded above, so the read-back decodes as it did.
            // The file is compared a piece at a time, for the same reason as above.
            held.readBackMatches = [&](const fs::path& path) { return fileHoldsExactly(path, candidate); };
            held.digest = [&] { return crypto::sha256(candidate); };
            return held;
        });
}

} // namespace

void persistAuthoritativeFile(const fs::path& target, const Bytes& candidate,
                              const std::function<void(const Bytes&)>& decode)
{
    replaceWithWholeRecord(target, candidate, decode,
                           [&](const fs::path& path) { writeOwnerOnly(path, candidate); });
}

void persistAuthoritativeFileInItsTurn(const fs::path& target, const Bytes& candidate,
                                       const std::function<void(const Bytes&)>& decode,
                                       const std::function<void()>& awaitTurn)
{
    // Staged where the atomic write of the target would stage it, and flushed, first: a file beside
    // the journal that nothing relies on, removed on every way out but its rename. The current
    // journal is judged after it, as a replacement in pieces judges it while its candidate is written,
    // and the turn is awaited only once that journal holds: then only the previous copy, the rename
    // and the folder's flush are left for after it.
    const fs::path normalized = target.lexically_normal();
    fs::create_directories(normalized.parent_path());
    StagedFile staged(stagingPathBeside(normalized), 0600);
    std::error_code error = staged.creationError();
    if (!error)
        error = staged.write(std::span<const std::uint8_t>(candidate.data(), candidate.size()));
    if (!error)
        error = staged.sync();
    if (error)
        throw fs::filesystem_error("The file could not be written", normalized, error);
    replaceWithWholeRecord(
        target, candidate, decode,
        [&](const fs::path& path) {
            if (const auto published = staged.publish(path); published)
                throw fs::filesystem_error("The file could not be written", path, published);
        },
        awaitTurn);
}

namespace {

crypto::Sha256Digest persistInPieces(const fs::path& target, const CandidateWriter& writeCandidate,
                                     const std::function<void(const fs::path&)>& decodeFile,
                                     const std::function<void()>& checkCandidate,
                                     const crypto::Sha256Digest* requiredCurrent,
                                     bool checksBesideWriting = false)
{
    // The candidate is staged where the atomic write of the target would stage it, before its check,
    // and only renamed over the target once the current bytes are safe beside it. Its digests, taken
    // as it is written (of each piece, and of all of it for the caller), stand for it in the read-back.
    std::shared_ptr<StagedFile> staged;
    JournalWrittenDigests written;
    crypto::Sha256Digest candidateDigest{};
    // A check run beside the writing; whatever ends the replacement first waits for it here (its
    // outcome then unheard), since it reads the caller's values.
    std::future<void> checking;
    replaceJournal(
        target, decodeFile,
        [&] {
            const fs::path normalized = target.lexically_normal();
            fs::create_directories(normalized.parent_path());
            staged = std::make_shared<StagedFile>(stagingPathBeside(normalized), 0600);
            if (const auto error = staged->creationError())
                throw fs::filesystem_error("The file could not be written", normalized, error);
            if (checksBesideWriting && checkCandidate) {
                try {
                    checking = std::async(std::launch::async, checkCandidate);
                } catch (const std::system_error&) {
                    // Without a thread for it, the check runs after the writing.
                }
            }
            DigestBeside hash;
            std::error_code writeError;
            writeCandidate([&](std::span<const std::uint8_t> piece) {
                if (writeError)
                    return;
                hash.add(piece);
                writeError = staged->write(piece);
            });
            written = hash.finish();
            candidateDigest = written.whole;
            if (!writeError)
                writeError = staged->sync();
            if (writeError)
                throw fs::filesystem_error("The file could not be written", normalized, writeError);
            JournalCandidate streamed;
            streamed.check = [&] {
                // The values are checked here, not beside the writing, unless the caller said both may
                // read them at once: the caller's entries may come from a reader that decodes each into
                // one place of its own, which the writer uses too.
                if (checking.valid())
                    checking.get();
                else if (checkCandidate)
                    checkCandidate();
                else
                    decodeFile(staged->temporaryPath());
            };
            streamed.writeTarget = [&](const fs::path& path) {
                if (const auto error = staged->publish(path); error)
                    throw fs::filesystem_error("The file could not be written", path, error);
            };
            // Every piece is read back and compared with its digest taken as it was written.
            streamed.readBackMatches = [&](const fs::path& path) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    throw fs::filesystem_error("The file could not be read", path,
                                               std::error_code(errno, std::generic_category()));
                struct Closing {
                    int fd;
                    ~Closing() { ::close(fd); }
                } closing{fd};
                return descriptorHoldsWrittenPieces(fd, 0, written, path);
            };
            streamed.digest = [&] { return candidateDigest; };
            return streamed;
        },
        requiredCurrent);
    return candidateDigest;
}

} // namespace

crypto::Sha256Digest persistAuthoritativeFileInPieces(const fs::path& target,
                                                      const CandidateWriter& writeCandidate,
                                                      const std::function<void(const fs::path&)>& decodeFile,
                                                      const std::function<void()>& checkCandidate,
                                                      bool checksBesideWriting)
{
    return persistInPieces(target, writeCandidate, decodeFile, checkCandidate, nullptr, checksBesideWriting);
}

crypto::Sha256Digest persistAuthoritativeFileInPiecesFrom(
    const fs::path& target, const crypto::Sha256Digest& currentDigest, const CandidateWriter& writeCandidate,
    const std::function<void(const fs::path&)>& decodeFile, const std::function<void()>& checkCandidate)
{
    return persistInPieces(target, writeCandidate, decodeFile, checkCandidate, &currentDigest);
}

namespace {

std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

} // namespace

void appendAuthoritativeRecord(const fs::path& rawFile, const CandidateWriter& writeRecord, bool startsFile,
                               const std::function<void()>& check, const std::function<void()>& checkWritten)
{
    const fs::path file = rawFile.lexically_normal();
    try {
        check();
    } catch (...) {
        throw PersistenceError(PersistenceError::Kind::candidateUnreadable, file);
    }
    fs::create_directories(file.parent_path());
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (startsFile ? O_TRUNC : 0), 0600);
    if (fd < 0)
        throw fs::filesystem_error("The file could not be written", file, lastError());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const off_t earlierEnd = ::lseek(fd, 0, SEEK_END);
    if (earlierEnd < 0)
        throw fs::filesystem_error("The file could not be written", file, lastError());
    try {
        failIfInjected(JournalReplacementStep::writeTarget, file);
        if (::fchmod(fd, 0600) != 0)
            throw fs::filesystem_error("The file could not be written", file, lastError());
        // Pieces are gathered to about the size the kernel copies fastest (see writeFully): a small
        // record still goes in one write.
        constexpr std::size_t kPiece = 256 * 1024;
        Bytes gathered;
        // Read back by its pieces alone: nothing names a record by its digest.
        DigestBeside hash(false);
        std::uint64_t written = 0;
        std::error_code writeError;
        const auto writeOut = [&](std::span<const std::uint8_t> bytes) {
            if (!writeError && !bytes.empty())
                writeError = writeFully(
                    fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        };
        writeRecord([&](std::span<const std::uint8_t> piece) {
            if (writeError)
                return;
            hash.add(piece);
            written += piece.size();
            if (gathered.size() + piece.size() > kPiece) {
                writeOut(gathered);
                gathered.clear();
            }
            if (piece.size() >= kPiece)
                writeOut(piece);
            else
                gathered.insert(gathered.end(), piece.begin(), piece.end());
        });
        writeOut(gathered);
        const auto digests = hash.finish();
        if (writeError)
            throw fs::filesystem_error("The file could not be written", file, writeError);
        try {
            checkWritten();
        } catch (...) {
            throw PersistenceError(PersistenceError::Kind::candidateUnreadable, file);
        }
        if (::fsync(fd) != 0)
            throw fs::filesystem_error("The file could not be written", file, lastError());
        if (startsFile)
            (void)syncFolder(file.parent_path());
        bool readBackMatches = false;
        try {
            readBackMatches =
                digests.size == written && descriptorHoldsWrittenPieces(fd, earlierEnd, digests, file);
        } catch (const fs::filesystem_error&) {
            // A record that cannot be read back did not read back exactly.
        }
        if (!readBackMatches || injected(JournalReplacementStep::readBackTarget))
            throw PersistenceError(PersistenceError::Kind::persistedMismatch, file);
    } catch (...) {
        // The record is taken out again, so that the file ends where it ended before this call.
        if (injected(JournalReplacementStep::writeRollback) || ::ftruncate(fd, earlierEnd) != 0 || ::fsync(fd) != 0)
            throw PersistenceError(PersistenceError::Kind::rollbackFailed, file);
        throw;
    }
}

} // namespace tess
