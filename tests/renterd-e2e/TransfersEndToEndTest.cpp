/*
 * Moves large bodies through the transfer session delegate to a local daemon and back, checking
 * content, progress reports and clean-up. Source files are generated on disk, uploaded, and
 * downloaded into a target path, while a handler collects the reports in the fixture. The event
 * loop is drained after the transfers under test so that callbacks still queued have run before
 * the results are examined.
 */
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "tests/renterd-e2e/LocalDaemonServiceFixture.h"
#include "tests/support/RunSync.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tess;

namespace {

constexpr std::int64_t kMebibyte = 1024 * 1024;

struct Report {
    std::int64_t done, total;
    double rate;
};

// A body whose every mebibyte differs, so a block out of place would show.
void writePatternFile(const std::filesystem::path& file, std::int64_t size)
{
    std::ofstream out(file, std::ios::binary);
    std::string block(kMebibyte, '\0');
    for (std::int64_t offset = 0; offset < size; offset += kMebibyte) {
        // The generator is seeded again from the block's index, so a block depends on its position
        // alone and two swapped blocks would not compare equal.
        std::uint32_t state = static_cast<std::uint32_t>(offset / kMebibyte) * 2654435761u + 1;
        for (auto& c : block) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        // The last block may be shorter: a size of 1.5 MiB writes 1 MiB and then 512 KiB.
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<std::int64_t>(kMebibyte, size - offset)));
    }
}

// Reads both files in step and compares the bytes actually received, so a difference in length
// shows up as unequal counts. Two equal files of 1.5 MiB give reads of 1 MiB, 512 KiB and 0, and
// the empty read ends the loop with true.
bool sameContents(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    std::string x(kMebibyte, '\0'), y(kMebibyte, '\0');
    for (;;) {
        left.read(x.data(), kMebibyte);
        right.read(y.data(), kMebibyte);
        if (left.gcount() != right.gcount() || x.compare(0, left.gcount(), y, 0, right.gcount()) != 0)
            return false;
        if (left.gcount() == 0)
            return true;
    }
}

struct TransfersAgainstLocalDaemon : test::LocalDaemonServiceFixture {
    std::vector<Report> reports;

    // The returned handler keeps a pointer to the fixture and appends to reports, so it must not
    // be called after the fixture is gone.
    RenterdTransferSessionDelegate::ProgressHandler recorder()
    {
        return [this](std::int64_t done, std::int64_t total, double rate) {
            reports.push_back({done, total, rate});
        };
    }

    RenterdTransferSessionDelegate& delegate() { return *service->client().transferSessionDelegate(); }
};

} // namespace

TEST_F(TransfersAgainstLocalDaemon, FiftyMebibytesGoUpWithThrottledProgressAndComeBackIntoAFile)
{
    daemon->prepareForUploads();
    constexpr std::int64_t size = 50 * kMebibyte;
    const auto source = root.path() / "upload.bin";
    writePatternFile(source, size);
    // The space and the # need percent-encoding; a bare # would start a fragment and cut the path
    // short. In the raw query below, %231 is an encoded # followed by the digit 1.
    const std::string key = "/e2e/big object #1.bin";

    int bodyFinished = 0;
    const auto uploaded = test::runSync(delegate().upload(
        service->client().transferSession(), objectRequest(key, "PUT"), source, std::nullopt, recorder(),
        [&] { ++bodyFinished; }, 30.0));
    test::drainEventLoop();
    EXPECT_EQ(uploaded.response.statusCode, 200);
    EXPECT_TRUE(uploaded.response.header("ETag").has_value());
    EXPECT_EQ(bodyFinished, 1);
    const auto stored = daemon->getJson("/api/bus/object/e2e/big%20object%20%231.bin?bucket=tessellarium");
    EXPECT_EQ(stored.at("size").get<std::int64_t>(), size);

    // Reports are at least 0.25 s apart on the delegate's clock (done / rate is the time since the
    // start), except the one of the finished body; the last says all of it was sent.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.back().done, size);
    EXPECT_EQ(reports.back().total, size);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].done, reports[i - 1].done);
        EXPECT_EQ(reports[i].total, size);
        if (i + 1 < reports.size()) {
            // Turns each report back into elapsed seconds: 10 MiB done at 20 MiB/s is 0.5 s. The
            // small tolerance absorbs rounding in the two divisions.
            const double gap = reports[i].done / reports[i].rate - reports[i - 1].done / reports[i - 1].rate;
            EXPECT_GE(gap, 0.25 - 1e-6) << "report " << i;
        }
    }
    // The clock stepped on every body callback, so far more callbacks came than reports went out.
    EXPECT_LT(static_cast<std::int64_t>(reports.size()) * 4, timers->reads);

    // The download is written straight into the file, and it is the same body.
    reports.clear();
    const auto target = root.path() / "download.part";
    const auto downloaded = test::runSync(delegate().download(service->client().transferSession(),
                                                              objectRequest(key, "GET"), target, recorder()));
    test::drainEventLoop();
    EXPECT_EQ(downloaded.response.statusCode, 200);
    EXPECT_EQ(downloaded.temporaryFile, target);
    ASSERT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(target)), size);
    EXPECT_TRUE(sameContents(source, target));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().done, size);
    EXPECT_EQ(reports.back().total, size);
    EXPECT_EQ(delegate().activeTransferCount(), 0u);
}

TEST_F(TransfersAgainstLocalDaemon, DownloadCancelledMidwayLeavesNoFile)
{
    daemon->prepareForUploads();
    constexpr std::int64_t size = 32 * kMebibyte;
    const auto source = root.path() / "object.bin";
    writePatternFile(source, size);
    const std::string key = "/e2e/cancelled.bin";
    // Uploads without a progress handler, so the first entry in reports comes from the download.
    test::runSync(delegate().upload(service->client().transferSession(), objectRequest(key, "PUT"), source,
                                    std::nullopt, {}, {}, std::nullopt));

    // The first progress report stops the caller, while most of the body is still on its way.
    std::stop_source stop;
    auto handler = [&](std::int64_t done, std::int64_t total, double rate) {
        reports.push_back({done, total, rate});
        // Further reports may still arrive after the stop and repeat the request, which has no
        // effect. For that reason the checks look at the first report and not the last.
        stop.request_stop();
    };
    const auto target = root.path() / "cancelled.part";
    std::exception_ptr failure;
    try {
        test::runSync(delegate().download(service->client().transferSession(), objectRequest(key, "GET"),
                                          target, handler, stop.get_token()));
    } catch (...) {
        failure = std::current_exception();
    }
    test::drainEventLoop();
    ASSERT_FALSE(reports.empty());
    // Shows that the stop came before the body was complete; otherwise the missing file would say
    // nothing about cancelling midway.
    EXPECT_LT(reports.front().done, size);
    EXPECT_EQ(reports.front().total, size);
    ASSERT_TRUE(failure);
    EXPECT_TRUE(isCancellationLikeError(failure));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(delegate().activeTransferCount(), 0u);
}
