#pragma once

#include <exception>
#include <string>

namespace tess {

// A failure of the helper; `what()` is the one line it prints on standard error.
class ConsensusMaintenanceError : public std::exception {
public:
    enum class Kind {
        // An argument failed validation.
        invalidArgument,
        // A step failed; the text is the step's prefix and the underlying error.
        stepFailed,
    };

    ConsensusMaintenanceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    // "<prefix>: <underlying error's text>".
    static ConsensusMaintenanceError step(const std::string& prefix, const std::exception& underlying)
    {
        return {Kind::stepFailed, prefix + ": " + underlying.what()};
    }

    Kind kind() const { return kind_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

} // namespace tess
