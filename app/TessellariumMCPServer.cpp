/*
 * Tears down the process-wide server: the stored cancel callbacks run first, then each connection
 * not yet completed is cancelled and told that it has ended.
 */
#include "app/TessellariumMCPServer.h"

namespace tess {

TessellariumMCPServer& TessellariumMCPServer::shared()
{
    static TessellariumMCPServer server;
    return server;
}

void TessellariumMCPServer::stop()
{
    if (auto cancel = std::exchange(listenerRestartTaskCancel, nullptr))
        cancel();
    if (auto cancel = std::exchange(listenerCancel, nullptr))
        cancel();
    isListenerReady = false;
    // Emptied before the callbacks run, so one that changes the map or calls stop() again cannot
    // disturb this loop.
    auto connections = std::exchange(activeConnections, {});
    for (auto& [identifier, connection] : connections) {
        if (!connection || connection->didComplete)
            continue;
        connection->didComplete = true;
        if (connection->cancelConnection)
            connection->cancelConnection();
        if (connection->onCompletion)
            connection->onCompletion();
    }
}

} // namespace tess
