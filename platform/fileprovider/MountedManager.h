#pragma once

#include "platform/fileprovider/FileProviderManager.h"

#include <filesystem>
#include <memory>

// The domain served for real: registering it starts the extension's own process, which mounts the
// domain's file system at the folder the domain lives in; removing it (or the manager's end, at the
// program's quit) stops that process, which unmounts. A signal asks nothing of the process: its
// listings read the shared manifests again within the manifest cache's lifetime. An eviction is a
// request line on the process's standard input ("evict <item>"), answered by a line on its standard
// output ("evicted <item>" or "evict-failed <item> <sentence>").
namespace tess::fileprovider {

struct MountOptions {
    std::filesystem::path executable;
    std::filesystem::path mountPoint;
    std::filesystem::path warpRoot;
    std::filesystem::path cacheFolder;
    // Empty: the process's default activity-log folder.
    std::filesystem::path activityLogFolder;
    // The running program's own socket, which the process tells of each open and save as well as the
    // session bus; empty: the bus only.
    std::filesystem::path programSocket;
};

// The extension's program in the bundle (lib/tessellarium/extensions beside bin/ of the running
// executable, or beside the bundle's resources when TESSELLARIUM_RESOURCES names them).
std::filesystem::path fileProviderExtensionExecutable();

class MountedManager final : public Manager {
public:
    explicit MountedManager(MountOptions options);
    ~MountedManager() override;

    void getDomains(DomainsCompletion completion) override;
    void addDomain(const Domain& domain, Completion completion) override;
    void removeDomain(const Domain& domain, Completion completion) override;
    void signalEnumerator(const Domain& domain, const std::string& containerIdentifier,
                          Completion completion) override;
    void evictItem(const Domain& domain, const std::string& itemIdentifier, Completion completion) override;
    // The process answers each request before it reads the next and writes an edit through to its
    // queued copy when the file is closed, so nothing is left to settle or to bring in: both answer on
    // the next turn (an unregistered domain with its refusal).
    void waitForStabilization(const Domain& domain, Completion completion) override;
    void requestContentModification(const Domain& domain, const std::string& itemIdentifier,
                                    Completion completion) override;

    // Whether the file system is mounted now (read from the process's mount table).
    bool isMounted() const;
    // Stops the process and unmounts, also a mount its process left behind. Blocks up to 10 s.
    void unmount();

    struct State;

private:
    // Takes down, lazily, a mount of the folder that no running process of ours serves.
    void detachLeftoverMount();

    std::shared_ptr<State> state_;
};

} // namespace tess::fileprovider
