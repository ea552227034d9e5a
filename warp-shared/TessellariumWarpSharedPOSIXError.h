#pragma once

#include <string>
#include <system_error>

namespace tess {

// A failure of a POSIX call on the shared Zira state: its code is the errno read right after the call
// (generic category), its description one whole sentence that says what could not be done.
class TessellariumWarpSharedPOSIXError : public std::system_error {
public:
    TessellariumWarpSharedPOSIXError(int code, std::string description)
        : std::system_error(code, std::generic_category()), description_(std::move(description))
    {
    }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

} // namespace tess
