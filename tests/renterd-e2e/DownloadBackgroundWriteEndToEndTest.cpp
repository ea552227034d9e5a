// Large objects from the local daemon, written to their temporary file off the main thread: the file that
// takes the destination's name holds the object exactly, and a download that fails or is stopped midway
// leaves the destination as it was and no temporary file.

#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/objects/RenterdObjectTransfer.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/resource.h>

using namespace tess;

namespace {

constexpr std::int64_t kBackgroundWriteMebibyte = 1024 * 1024;

struct BackgroundWriteAgainstLocalDaemon : test::ObjectTransferFixture {
    std::filesystem::path folder;
    std::filesystem::path destination;
    std::string object;
    std::vector<std::pair<std::int64_t, std::int64_t>> reports; // (done, total)

    void SetUp() override
    {
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        // Every byte depends on its place, so a piece out of order or lost shows.
        object = test::patternedBytes(static_cast<std::size_t>(24 * kBackgroundWriteMebibyte + 4097), 3);
        const auto stored = daemon->putBytes("/api/worker/object/large/object.bin?bucket=tessellarium", object);
        ASSERT_TRUE(stored);
        ASSERT_EQ(stored->status, 200) << stored->body;
        folder = root.path() / "restore";
        std::filesystem::create_directories(folder);
        destination = folder / "object.bin";
        std::ofstream(destination) << "old contents";
    }

    std::exception_ptr download(bool flushesToDisk, std::stop_source* stopOnFirstReport = nullptr)
    {
        auto progress = [this, stopOnFirstReport](std::int64_t done, std::int64_t total, double) {
            reports.emplace_back(done, total);
            if (stopOnFirstReport)
                stopOnFirstReport->request_stop();
        };
        const auto token = stopOnFirstReport ? stopOnFirstReport->get_token() : std::stop_token();
        const auto failure = test::failureOf([&] {
            test::runSync(service->objectTransfer().downloadObjectToFile("/large/object.bin", destination,
                                                                         "tessellarium", std::nullopt, progress,
                                                                         token, flushesToDisk));
        });
        test::drainEventLoop(); // progress is posted to the loop
        return failure;
    }

    std::string destinationContents() const { return test::readFileText(destination); }

    std::vector<std::string> leftovers() const
    {
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(folder))
            if (item.path().filename().string().starts_with(".tessellarium-download-"))
                names.push_back(item.path().filename().string());
        return names;
    }
};

// Lowers the largest file this process may write for as long as it lives, with the signal that would
// otherwise end the process ignored: a write past it fails as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = previous_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

} // namespace

TEST_F(BackgroundWriteAgainstLocalDaemon, ALargeObjectLandsWholeAndInOrderUnderTheDestinationsName)
{
    for (const bool flushesToDisk : {true, false}) {
        reports.clear();
        std::ofstream(destination) << "old contents";
        const auto failure = download(flushesToDisk);
        ASSERT_FALSE(failure) << test::failureTextOf([&] { std::rethrow_exception(failure); });
        const auto contents = destinationContents();
        EXPECT_EQ(contents.size(), object.size()) << flushesToDisk;
        EXPECT_TRUE(contents == object) << flushesToDisk;
        EXPECT_TRUE(leftovers().empty()) << flushesToDisk;
        ASSERT_FALSE(reports.empty());
        for (std::size_t i = 1; i < reports.size(); ++i)
            EXPECT_GT(reports[i].first, reports[i - 1].first);
        EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(object.size()));
        EXPECT_EQ(reports.back().second, static_cast<std::int64_t>(object.size()));
    }
}

// The temporary file stops taking bytes partway through the body (the process's file size limit, as a
// full disk would): the download ends with the write error the main thread's own write gave, is not
// retried, and leaves the destination as it was.
TEST_F(BackgroundWriteAgainstLocalDaemon, AFileThatStopsTakingBytesFailsWithTheWriteErrorAndLeavesNothing)
{
    std::exception_ptr failure;
    {
        FileSizeLimit limit(static_cast<rlim_t>(5 * kBackgroundWriteMebibyte));
        failure = download(false);
    }
    ASSERT_TRUE(failure);
    const auto writeError = test::errorOf<std::filesystem::filesystem_error>(failure);
    ASSERT_TRUE(writeError) << test::failureTextOf([&] { std::rethrow_exception(failure); });
    EXPECT_EQ(writeError->code(), std::error_code(EFBIG, std::generic_category()));
    EXPECT_EQ(std::string(writeError->what()),
              std::filesystem::filesystem_error("The downloaded data could not be written", writeError->path1(),
                                                writeError->code())
                  .what());
    EXPECT_TRUE(writeError->path1().filename().string().starts_with(".tessellarium-download-"));
    EXPECT_EQ(destinationContents(), "old contents");
    EXPECT_TRUE(leftovers().empty());
    for (const auto& [done, total] : reports)
        EXPECT_LE(done, 5 * kBackgroundWriteMebibyte) << "only bytes in the file are progress";
}

TEST_F(BackgroundWriteAgainstLocalDaemon, StoppingMidwayLeavesTheDestinationAndNoTemporaryFile)
{
    std::stop_source stop;
    const auto failure = download(false, &stop);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(isCancellationLikeError(failure)) << test::failureTextOf([&] { std::rethrow_exception(failure); });
    ASSERT_FALSE(reports.empty());
    EXPECT_LT(reports.front().first, static_cast<std::int64_t>(object.size()));
    EXPECT_EQ(destinationContents(), "old contents");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(service->client().transferSessionDelegate()->activeTransferCount(), 0u);
}
