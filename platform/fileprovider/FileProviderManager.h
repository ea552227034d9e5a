#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The program's side of the on-demand files domain: registering and removing the domain with the
// system and asking it to read a container's items again. Every call answers through its completion,
// later and on the main thread; a completion never runs after its manager is gone.
namespace tess::fileprovider {

// One domain as the program describes it; two descriptions name the same domain when their
// identifiers are equal.
struct Domain {
    std::string identifier;
    std::string displayName;
    bool hidden = false;
    bool operator==(const Domain&) const = default;
};

// What a call reported: the error's family, its code within it and a sentence for a person.
struct ManagerError {
    std::string domain;
    int code = 0;
    std::string description;
    bool operator==(const ManagerError&) const = default;
};

// The family of the domain layer's own errors, and its refusal to add a domain while an older
// version of the extension still serves it (reported while the file manager switches to an update).
inline constexpr const char* kErrorDomain = "TessellariumFileProviderErrorDomain";
inline constexpr int kOlderExtensionVersionRunning = -2003;

// The containers every domain has besides its items.
inline constexpr const char* kWorkingSetContainer = "working-set";
inline constexpr const char* kRootContainer = "root";

class Manager {
public:
    using Completion = std::function<void(std::optional<ManagerError>)>;
    using DomainsCompletion = std::function<void(std::vector<Domain>, std::optional<ManagerError>)>;

    virtual ~Manager() = default;

    virtual void getDomains(DomainsCompletion completion) = 0;
    virtual void addDomain(const Domain& domain, Completion completion) = 0;
    virtual void removeDomain(const Domain& domain, Completion completion) = 0;
    // Asks the domain's enumerator of one container to read its items again.
    virtual void signalEnumerator(const Domain& domain, const std::string& containerIdentifier,
                                  Completion completion) = 0;
    // Drops the local copy of one item: it becomes dataless again and its next open fetches the
    // stored contents once more. An item open for changes keeps its copy and the call fails.
    virtual void evictItem(const Domain& domain, const std::string& itemIdentifier,
                           Completion completion) = 0;
    // Answers once the domain has settled: what it was asked before has been carried out.
    virtual void waitForStabilization(const Domain& domain, Completion completion) = 0;
    // Asks the domain to bring the item's newest contents to its local copy, so that a reader of the
    // copy sees every change made through the domain.
    virtual void requestContentModification(const Domain& domain, const std::string& itemIdentifier,
                                            Completion completion) = 0;
};

// A manager that keeps the registered domains in this process and serves nothing: no mount presents
// the domain's items yet. It answers every call as the system would (adding is idempotent, removing an
// unknown domain fails, signalling an unregistered domain fails) on the next turn of the event loop,
// and keeps each call as one line ("add warped-files", "signal warped-files root", "evict warped-files
// <item>", "stabilize warped-files", "request-contents warped-files <item>", ...). It holds no item's
// contents, so an eviction or a request for contents of a registered domain has nothing to do.
class InProcessManager final : public Manager {
public:
    InProcessManager();
    ~InProcessManager() override;

    void getDomains(DomainsCompletion completion) override;
    void addDomain(const Domain& domain, Completion completion) override;
    void removeDomain(const Domain& domain, Completion completion) override;
    void signalEnumerator(const Domain& domain, const std::string& containerIdentifier,
                          Completion completion) override;
    void evictItem(const Domain& domain, const std::string& itemIdentifier, Completion completion) override;
    void waitForStabilization(const Domain& domain, Completion completion) override;
    void requestContentModification(const Domain& domain, const std::string& itemIdentifier,
                                    Completion completion) override;

    const std::vector<std::string>& calls() const;

    // Shared with the completions still queued, which hold it weakly.
    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace tess::fileprovider
