#pragma once

#include <exception>
#include <string>

namespace tess {

// A daemon answer (or a file of the daemon side) that does not have the form its record requires.
// Either the whole record is read or this is thrown; nothing half-filled exists.
class RenterdDecodingError : public std::exception {
public:
    enum class Kind {
        notJSON,
        wrongType,
        missingMember,
        outOfRange,
        invalidDate,
    };

    RenterdDecodingError(Kind kind, std::string path);

    Kind kind() const { return kind_; }
    // Where in the document: "spending.sectorRoots", "[2].id", or empty for the document itself.
    const std::string& path() const { return path_; }
    const char* what() const noexcept override { return sentence_.c_str(); }


private:
    Kind kind_;
    std::string path_;
    std::string sentence_;
};

} // namespace tess
