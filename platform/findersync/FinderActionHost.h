#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The file manager's side of an action extension: it hands the extension a request whose input items
// carry the selected files, each as an attachment that loads a file URL, and waits for the extension to
// complete or cancel the request. The Dolphin service menu and the desktop entry's actions start the
// action's program with the selection on its command line; the program builds such a request from it.
namespace tess::findersync {

inline constexpr const char* kFileURLTypeIdentifier = "public.file-url";

// What an attachment delivers: a URL's text, the bytes of a URL's data representation, or something
// else (such as an item of another type).
struct OtherProviderItem {
    bool operator==(const OtherProviderItem&) const = default;
};
using ProviderItem = std::variant<std::string, std::vector<std::uint8_t>, OtherProviderItem>;

struct ItemProvider {
    std::vector<std::string> registeredTypeIdentifiers;
    // Loads the item of a type; the completion may run on any thread, with an item or an error text.
    using Completion = std::function<void(std::optional<ProviderItem>, std::optional<std::string> error)>;
    std::function<void(const std::string& typeIdentifier, Completion)> loadItem;

    bool hasItemConformingTo(const std::string& typeIdentifier) const;
};

struct ExtensionItem {
    std::vector<ItemProvider> attachments;
};
// An input item that is no extension item.
struct OtherInputItem {};
using InputItem = std::variant<ExtensionItem, OtherInputItem>;

struct ActionError {
    std::string domain;
    int code = 0;
    std::string localizedDescription;
    bool operator==(const ActionError&) const = default;
};

// One request. Exactly one of complete and cancel ends it; later calls are ignored.
class ExtensionContext {
public:
    explicit ExtensionContext(std::vector<InputItem> inputItems) : inputItems_(std::move(inputItems)) {}
    virtual ~ExtensionContext() = default;
    const std::vector<InputItem>& inputItems() const { return inputItems_; }
    void completeRequest();
    void cancelRequest(const ActionError& error);

    bool isFinished() const { return completed_ || error_.has_value(); }
    bool completed() const { return completed_; }
    const std::optional<ActionError>& error() const { return error_; }
    // Runs once when the request ends.
    std::function<void()> onFinished;

private:
    std::vector<InputItem> inputItems_;
    bool completed_ = false;
    std::optional<ActionError> error_;
};

// A request from a command line: one extension item per argument (a path or a "file://" URL), its one
// attachment loading the argument's file URL on a worker thread.
std::shared_ptr<ExtensionContext> extensionContextForArguments(const std::vector<std::string>& arguments);

// The file URL of a path, percent-encoded.
std::string fileURLOfPath(const std::string& path);

} // namespace tess::findersync
