/*
 * Answers the window's questions by scanning the issues list on every call, so nothing is cached
 * and list order settles ties. The summary leans on primaryIssue when there are fewer than two
 * issues. Section queries filter by an issue's section and action queries by its action; both
 * colour queries pass that filter to strongestAttentionRole.
 */
#include "app/presentation/TessellariumConsumerGuidancePresentation.h"

#include "app/presentation/TessellariumConsumerWindowState.h"

#include <cctype>

namespace tess {

namespace {

using ColorRole = TessellariumTrayStatusPresentation::ColorRole;

} // namespace

const char* rawValue(TessellariumConsumerExpansion section)
{
    switch (section) {
    case TessellariumConsumerExpansion::none:
        return "none";
    case TessellariumConsumerExpansion::sources:
        return "sources";
    case TessellariumConsumerExpansion::actions:
        return "actions";
    case TessellariumConsumerExpansion::restore:
        return "restore";
    }
    // Reached only by a value outside the enumerators. With no default label, a compiler can warn
    // when a new enumerator lacks a case.
    return "none";
}

std::optional<TessellariumConsumerGuidanceIssue> TessellariumConsumerGuidancePresentation::primaryIssue() const
{
    // Red beats position: for non-red, red, red the second issue is returned.
    for (const auto& issue : issues)
        if (issue.colorRole == ColorRole::red)
            return issue;
    if (issues.empty())
        return std::nullopt;
    return issues.front();
}

std::string TessellariumConsumerGuidancePresentation::summaryHelpText() const
{
    // A single issue is its own primary; with none, primaryIssue is empty and the general hint is
    // used.
    if (issues.size() < 2) {
        if (const auto primary = primaryIssue())
            return primary->helpText;
        return "Show Protected, Restore, and Actions.";
    }
    return "Open the highlighted controls to resolve " + std::to_string(issues.size()) + " items.";
}

std::optional<ColorRole> TessellariumConsumerGuidancePresentation::colorRole(TessellariumConsumerExpansion section) const
{
    return strongestAttentionRole(issues, [section](const Issue& issue) { return issue.section == section; });
}

std::optional<ColorRole> TessellariumConsumerGuidancePresentation::colorRole(Issue::TargetAction action) const
{
    return strongestAttentionRole(issues, [action](const Issue& issue) { return issue.action == action; });
}

std::optional<std::string> TessellariumConsumerGuidancePresentation::helpText(TessellariumConsumerExpansion section) const
{
    std::size_t count = 0;
    // Points into issues, which this const method leaves unchanged, so it stays valid until the
    // return.
    const Issue* only = nullptr;
    for (const auto& issue : issues)
        if (issue.section == section) {
            ++count;
            if (!only)
                only = &issue;
        }
    if (count == 0)
        return std::nullopt;
    if (count == 1)
        return only->helpText;
    std::string name = rawValue(section);
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // rawValue never returns an empty string, so name[0] exists. Two issues in sources give
    // "Resolve 2 highlighted items in Sources."
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return "Resolve " + std::to_string(count) + " highlighted items in " + name + ".";
}

std::optional<std::string> TessellariumConsumerGuidancePresentation::helpText(Issue::TargetAction action) const
{
    // Unlike the section overload, this does not count matches: the first in list order supplies
    // the text.
    for (const auto& issue : issues)
        if (issue.action == action)
            return issue.helpText;
    return std::nullopt;
}

} // namespace tess
