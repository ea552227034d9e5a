// The file manager's Zira action, built twice from these sources: as the warp action and, with the
// restore action's bundle identifier, as the restore action. The Dolphin service menu and the desktop
// entry start it with the selected items as arguments.

#include "extensions/finder-action/TessellariumFinderActionExtension.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    return tess::runFinderActionProgram(TESS_FINDER_ACTION_BUNDLE_IDENTIFIER,
                                        std::vector<std::string>(argv + 1, argv + argc));
}
