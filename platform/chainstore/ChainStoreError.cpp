/*
 * Builds the whole message once at construction, from a fixed sentence per kind plus an optional
 * detail.
 */
#include "platform/chainstore/ChainStoreError.h"

namespace tess::chainstore {

ChainStoreError::ChainStoreError(Kind kind, std::string detail) : kind_(kind)
{
    // There is no default case, so a new kind needs its own case here, or its message would lack
    // the leading sentence.
    switch (kind) {
    case Kind::notInitialised:
        message_ = "The consensus database holds no chain store";
        break;
    case Kind::unsupportedVersion:
        message_ = "The chain store has an unsupported version";
        break;
    case Kind::needsMigration:
        message_ = "The chain store has an older layout that needs a migration by the storage daemon";
        break;
    case Kind::wrongNetwork:
        message_ = "The chain store belongs to another network";
        break;
    case Kind::legacyDatabase:
        message_ = "The consensus database is from an old daemon and holds no chain store";
        break;
    case Kind::missingTip:
        message_ = "The chain store has no chain tip";
        break;
    case Kind::damagedEntry:
        message_ = "The chain store has a damaged entry";
        break;
    case Kind::readOnly:
        message_ = "The chain database is open read-only";
        break;
    }
    // The sentences above omit their full stop so that the detail fits in: "The chain store has no
    // chain tip (no block at height 7)."
    if (!detail.empty()) {
        message_ += " (" + detail + ")";
    }
    message_ += ".";
}

} // namespace tess::chainstore
