/*
 * Supplies the folders a backup scans by default: the documents, desktop and download folders Qt
 * reports, in that order, and no folder at all when isMCPEnabledByEnvironment() holds.
 */
#include "common-documents/TessellariumCommonDocumentsBackupController.h"

#include "core/TessellariumPathHelpers.h"
#include "core/TessellariumSharedConstants.h"

#include <QDir>
#include <QStandardPaths>

namespace tess {

std::vector<std::filesystem::path> TessellariumCommonDocumentsBackupController::defaultSourceRoots()
{
    if (isMCPEnabledByEnvironment())
        return {};
    const std::string home = resolveStandardizedFileURL(QDir::homePath().toStdString()).string();
    std::vector<std::filesystem::path> roots;
    // Qt reads the XDG user directories (user-dirs.dirs), with the usual folders where it names none.
    for (const auto location : {QStandardPaths::DocumentsLocation, QStandardPaths::DesktopLocation,
                                QStandardPaths::DownloadLocation}) {
        const QString folder = QStandardPaths::writableLocation(location);
        if (folder.isEmpty())
            continue;
        const std::filesystem::path path = folder.toStdString();
        std::error_code ignored;
        // A user directory can be configured as the home folder itself, and taking it would make
        // the whole home a source. With the error_code overload, a failed lookup counts as a
        // missing folder instead of throwing.
        if (resolveStandardizedFileURL(path.string()).string() == home || !std::filesystem::exists(path, ignored))
            continue;
        roots.push_back(path);
    }
    return roots;
}

} // namespace tess
