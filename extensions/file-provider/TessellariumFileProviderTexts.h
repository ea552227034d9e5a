#pragma once

#include "warp-shared/TessellariumWarpMaterializationState.h"

#include <cstdint>
#include <exception>
#include <string>

// The sentences the extension puts in front of a person, and the conditions that carry them. The
// English defaults are the binding texts; the diagnostic texts go only into the shared materialization
// state, in English.
namespace tess::fileprovider {

class CustomerErrorCondition : public std::exception {
public:
    enum class Kind {
        openFailed,
        updateFailed,
        unsupportedChange,
        itemNotOpenableOnDemand,
        ziz3OreveUnavailable,
        downloadVerificationFailed,
        warpRestoringOrRemoving,
    };
    explicit CustomerErrorCondition(Kind kind, std::string name = {});
    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    const char* what() const noexcept override { return text_.c_str(); }
    bool operator==(const CustomerErrorCondition& other) const
    {
        return kind_ == other.kind_ && name_ == other.name_;
    }
    // The file system's answer for this condition.
    int posixError() const;

private:
    Kind kind_;
    std::string name_;
    std::string text_;
};

std::string customerErrorText(const CustomerErrorCondition& condition);
std::string customerErrorDiagnosticText(const CustomerErrorCondition& condition);

struct ProgressTextRecord {
    std::string name;
    std::int64_t readyAccountCount = 0;
    std::int64_t requiredAccountCount = 0;
    TessellariumWarpSharedMaterializationPhase phase = TessellariumWarpSharedMaterializationPhase::opening;
};
std::string progressText(const ProgressTextRecord& record);

} // namespace tess::fileprovider
