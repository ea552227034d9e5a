#pragma once

// Where the child process of a kill test stops dead: at the k-th event of one kind. The child reports
// each event it passes; at the chosen one it says "KILL-POINT <kind> <k>" (and what it last noted, in
// brackets) on standard output and waits there to be killed (SIGKILL) by the test that started it.
// The moments are events, not times.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tess::test {

constexpr std::string_view kKillPointMarker = "KILL-POINT ";

struct KillPoint {
    std::string kind;
    int ordinal = 0;
    std::map<std::string, int> seen;
    // What the child did last, named in the kill's line.
    std::string note;
    std::mutex lock;

    void noted(std::string text)
    {
        std::lock_guard guard(lock);
        note = std::move(text);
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

} // namespace tess::test
