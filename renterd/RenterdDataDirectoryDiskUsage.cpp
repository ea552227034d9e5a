#include "renterd/RenterdDataDirectoryDiskUsage.h"

#include "core/runtime/RunDetached.h"
#include "core/runtime/TimeSource.h"
#include "renterd/RenterdLaunchConfiguration.h"
#include "renterd/RenterdService.h"

#include <sys/stat.h>

namespace tess {

namespace {

// The blocks the file system allocated for the file (a sparse file counts only what it occupies);
// nothing when it cannot be examined.
std::uint64_t allocatedBytesOf(const std::filesystem::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_blocks < 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_blocks) * 512u;
}

} // namespace

std::uint64_t dataDirectoryAllocatedBytes(const std::filesystem::path& directory)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
    if (error)
        return 0;
    std::uint64_t total = 0;
    for (const fs::recursive_directory_iterator end; it != end;) {
        // The entry's own type, never its link target's: a link into another tree is not followed.
        std::error_code typeError;
        if (it->symlink_status(typeError).type() == fs::file_type::regular && !typeError)
            total += allocatedBytesOf(it->path());
        it.increment(error);
        if (error)
            // A folder that vanished or broke mid-walk: what was counted so far stands.
            break;
    }
    return total;
}

void RenterdService::refreshDataDirectoryDiskUsageIfDue(const std::filesystem::path& dataDirectory)
{
    if (isRefreshingDiskUsage || now() - lastDiskUsageRefreshDate < std::chrono::seconds(60))
        return;
    isRefreshingDiskUsage = true;
    diskUsageRefreshTask = TaskHandle<void>::start(
        [weak = weakReference(), directory = std::filesystem::path(standardizedFilePath(
                                     dataDirectory.string()))](std::stop_token token) -> QCoro::Task<void> {
            if (auto* service = weak.get())
                co_await service->measureDataDirectoryDiskUsage(directory, token);
        });
}

QCoro::Task<void> RenterdService::measureDataDirectoryDiskUsage(std::filesystem::path directory,
                                                                std::stop_token token)
{
    auto weak = weakReference();
    // Named, not built inside the co_await: GCC 12 destroys such temporaries twice.
    auto walk = [directory = std::move(directory)] { return dataDirectoryAllocatedBytes(directory); };
    std::optional<std::uint64_t> bytes;
    try {
        auto measuring = runDetached(std::move(walk), token);
        bytes = co_await std::move(measuring);
    } catch (...) {
    }
    if (!bytes) {
        // Stopped before the walk finished: the next refresh measures again.
        if (auto* service = weak.get())
            service->isRefreshingDiskUsage = false;
        co_return;
    }
    auto* service = weak.get();
    if (!service)
        co_return;
    service->updateLiveState([bytes](RenterdLiveState& state) { state.dataSizeOnDiskBytes = *bytes; });
    service->lastDiskUsageRefreshDate = now();
    service->isRefreshingDiskUsage = false;
}

} // namespace tess
