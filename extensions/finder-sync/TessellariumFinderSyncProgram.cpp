/*
 * Checks the arguments, builds the host and the extension in the same way for each mode, and then
 * answers once, runs one action or serves requests. Only serving enters the Qt event loop, so a
 * QCoreApplication must exist before that call.
 */
#include "extensions/finder-sync/TessellariumFinderSyncProgram.h"

#include "extensions/finder-sync/TessellariumFinderSyncExtension.h"
#include "platform/base/Paths.h"
#include "platform/findersync/FinderSyncHost.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tess {

std::filesystem::path extensionResourcesFolder(const std::string& name)
{
    // An empty variable counts as unset.
    if (const char* configured = std::getenv("TESSELLARIUM_RESOURCES"); configured && *configured)
        return std::filesystem::path(configured) / "extensions" / name;
    // <bundle>/lib/tessellarium/extensions/<program> -> <bundle>/share/tessellarium/extensions/<name>
    return (paths::executableDirectory() / ".." / ".." / ".." / "share" / "tessellarium" / "extensions" /
            name)
        .lexically_normal();
}

int runFinderSyncProgram(const std::vector<std::string>& arguments)
{
    // The emptiness test must come first, as the others read arguments[0]. An invoke without items
    // is accepted.
    if (arguments.empty() ||
        !(arguments[0] == "--serve" || (arguments[0] == "--request" && arguments.size() == 2) ||
          (arguments[0] == "--invoke" && arguments.size() >= 2))) {
        std::fprintf(
            stderr,
            "usage: tessellarium-finder-sync --serve | --request <json> | --invoke <action> <item>...\n");
        return 2;
    }
    // The extension keeps a reference to its controller, so the host is declared first and
    // destroyed last.
    findersync::Host host;
    TessellariumFinderSyncExtension extension(
        host, TessellariumFinderSyncEnvironment::process(extensionResourcesFolder("finder-sync")));
    host.attach(extension);
    if (arguments[0] == "--request") {
        std::cout << findersync::answerRequestLine(host, extension, arguments[1]) << std::endl;
        return 0;
    }
    if (arguments[0] == "--invoke") {
        findersync::MenuItem item;
        item.action = arguments[1];
        // With no items this is an empty list, not an unset value.
        item.representedObject = std::vector<std::string>(arguments.begin() + 2, arguments.end());
        return host.chooseMenuItem(item) ? 0 : 1;
    }
    findersync::RequestServer server(
        host, extension, 0,
        [](const std::string& answer) {
            // Written by length, so a zero byte would not cut the answer short. Without the flush,
            // an answer could stay in the buffer of a pipe while the reader waits for it.
            std::fwrite(answer.data(), 1, answer.size(), stdout);
            std::fflush(stdout);
        },
        [] { QCoreApplication::quit(); });
    // Blocks until quit() is called, which gives status 0. The server, extension and host are
    // locals of this function and so outlive the loop.
    return QCoreApplication::exec();
}

} // namespace tess
