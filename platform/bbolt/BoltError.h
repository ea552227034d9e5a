#pragma once

#include <exception>
#include <string>

namespace tess::bbolt {

// The one error type of the key-value store. `what()` is a whole sentence; the detail (a path, a page
// number, the system's own error text) is folded into it.
class BoltError : public std::exception {
public:
    enum class Kind {
        io,
        lockTimeout,
        invalidFile,
        versionMismatch,
        checksumMismatch,
        corrupt,
        databaseReadOnly,
        transactionClosed,
        transactionNotWritable,
        bucketNotFound,
        bucketExists,
        bucketNameRequired,
        keyRequired,
        keyTooLarge,
        valueTooLarge,
        incompatibleValue,
        commitFailed,
    };

    BoltError(Kind kind, std::string detail = {});

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string detail_;
    std::string message_;
};

} // namespace tess::bbolt
