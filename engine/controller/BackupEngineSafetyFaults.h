#pragma once

#include "core/BackupEngineError.h"

#include <map>
#include <string>

namespace tess {

// The saved state the engine found unreadable (or could not replace) since launch, one text per kind.
// While any is recorded, storage mutation is refused; the controller shows each as it is recorded.
class BackupEngineSafetyFaults {
public:
    using Kind = BackupEnginePersistedStateSafetyFaultKind;
    using Faults = std::map<Kind, std::string>;

    bool empty() const { return faults_.empty(); }
    bool contains(Kind kind) const { return faults_.contains(kind); }
    // The text of a recorded fault; throws std::out_of_range for one that is not recorded.
    const std::string& at(Kind kind) const { return faults_.at(kind); }
    Faults::const_iterator find(Kind kind) const { return faults_.find(kind); }
    Faults::const_iterator begin() const { return faults_.begin(); }
    Faults::const_iterator end() const { return faults_.end(); }

    void record(Kind kind, const std::string& text) { faults_[kind] = text; }
    void clear(Kind kind) { faults_.erase(kind); }
    void clearAll() { faults_.clear(); }

private:
    Faults faults_;
};

} // namespace tess
