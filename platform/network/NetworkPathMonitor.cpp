#include "platform/network/NetworkPathMonitor.h"

#include <QNetworkInformation>
#include <QObject>

namespace tess {
namespace {

class SystemNetworkPathMonitor final : public NetworkPathMonitor {
public:
    ~SystemNetworkPathMonitor() override
    {
        for (auto& connection : connections_)
            QObject::disconnect(connection);
    }

    void start(Handler handler) override
    {
        handler_ = std::move(handler);
        auto* information = QNetworkInformation::instance();
        if (!information && QNetworkInformation::loadDefaultBackend())
            information = QNetworkInformation::instance();
        if (information) {
            const auto deliver = [this] { handler_(current()); };
            connections_.push_back(
                QObject::connect(information, &QNetworkInformation::reachabilityChanged, deliver));
            connections_.push_back(
                QObject::connect(information, &QNetworkInformation::isMeteredChanged, deliver));
        }
        handler_(current());
    }

private:
    static NetworkPathState current()
    {
        NetworkPathState state;
        if (auto* information = QNetworkInformation::instance()) {
            const auto reachability = information->reachability();
            // An unknown reachability (no backend answer yet) does not block work.
            state.isSatisfied = reachability == QNetworkInformation::Reachability::Online ||
                                reachability == QNetworkInformation::Reachability::Unknown;
            if (information->supports(QNetworkInformation::Feature::Metered))
                state.isExpensive = information->isMetered();
        }
        return state;
    }

    Handler handler_;
    std::vector<QMetaObject::Connection> connections_;
};

} // namespace

std::unique_ptr<NetworkPathMonitor> NetworkPathMonitor::system()
{
    return std::make_unique<SystemNetworkPathMonitor>();
}

} // namespace tess
