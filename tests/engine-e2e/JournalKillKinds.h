#pragma once

// The names the kill tests give the moments inside a journal's replacement, where a child process may
// be made to stop dead.

#include "engine/journals/PersistAuthoritativeFile.h"

namespace tess::test {

// None for the rollback, which only a failure reaches.
inline const char* journalReplacementKillKind(JournalReplacementStep step)
{
    switch (step) {
    case JournalReplacementStep::writePreviousCopy:
        return "journal-copy";
    case JournalReplacementStep::writeTarget:
        return "journal-write";
    case JournalReplacementStep::readBackTarget:
        return "journal-read-back";
    case JournalReplacementStep::removePreviousCopy:
        return "journal-removal";
    case JournalReplacementStep::writeRollback:
        break;
    }
    return "journal-rollback";
}

} // namespace tess::test
