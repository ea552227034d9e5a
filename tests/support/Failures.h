#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

// What a call threw, for tests that check refusals.
namespace tess::test {

// What running `run` threw, or null when it returned.
template <class F> std::exception_ptr failureOf(F&& run)
{
    try {
        std::forward<F>(run)();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A copy of the error of type E inside `failure` (E is the error's own class, not a base it would be
// sliced to); none for null or an error of another type.
template <class E> std::optional<E> errorOf(const std::exception_ptr& failure)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const E& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

// The sentence of the error of type E (or a class derived from it) that `run` threw, "no failure"
// when it returned. Any other error fails the test.
template <class E = std::exception, class F> std::string failureTextOf(F&& run)
{
    const auto failure = failureOf(std::forward<F>(run));
    if (!failure)
        return "no failure";
    try {
        std::rethrow_exception(failure);
    } catch (const E& error) {
        return error.what();
    } catch (...) {
        ADD_FAILURE() << "the call threw an error other than " << typeid(E).name();
    }
    return "other failure";
}

} // namespace tess::test
