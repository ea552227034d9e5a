/*
 * Carries a kind for code to branch on and a finished text for people, both fixed when the error
 * is made.
 */
#pragma once

#include <exception>
#include <string>

namespace tess::chainstore {

class ChainStoreError : public std::exception {
public:
    enum class Kind {
        notInitialised,
        unsupportedVersion,
        needsMigration,
        wrongNetwork,
        legacyDatabase,
        missingTip,
        damagedEntry,
        readOnly,
    };

    ChainStoreError(Kind kind, std::string detail = {});
    Kind kind() const { return kind_; }
    // The pointer refers to the error's own string, so it must not be kept beyond the error's
    // lifetime.
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

} // namespace tess::chainstore
