// The file manager's badges and menu: the program the file managers' integrations start (see
// TessellariumFinderSyncProgram.h for its command line).

#include "extensions/finder-sync/TessellariumFinderSyncProgram.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return tess::runFinderSyncProgram(arguments);
}
