#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tess {

struct ConsensusMaintenanceFlags {
    std::string db;
    std::uint64_t retainBlocks = 20000;
    std::uint64_t checkIndexHeight = 0;
    std::string checkIndexID;
    bool operator==(const ConsensusMaintenanceFlags&) const = default;
};

struct ConsensusMaintenanceFlagParse {
    // Set when the run goes on; otherwise the process ends with `exitStatus` after printing `diagnostics`
    // (the parser's message and the usage text) on standard error.
    std::optional<ConsensusMaintenanceFlags> flags;
    int exitStatus = 0;
    std::string diagnostics;
};

// Parses the arguments after the program name the way Go's flag package does: "-name value",
// "-name=value", one or two dashes, "--" ends the flags, the first non-flag argument ends them too;
// numbers take Go's integer literal forms (0x, 0o, 0b, leading 0 for octal, underscores).
ConsensusMaintenanceFlagParse parseConsensusMaintenanceFlags(const std::string& programName,
                                                             const std::vector<std::string>& arguments);

// Go's base-0 unsigned parse; none with `rangeError` false for a syntax error, true for overflow.
std::optional<std::uint64_t> parseGoUnsigned(const std::string& text, bool& rangeError);

} // namespace tess
