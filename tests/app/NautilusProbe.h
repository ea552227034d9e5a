#pragma once

// Nautilus' side of the file-manager integration: the extension as the Install Lab writes it for this
// bundle, loaded by the system's Python with the Nautilus typelib (nautilus_probe.py), asked for the
// emblems and menu items of paths and made to choose one item. The probe runs in the environment of
// the moment, so it finds the shared Zira folder of whichever data root is current.

#include "app/setup/TessellariumInstallLabController.h"
#include "tests/support/FileContents.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace tess::test {

// The Nautilus extension as the Install Lab writes it for this bundle, under `folder`.
inline std::filesystem::path installNautilusExtension(const std::filesystem::path& folder)
{
    TessellariumInstallLabEnvironment environment;
    environment.bundledFileManagerIntegrations = [] {
        return std::filesystem::path(TESS_BUNDLE_RESOURCES_DIR) / "extensions" / "integrations";
    };
    environment.extensionsFolder = [] {
        return std::filesystem::path(TESS_FINDER_SYNC_EXECUTABLE).parent_path();
    };
    const auto rendered = renderedFileManagerIntegrations(environment);
    if (!rendered)
        throw std::runtime_error("The bundle holds no file-manager integrations.");
    const auto file = folder / "nautilus-python" / "extensions" / "tessellarium_nautilus.py";
    writeFileBytes(file, rendered->nautilusExtension);
    return file;
}

struct NautilusAnswer {
    std::optional<nlohmann::json> shown;
    // The typelib is missing: `errors` says so.
    bool skipped = false;
    std::string errors;
};

// Nautilus' part: the probe loads the extension with the system's Python and its typelib. `scratch`
// holds desktop data folders of the probe's own, so that no desktop entry of the person's is found and
// opening the program is left to the test.
inline NautilusAnswer askNautilus(const std::filesystem::path& scratch,
                                  const std::filesystem::path& extension, const nlohmann::json& request)
{
    NautilusAnswer answer;
    QProcess python;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", QString::fromStdString((scratch / "xdg").string()));
    environment.insert("XDG_DATA_DIRS", QString::fromStdString((scratch / "xdg-system").string()));
    python.setProcessEnvironment(environment);
    python.start("/usr/bin/python3",
                 {QString(TESS_SOURCE_ROOT) + "/tests/app/nautilus_probe.py",
                  QString::fromStdString(extension.string()), QString::fromStdString(request.dump())});
    if (!python.waitForStarted(-1)) {
        answer.errors = "the system's Python could not be started";
        return answer;
    }
    python.waitForFinished(-1);
    answer.skipped = python.exitCode() == 77;
    answer.errors = python.readAllStandardError().toStdString();
    if (python.exitCode() == 0)
        answer.shown = nlohmann::json::parse(python.readAllStandardOutput().toStdString());
    return answer;
}

} // namespace tess::test
