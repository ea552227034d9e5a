#include "app/presentation/TessellariumOperationTexts.h"

#include <regex>

namespace tess {

std::string defaultOperationDetail(TessellariumOperationKind kind)
{
    using K = TessellariumOperationKind;
    switch (kind) {
    case K::idle:
        return "Tessellarium is ready.";
    case K::backup:
        return "Checking protected items for changes.";
    case K::backupRestore:
        return "Restoring selected files.";
    case K::storageMaintenance:
        return "1 of 1: Checking protected storage.";
    case K::storageCompaction:
        return "1 of 1: Optimizing Backup and Zira storage.";
    case K::ziz3OreveDatabaseMaintenance:
        return "1 of 1: Optimizing Ziz3 Oreve data.";
    case K::seedRecovery:
        return "Recovering Tessellarium data.";
    case K::commonDocumentsBackup:
        return "Protecting Common Documents.";
    case K::commonDocumentsRestore:
        return "Restoring Common Documents.";
    case K::commonDocumentsMaintenance:
        return "1 of 1: Cleaning old Common Documents backups.";
    case K::dataDeletion:
        return "Deleting selected data safely.";
    case K::warpUpload:
        return "Protecting selected files with Zira.";
    case K::warpRestore:
        return "Restoring selected warped files.";
    case K::warpMaterialize:
        return "Opening the selected warped file.";
    case K::warpCacheMaintenance:
        return "1 of 1: Updating local Zira files.";
    }
    return "Tessellarium is ready.";
}

std::string customerDetailLine(const std::optional<std::string>& text)
{
    std::string value = text.value_or("");
    const auto first = value.find_first_not_of(" \t\r\n");
    value = first == std::string::npos ? std::string()
                                       : value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
    if (value.empty())
        value = "Checking protected storage.";
    static const std::regex counter("^[0-9]+ of [0-9]+:");
    if (std::regex_search(value, counter))
        return value;
    return "1 of 1: " + value;
}

std::string gateDetailLine(TessellariumOperationKind kind, const TessellariumOperationGateState& gate)
{
    std::optional<std::string> source;
    if (!gate.pendingForegroundKind)
        source = gate.isCustomerVisible && gate.customerDetail ? gate.customerDetail
                                                               : std::optional(defaultOperationDetail(kind));
    else
        source = gate.pendingForegroundCustomerDetail ? gate.pendingForegroundCustomerDetail
                                                      : std::optional(defaultOperationDetail(kind));
    return customerDetailLine(source);
}

} // namespace tess
