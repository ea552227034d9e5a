#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tess {

// What a daemon read ended with: the value, or the error that ended it. The typed reads report every
// failure here instead of throwing; a caller that wants the error thrown calls get().
template <class T> class RenterdOutcome {
public:
    static RenterdOutcome success(T value)
    {
        RenterdOutcome outcome;
        outcome.value_ = std::move(value);
        return outcome;
    }
    static RenterdOutcome failure(std::exception_ptr error)
    {
        RenterdOutcome outcome;
        outcome.error_ =
            error ? std::move(error)
                  : std::make_exception_ptr(std::logic_error("A failed daemon read carried no error."));
        return outcome;
    }

    bool succeeded() const { return value_.has_value(); }
    const std::optional<T>& value() const { return value_; }
    const std::exception_ptr& error() const { return error_; }

    // The value, or the failure rethrown.
    const T& get() const
    {
        if (error_)
            std::rethrow_exception(error_);
        return *value_;
    }

private:
    RenterdOutcome() = default;
    std::optional<T> value_;
    std::exception_ptr error_;
};

} // namespace tess
