/*
 * Turns command-line arguments into one request for an action extension and sees that the request
 * ends once. Each usable argument becomes a file URL inside its own item, whose attachment hands
 * the URL over from a worker thread. Completing and cancelling share one finished check, so
 * whichever comes first wins and the callback runs for that one only.
 */
#include "platform/findersync/FinderActionHost.h"

#include "platform/EventLoop.h"
#include "platform/findersync/FinderSyncHost.h"

#include <QString>
#include <QUrl>

#include <algorithm>

namespace tess::findersync {

bool ItemProvider::hasItemConformingTo(const std::string& typeIdentifier) const
{
    return std::find(registeredTypeIdentifiers.begin(), registeredTypeIdentifiers.end(), typeIdentifier) !=
           registeredTypeIdentifiers.end();
}

void ExtensionContext::completeRequest()
{
    if (isFinished())
        return;
    // Set before the callback, so that onFinished finds the request ended and another ending from
    // inside it does nothing.
    completed_ = true;
    if (onFinished)
        onFinished();
}

void ExtensionContext::cancelRequest(const ActionError& error)
{
    if (isFinished())
        return;
    error_ = error;
    if (onFinished)
        onFinished();
}

std::string fileURLOfPath(const std::string& path)
{
    return QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
}

std::shared_ptr<ExtensionContext> extensionContextForArguments(const std::vector<std::string>& arguments)
{
    std::vector<InputItem> items;
    for (const auto& argument : arguments) {
        // A relative argument is the file manager's path from its own folder, which is ours too.
        std::string url;
        if (const auto path = pathOfFileURL(argument))
            url = fileURLOfPath(*path);
        else if (!argument.empty())
            url = fileURLOfPath(QUrl::fromUserInput(QString::fromStdString(argument), QStringLiteral("."),
                                                    QUrl::AssumeLocalFile)
                                    .toLocalFile()
                                    .toStdString());
        // An argument that names no local file, such as an empty one or a web address, adds no
        // item, so the request can hold fewer items than arguments.
        if (url.empty())
            continue;
        ItemProvider provider;
        provider.registeredTypeIdentifiers = {kFileURLTypeIdentifier};
        provider.loadItem = [url](const std::string& type, ItemProvider::Completion completion) {
            eventloop::runOnWorkerThread([url, type, completion = std::move(completion)] {
                if (type == kFileURLTypeIdentifier)
                    completion(ProviderItem(url), std::nullopt);
                else
                    completion(std::nullopt, "The item has no " + type + ".");
            });
        };
        items.emplace_back(ExtensionItem{{std::move(provider)}});
    }
    return std::make_shared<ExtensionContext>(std::move(items));
}

} // namespace tess::findersync
