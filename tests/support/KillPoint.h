#pragma once

// The child side of the tests that kill the program (SIGKILL) at a drawn moment: the child reports each
// event it passes and stops dead at the chosen one (the k-th event of the chosen kind), where it says
// "KILL-POINT <kind> <k>" (and what it last noted, in brackets) on standard output and waits to be
// killed by the parent. The moments are events, not times. Events come from the test's own seams and
// from the daemon requests the child sends.

#include "platform/HttpSession.h"
#include "tests/support/ExchangeObservers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tess::test {

constexpr std::string_view kKillPointMarker = "KILL-POINT ";

// The kind of event a shown step is reported as.
inline constexpr const char* kKillStep = "step";

struct KillPoint {
    std::string kind;
    int ordinal = 0;
    std::map<std::string, int> seen;
    // What the child did or showed last, named in the kill's line.
    std::string note;
    std::mutex lock;

    void noted(std::string text)
    {
        std::lock_guard guard(lock);
        note = std::move(text);
    }

    // Work shown to the person (a step's text): noted, reported as a step, and as `alsoAs` when given.
    void showed(const std::string& text, const char* alsoAs = nullptr)
    {
        noted(text);
        reached(kKillStep);
        if (alsoAs)
            reached(alsoAs);
    }

    // Events may come from other threads: the thread that stops here holds the lock, so no other event
    // gets past it either.
    void reached(const std::string& eventKind)
    {
        std::lock_guard guard(lock);
        const int count = ++seen[eventKind];
        if (eventKind != kind || count != ordinal)
            return;
        if (note.empty())
            std::fprintf(stdout, "%s%s %d\n", kKillPointMarker.data(), eventKind.c_str(), count);
        else
            std::fprintf(stdout, "%s%s %d [%s]\n", kKillPointMarker.data(), eventKind.c_str(), count,
                         note.c_str());
        std::fflush(stdout);
        for (;;)
            ::pause();
    }

    // The counts so far, as " kind=n" pairs.
    std::string counts()
    {
        std::lock_guard guard(lock);
        std::string text;
        for (const auto& [event, count] : seen)
            text += " " + event + "=" + std::to_string(count);
        return text;
    }
};

// What the note of a kill's line says; empty without one.
inline std::string killPointNote(const std::string& output)
{
    const auto line = output.find(kKillPointMarker);
    if (line == std::string::npos)
        return {};
    const auto end = output.find('\n', line);
    const auto open = output.find('[', line);
    if (open == std::string::npos || open > end)
        return {};
    return output.substr(open + 1, output.rfind(']', end) - open - 1);
}

// The same note in its brackets, as a kill's history shows it; empty without one.
inline std::string killPointWhere(const std::string& output)
{
    const auto note = killPointNote(output);
    return note.empty() ? std::string() : "[" + note + "]";
}

// A variable of the environment a parent gives its child launch; empty when it is not set.
inline std::string environmentText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// What a launch said on its line that starts with the label and a space; empty when it said none.
inline std::string launchLineAfter(const std::string& output, const std::string& label)
{
    const auto at = output.find("\n" + label + " ");
    const auto start =
        at == std::string::npos ? (output.starts_with(label + " ") ? 0 : std::string::npos) : at + 1;
    if (start == std::string::npos)
        return {};
    const auto from = start + label.size() + 1;
    return output.substr(from, output.find('\n', from) - from);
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
    if (moment == http::ExchangeMoment::ended)
        return {};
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
        : observation_([&point](http::ExchangeMoment moment, const http::Request& request) {
              for (const char* kind : daemonRequestKillKinds(moment, request))
                  point.reached(kind);
          })
    {
    }

private:
    ExchangeObservation observation_;
};

} // namespace tess::test
