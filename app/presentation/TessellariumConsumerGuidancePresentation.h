#pragma once

#include "app/presentation/TessellariumControlWindowGuidance.h"

#include <optional>
#include <string>
#include <vector>

namespace tess {

enum class TessellariumConsumerExpansion;

// The window's questions about its guidance issues: which comes first, what the toggle and each section
// button say about them, and the colour a section or an action is marked with. Texts of the issues are
// returned as the guidance builder made them; composed texts are English and translated by the caller.
struct TessellariumConsumerGuidancePresentation {
    using Issue = TessellariumConsumerGuidanceIssue;
    using ColorRole = TessellariumTrayStatusPresentation::ColorRole;

    std::vector<Issue> issues;

    // The first red issue; else the first issue.
    std::optional<Issue> primaryIssue() const;
    // One sentence for all of them: the only issue's help, or the count of highlighted controls.
    std::string summaryHelpText() const;
    // Red when any issue of the section (or action) is red; else the first one's colour.
    std::optional<ColorRole> colorRole(TessellariumConsumerExpansion section) const;
    std::optional<ColorRole> colorRole(Issue::TargetAction action) const;
    // The only issue's help, or the count of highlighted items in the section.
    std::optional<std::string> helpText(TessellariumConsumerExpansion section) const;
    std::optional<std::string> helpText(Issue::TargetAction action) const;

    bool operator==(const TessellariumConsumerGuidancePresentation&) const = default;
};

// The raw name of a section ("none", "sources", "actions", "restore").
const char* rawValue(TessellariumConsumerExpansion section);

} // namespace tess
