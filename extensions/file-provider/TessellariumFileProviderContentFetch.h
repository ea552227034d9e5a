#pragma once

#include "extensions/file-provider/TessellariumFileProviderTexts.h"
#include "extensions/file-provider/TessellariumFileProviderTree.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

// Brings one warped file's contents from the storage daemon the main program runs: the address and
// API password come from the connection snapshot in the Zira folder; the daemon must have enough
// ready worker accounts; the payload parts are downloaded one after another into a staging file,
// turned back into the file (decoded, sparse extents rebuilt), and the result is checked for its size
// and SHA-256 before it is handed over. Every step is published as the shared materialization state.
// Runs on the calling thread; many fetches may run at once.
namespace tess::fileprovider {

struct ContentFetchEnvironment {
    std::filesystem::path warpRoot;
    // Where staging files and downloaded objects live while a fetch runs (beside the cached copies, so
    // the assembly never crosses file systems).
    std::filesystem::path workFolder;
    // A pause of the readiness wait and of the opening display. Default: the thread sleeps.
    std::function<void(std::chrono::nanoseconds)> sleep;
    std::function<std::chrono::steady_clock::time_point()> now;
    // The wait of a request for the daemon's next bytes within a span (false: the span passed first), on
    // the clock of `now`. This process runs no event loop, so each request keeps its own limits while it
    // waits. Default: poll().
    std::function<bool(int socket, std::chrono::nanoseconds within)> waitReadable;
};

class ContentFetch {
public:
    static constexpr std::int64_t kRequiredReadyAccounts = 10;
    static constexpr std::chrono::seconds kReadinessWait{90};
    static constexpr std::chrono::seconds kReadinessPause{1};
    static constexpr std::chrono::milliseconds kMinimumOpeningDisplay{2500};
    // The longest waits for the daemon: the readiness probe's answer from the request's start, then one
    // object's download without a byte.
    static constexpr std::chrono::seconds kProbeTimeout{5};
    static constexpr std::chrono::seconds kObjectTimeout{120};

    explicit ContentFetch(ContentFetchEnvironment environment);

    // Writes the item's contents to `destination` (replacing what is there). A link entry is not
    // fetched: its target is in the manifest. Throws CustomerErrorCondition; the failure is published
    // no earlier than the opening display's minimum after the start. On success the cached-item
    // journal names the entry, and the open-complete state follows once the minimum has passed
    // (`finishPresentation`, which the caller may run on another thread).
    void fetch(const Item& item, const std::filesystem::path& destination,
               std::function<void(std::function<void()>)> finishPresentation = {});

private:
    void publish(const Item& item, TessellariumWarpSharedMaterializationPhase phase, bool active,
                 std::optional<double> fraction, std::optional<std::string> error = {},
                 std::optional<std::int64_t> ready = {}, std::optional<std::int64_t> required = {});
    void download(const Item& item, const std::filesystem::path& destination);
    void waitForReadiness(const Item& item, const TessellariumWarpRenterdConnectionSnapshot& snapshot);
    void recordFetchedCachedItem(const Item& item);
    void waitForMinimumDisplay(std::chrono::steady_clock::time_point start);

    ContentFetchEnvironment environment_;
};

} // namespace tess::fileprovider
