/*
 * Answers each file provider call from a list of domains held in memory, without contacting the
 * system. A call first writes its line to the shared state, then posts its work to the event loop,
 * so the list is read and changed only in those later turns. The queued work reaches the state
 * through a weak pointer, and the manager holds the lasting strong one.
 */
#include "platform/fileprovider/FileProviderManager.h"

#include "platform/EventLoop.h"

#include <algorithm>

namespace tess::fileprovider {

struct InProcessManager::State {
    std::vector<Domain> domains;
    std::vector<std::string> calls;
};

namespace {

// Completes on the next turn of the event loop, and not at all once the manager is gone.
template <class Work> void later(const std::shared_ptr<InProcessManager::State>& state, Work work)
{
    eventloop::postToMainThread([weak = std::weak_ptr(state), work = std::move(work)]() mutable {
        // The locked pointer keeps the state alive until the work returns, even if a completion
        // destroys the manager meanwhile.
        if (auto alive = weak.lock())
            work(*alive);
    });
}

ManagerError notRegistered(const Domain& domain)
{
    return ManagerError{kErrorDomain, -2001,
                        "The file provider domain " + domain.identifier + " is not registered."};
}

// On the next turn: no error for a registered domain, else its refusal.
void answerWhetherRegistered(const std::shared_ptr<InProcessManager::State>& state, const Domain& domain,
                             Manager::Completion completion)
{
    // The domain is copied because the caller's reference may be gone by then. Registration is
    // looked up when the turn runs, not when the call is made, so a domain whose add ran in an
    // earlier turn counts as known.
    later(state, [domain, completion = std::move(completion)](InProcessManager::State& now) {
        const bool known = std::any_of(now.domains.begin(), now.domains.end(),
                                       [&](const Domain& d) { return d.identifier == domain.identifier; });
        completion(known ? std::nullopt : std::optional(notRegistered(domain)));
    });
}

} // namespace

InProcessManager::InProcessManager() : state_(std::make_shared<State>()) {}
InProcessManager::~InProcessManager() = default;

void InProcessManager::getDomains(DomainsCompletion completion)
{
    // Written at the call itself, so the line is there even while its answer is still queued or is
    // later dropped.
    state_->calls.push_back("list");
    later(state_,
          [completion = std::move(completion)](State& state) { completion(state.domains, std::nullopt); });
}

void InProcessManager::addDomain(const Domain& domain, Completion completion)
{
    state_->calls.push_back("add " + domain.identifier);
    later(state_, [domain, completion = std::move(completion)](State& state) {
        // A domain with a known identifier is replaced in its place: adding "a", "b", then "a"
        // with a new display name leaves two entries, still with "a" first.
        const auto same = std::find_if(state.domains.begin(), state.domains.end(),
                                       [&](const Domain& d) { return d.identifier == domain.identifier; });
        if (same == state.domains.end())
            state.domains.push_back(domain);
        else
            *same = domain;
        completion(std::nullopt);
    });
}

void InProcessManager::removeDomain(const Domain& domain, Completion completion)
{
    state_->calls.push_back("remove " + domain.identifier);
    later(state_, [domain, completion = std::move(completion)](State& state) {
        // An unchanged size means nothing matched: removing "c" from "a" and "b" leaves 2 entries
        // as before, so the answer is error -2001.
        const auto before = state.domains.size();
        std::erase_if(state.domains, [&](const Domain& d) { return d.identifier == domain.identifier; });
        completion(state.domains.size() == before ? std::optional(notRegistered(domain)) : std::nullopt);
    });
}

void InProcessManager::signalEnumerator(const Domain& domain, const std::string& containerIdentifier,
                                        Completion completion)
{
    state_->calls.push_back("signal " + domain.identifier + " " + containerIdentifier);
    answerWhetherRegistered(state_, domain, std::move(completion));
}

void InProcessManager::evictItem(const Domain& domain, const std::string& itemIdentifier,
                                 Completion completion)
{
    state_->calls.push_back("evict " + domain.identifier + " " + itemIdentifier);
    answerWhetherRegistered(state_, domain, std::move(completion));
}

void InProcessManager::waitForStabilization(const Domain& domain, Completion completion)
{
    state_->calls.push_back("stabilize " + domain.identifier);
    answerWhetherRegistered(state_, domain, std::move(completion));
}

void InProcessManager::requestContentModification(const Domain& domain, const std::string& itemIdentifier,
                                                  Completion completion)
{
    state_->calls.push_back("request-contents " + domain.identifier + " " + itemIdentifier);
    answerWhetherRegistered(state_, domain, std::move(completion));
}

const std::vector<std::string>& InProcessManager::calls() const
{
    // A reference to the live list, not a copy: later calls add to it, and it ends with the state.
    return state_->calls;
}

} // namespace tess::fileprovider
