#pragma once

// The child side of the tests that kill the program (SIGKILL) at a drawn moment: the child reports each
// event it passes and stops dead at the chosen one (the k-th event of the chosen kind), where the
// parent kills it. Events come from the test's own seams and from the daemon requests the child sends.

#include "platform/HttpSession.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tess::test {

// The kind of event a shown step is reported as.
inline constexpr const char* kKillStep = "step";

struct KillPoint {
    std::string kind;
    int ordinal = 0;
    std::map<std::string, int> seen;
    // What the child showed last, named in the kill's line.
    std::string step = "before the work";
    std::mutex lock;

    // Work shown to the person (a step's text): reported as a step, and as `alsoAs` when given.
    void showed(const std::string& text, const char* alsoAs = nullptr)
    {
        {
            std::lock_guard guard(lock);
            step = text;
        }
        reached(kKillStep);
        if (alsoAs)
            reached(alsoAs);
    }

    // Events may come off the main thread: a thread that stops here holds the lock, so no other event
    // gets past it either.
    void reached(const std::string& eventKind)
    {
        std::lock_guard guard(lock);
        if (++seen[eventKind] != ordinal || eventKind != kind)
            return;
        std::fprintf(stdout, "KILL-POINT %s %d [%s]\n", eventKind.c_str(), ordinal, step.c_str());
        std::fflush(stdout);
        for (;;)
            ::pause();
    }
};

// The line the child printed at its kill point: what it showed last, in brackets; empty without one.
inline std::string killPointWhere(const std::string& output)
{
    const auto at = output.find("KILL-POINT ");
    if (at == std::string::npos)
        return {};
    const auto open = output.find('[', at);
    const auto end = output.find('\n', at);
    if (open == std::string::npos || open > end)
        return {};
    return output.substr(open, output.find(']', open) - open + 1);
}

// The kinds a daemon request is reported as. Every answer is a "daemon-answer" the moment its head
// arrives, before the program reads it: the daemon did the work and the program does not know yet.
// Before an object is written or deleted, the request is reported by what the key is: a manifest
// written ("manifest-write") or deleted ("manifest-deletion"), a recovery bundle written
// ("checkpoint-write") or deleted ("bundle-deletion"), a hidden compaction object deleted
// ("compaction-object-deletion"), any other object deleted ("payload-deletion"). Stopping at the k-th
// one of a kind (k > 1) stops between the (k-1)-th and the k-th.
inline std::vector<const char*> daemonRequestKillKinds(http::ExchangeMoment moment, const http::Request& request)
{
    if (moment == http::ExchangeMoment::answered)
        return {"daemon-answer"};
    constexpr std::string_view route = "/api/worker/object/";
    const auto at = request.url.find(route);
    if (at == std::string::npos)
        return {};
    const auto start = at + route.size();
    const std::string_view key = std::string_view(request.url).substr(start, request.url.find('?', start) - start);
    const bool isManifest = key.starts_with("manifest_");
    const bool isBundle = key.starts_with("_tessellarium/recovery/");
    if (request.method == "PUT") {
        if (isManifest)
            return {"manifest-write"};
        if (isBundle)
            return {"checkpoint-write"};
        return {};
    }
    if (request.method != "DELETE")
        return {};
    if (isManifest)
        return {"manifest-deletion"};
    if (isBundle)
        return {"bundle-deletion"};
    if (key.starts_with("_tessellarium/compaction/"))
        return {"compaction-object-deletion"};
    if (key.starts_with("_tessellarium/"))
        return {};
    return {"payload-deletion"};
}

// Reports the daemon requests of this process to the kill point until destroyed.
class DaemonRequestKillEvents {
public:
    explicit DaemonRequestKillEvents(KillPoint& point)
    {
        http::setExchangeObserverForTesting([&point](http::ExchangeMoment moment, const http::Request& request) {
            for (const char* kind : daemonRequestKillKinds(moment, request))
                point.reached(kind);
        });
    }
    ~DaemonRequestKillEvents() { http::setExchangeObserverForTesting(nullptr); }
    DaemonRequestKillEvents(const DaemonRequestKillEvents&) = delete;
    DaemonRequestKillEvents& operator=(const DaemonRequestKillEvents&) = delete;
};

} // namespace tess::test
