// The on-demand files domain's own process: started by the main program when it registers the domain,
// stopped (and so unmounted) when the domain is removed or the program quits.

#include "extensions/file-provider/TessellariumFileProviderFileSystem.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    tess::fileprovider::FileSystemOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--mount")
            options.mountPoint = argv[i + 1];
        else if (flag == "--zira")
            options.warpRoot = argv[i + 1];
        else if (flag == "--cache")
            options.cacheFolder = argv[i + 1];
        else if (flag == "--activity-log")
            options.activityLogFolder = argv[i + 1];
        else if (flag == "--program-socket")
            options.programSocket = argv[i + 1];
    }
    if (options.mountPoint.empty() || options.warpRoot.empty() || options.cacheFolder.empty()) {
        std::fprintf(stderr,
                     "usage: tessellarium-file-provider --mount <folder> --zira <folder> --cache <folder> "
                     "[--activity-log <folder>] [--program-socket <socket>]\n");
        return 2;
    }
    return tess::fileprovider::serveFileSystem(options);
}
