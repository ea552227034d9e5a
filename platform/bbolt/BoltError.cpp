/*
 * Turns an error kind and an optional detail into one readable message. The constructor looks up a
 * fixed sentence for the kind, then adds the detail in brackets and the closing full stop.
 */
#include "platform/bbolt/BoltError.h"

namespace tess::bbolt {

namespace {

// The sentences have no final full stop because the constructor adds it after the detail. They are
// string literals, so the returned pointer stays valid for the whole run.
const char* sentence(BoltError::Kind kind)
{
    using K = BoltError::Kind;
    switch (kind) {
    case K::io:
        return "The database file could not be read or written";
    case K::lockTimeout:
        return "Timed out waiting for the lock on the database file";
    case K::invalidFile:
        return "The file is not a key-value database";
    case K::versionMismatch:
        return "The database file has an unsupported format version";
    case K::checksumMismatch:
        return "The database file's meta pages fail their checksums";
    case K::corrupt:
        return "The database file is damaged";
    case K::databaseReadOnly:
        return "The database is open read-only";
    case K::transactionClosed:
        return "The transaction is already closed";
    case K::transactionNotWritable:
        return "The transaction is read-only";
    case K::bucketNotFound:
        return "The bucket does not exist";
    case K::bucketExists:
        return "The bucket already exists";
    case K::bucketNameRequired:
        return "A bucket needs a non-empty name";
    case K::keyRequired:
        return "A key must not be empty";
    case K::keyTooLarge:
        return "The key is too large";
    case K::valueTooLarge:
        return "The value is too large";
    case K::incompatibleValue:
        return "The key holds a value of the other kind (bucket or plain value)";
    case K::commitFailed:
        return "The transaction could not be committed";
    }
    // Reached only by a kind that has no case above, so a newly added one still gets a message.
    return "The key-value store failed";
}

} // namespace

BoltError::BoltError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail))
{
    message_ = sentence(kind);
    // Reads the member because the parameter has already been moved from. A lockTimeout with
    // detail "a.db" gives "Timed out waiting for the lock on the database file (a.db)."; an empty
    // detail leaves out the brackets.
    if (!detail_.empty()) {
        message_ += " (" + detail_ + ")";
    }
    message_ += ".";
}

} // namespace tess::bbolt
