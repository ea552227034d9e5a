// Large download bodies are written by a worker while the main thread goes on reading; what reaches the
// caller must be the same as when every piece was written at once: the whole body in order, progress
// only for bytes in the file, the write error of a refusing file, and nothing left behind by a failure.

#include "platform/EventLoop.h"
#include "platform/TimeSource.h"
#include "platform/base/Crypto.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

using namespace std::chrono_literals;

namespace tess::backgroundwrite {
namespace {

using DownloadOutcome = RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::DownloadResult>;

constexpr std::size_t kMebibyte = 1024 * 1024;

std::string chunked(std::string_view bytes)
{
    std::ostringstream hex;
    hex << std::hex << bytes.size();
    return hex.str() + "\r\n" + std::string(bytes) + "\r\n";
}

struct ProgressSeen {
    std::int64_t done, total, inFile;
};

struct BackgroundWriteDownload : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::ScriptedHttpServer server;
    http::Session session{http::SessionConfiguration{}};
    std::unique_ptr<RenterdTransferSessionDelegate> delegate = std::make_unique<RenterdTransferSessionDelegate>();
    std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("tess-background-write-" + std::to_string(getpid()));
    std::filesystem::path file = directory / "download.part";
    std::vector<ProgressSeen> reports;
    std::optional<DownloadOutcome> outcome;

    void SetUp() override { std::filesystem::create_directories(directory); }
    void TearDown() override
    {
        ASSERT_TRUE(test::runEventsUntil([] { return eventloop::outstandingWork() == 0; }));
        test::drainEvents();
        std::filesystem::remove_all(directory);
    }

    http::Request request() const
    {
        http::Request r;
        r.url = server.url("/api/worker/object/a?bucket=b");
        return r;
    }

    // Each report also notes how much the file held when the report arrived.
    RenterdTransferSessionDelegate::ProgressHandler recorder()
    {
        return [this](std::int64_t done, std::int64_t total, double) {
            std::error_code ignored;
            const auto size = std::filesystem::file_size(file, ignored);
            reports.push_back({done, total, ignored ? -1 : static_cast<std::int64_t>(size)});
        };
    }

    std::shared_ptr<http::Task> start(bool hashesContent = false)
    {
        return delegate->startDownload(
            session, request(), file, recorder(), [this](DownloadOutcome o) { outcome = std::move(o); },
            hashesContent);
    }

    static http::Response head(std::int64_t length)
    {
        http::Response response;
        response.statusCode = 200;
        response.expectedContentLength = length;
        return response;
    }
};

} // namespace

TEST_F(BackgroundWriteDownload, LargeBodiesLandWholeAndInOrderWithProgressOnlyForWrittenBytes)
{
    struct Case {
        const char* name;
        bool announced;
        std::size_t size;
    };
    const Case cases[] = {
        {"announced length", true, 5 * kMebibyte + 4321},
        // Without a length the worker takes over once the first mebibyte has arrived.
        {"chunked body without a length", false, 3 * kMebibyte + 99},
    };
    for (const auto& c : cases) {
        reports.clear();
        outcome.reset();
        const auto body = tess::test::patternedBytes(c.size, 2);
        std::shared_ptr<test::ScriptedHttpServer::Connection> held;
        server.setHandler([&](const auto&, const auto& connection) {
            held = connection;
            connection->write(c.announced ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n"
                                          : std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
        });
        start();
        ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; })) << c.name;
        // Pieces of uneven sizes, each let through the loop before the next, with time for a report between.
        std::size_t sent = 0;
        for (std::size_t index = 0; sent < body.size(); ++index) {
            const auto piece = std::min(body.size() - sent, 97 * 1024 + index * 40503 % 300000);
            const auto bytes = std::string_view(body).substr(sent, piece);
            held->write(c.announced ? std::string(bytes) : chunked(bytes));
            sent += piece;
            ASSERT_TRUE(test::runEventsUntil([&] {
                std::error_code ignored;
                return std::filesystem::file_size(file, ignored) >= sent - piece;
            })) << c.name;
            clock->advance(300ms);
        }
        if (!c.announced)
            held->write("0\r\n\r\n");
        ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); })) << c.name;
        test::drainEvents();

        ASSERT_TRUE(outcome->value) << c.name;
        EXPECT_EQ(tess::test::readFileText(outcome->value->temporaryFile).size(), body.size()) << c.name;
        EXPECT_TRUE(tess::test::readFileText(outcome->value->temporaryFile) == body) << c.name;
        ASSERT_GE(reports.size(), 2u) << c.name;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            EXPECT_LE(reports[i].done, reports[i].inFile) << c.name << ": report " << i << " counts unwritten bytes";
            if (i > 0) {
                EXPECT_GT(reports[i].done, reports[i - 1].done) << c.name;
            }
        }
        if (c.announced) {
            // Reaching the announced length reports whatever the throttle says.
            EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(body.size())) << c.name;
            EXPECT_EQ(reports.back().total, static_cast<std::int64_t>(body.size())) << c.name;
        } else {
            EXPECT_EQ(reports.back().total, reports.back().done) << c.name;
        }
        std::filesystem::remove(file);
    }
}

// Pieces far faster than any disk: the queue fills to its limit and the pieces wait for it, and the
// completion still comes only with the whole body in the file.
TEST_F(BackgroundWriteDownload, MoreThanTheQueueHoldsStillLandsInOrderBeforeTheCompletion)
{
    server.setHandler([](const auto&, const auto&) {}); // never answers: the test plays the session
    const auto body = tess::test::patternedBytes(24 * kMebibyte + 5, 2);
    auto task = start();
    const auto id = task->taskIdentifier();
    delegate->didReceiveResponse(id, head(static_cast<std::int64_t>(body.size())));
    for (std::size_t sent = 0; sent < body.size(); sent += kMebibyte + 13)
        delegate->didReceiveData(id, std::string_view(body).substr(sent, kMebibyte + 13));
    delegate->didComplete(id, nullptr);

    ASSERT_TRUE(outcome) << "the completion comes in the call that completes the task";
    ASSERT_TRUE(outcome->value);
    EXPECT_TRUE(tess::test::readFileText(file) == body);
    EXPECT_EQ(delegate->activeTransferCount(), 0u);
    task->cancel(); // the session's own completion now finds no state
    test::drainEvents();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().done, static_cast<std::int64_t>(body.size()));
}

// A file that refuses the bytes (a link to a device that is always full) ends the download with the
// same error as a write on the main thread would: whether a later piece or the completion notices it.
TEST_F(BackgroundWriteDownload, AFailedBackgroundWriteEndsTheDownloadWithTheWriteErrorAndLeavesNoFile)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    const std::string expectedText =
        std::filesystem::filesystem_error("The downloaded data could not be written", file,
                                          std::error_code(ENOSPC, std::generic_category()))
            .what();
    for (const bool noticedAtCompletion : {false, true}) {
        outcome.reset();
        reports.clear();
        std::filesystem::create_symlink("/dev/full", file);
        std::shared_ptr<test::ScriptedHttpServer::Connection> held;
        if (noticedAtCompletion) {
            server.setHandler([](const auto&, const auto&) {});
            auto task = start();
            const auto id = task->taskIdentifier();
            delegate->didReceiveResponse(id, head(static_cast<std::int64_t>(2 * kMebibyte)));
            delegate->didReceiveData(id, tess::test::patternedBytes(2 * kMebibyte, 2));
            delegate->didComplete(id, nullptr);
            ASSERT_TRUE(outcome);
            task->cancel();
        } else {
            // The body goes on arriving after the failed write; the next piece ends the transfer.
            server.setHandler([&](const auto&, const auto& connection) {
                held = connection;
                connection->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(64 * kMebibyte) +
                                  "\r\n\r\n" + tess::test::patternedBytes(2 * kMebibyte, 2));
            });
            start();
            ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
            for (int piece = 0; piece < 31 && !outcome; ++piece) {
                held->write(tess::test::patternedBytes(2 * kMebibyte, 2));
                ASSERT_TRUE(test::runEventsUntil([] { return eventloop::outstandingWork() == 0; }));
            }
            ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); }));
        }
        test::drainEvents();
        EXPECT_FALSE(outcome->value) << noticedAtCompletion;
        EXPECT_FALSE(test::urlCode(outcome->error)) << "the write error, not the transfer's end";
        const auto writeError = test::errorOf<std::filesystem::filesystem_error>(outcome->error);
        ASSERT_TRUE(writeError) << noticedAtCompletion;
        EXPECT_EQ(writeError->code(), std::error_code(ENOSPC, std::generic_category()));
        EXPECT_EQ(std::string(writeError->what()), expectedText);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file))) << noticedAtCompletion;
        EXPECT_TRUE(reports.empty()) << "bytes that were not written are not progress";
        EXPECT_EQ(delegate->activeTransferCount(), 0u);
    }
}

// A cancellation drops the pieces still queued, waits for the write under way and only then removes the
// file: whether it comes while the body streams in or while many mebibytes wait for the disk.
TEST_F(BackgroundWriteDownload, CancellingMidBodyLeavesNoFileAndNoWriteBehind)
{
    const auto body = tess::test::patternedBytes(24 * kMebibyte, 2);
    for (const bool piecesQueued : {false, true}) {
        outcome.reset();
        reports.clear();
        std::shared_ptr<test::ScriptedHttpServer::Connection> held;
        server.setHandler([&](const auto&, const auto& connection) {
            held = connection;
            if (!piecesQueued)
                connection->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(32 * kMebibyte) + "\r\n\r\n");
        });
        auto task = start();
        ASSERT_TRUE(test::runEventsUntil([&] { return held != nullptr; }));
        if (piecesQueued) {
            // The test plays the session: a whole queue of pieces, then the cancellation.
            const auto id = task->taskIdentifier();
            delegate->didReceiveResponse(id, head(static_cast<std::int64_t>(32 * kMebibyte)));
            for (std::size_t sent = 0; sent < body.size(); sent += kMebibyte)
                delegate->didReceiveData(id, std::string_view(body).substr(sent, kMebibyte));
        } else {
            // Pieces, each once the ones before it are in the file, until one was reported.
            for (std::size_t sent = 0; sent < body.size() && reports.empty(); sent += kMebibyte) {
                held->write(body.substr(sent, kMebibyte));
                ASSERT_TRUE(test::runEventsUntil([&] {
                    std::error_code ignored;
                    return !reports.empty() || std::filesystem::file_size(file, ignored) >= sent;
                }));
            }
            ASSERT_TRUE(test::runEventsUntil([&] { return !reports.empty(); }));
        }
        task->cancel();
        ASSERT_TRUE(test::runEventsUntil([&] { return outcome.has_value(); })) << piecesQueued;
        EXPECT_EQ(test::urlCode(outcome->error), -999) << piecesQueued;
        EXPECT_FALSE(std::filesystem::exists(file)) << piecesQueued;
        EXPECT_EQ(delegate->activeTransferCount(), 0u);
        if (!piecesQueued)
            held->write(body.substr(0, kMebibyte)); // bytes after the end go nowhere
        ASSERT_TRUE(test::runEventsUntil([] { return eventloop::outstandingWork() == 0; }));
        test::drainEvents();
        EXPECT_FALSE(std::filesystem::exists(file)) << piecesQueued;
    }
}

// The delegate may go while a worker still writes its pieces: the worker keeps what it writes to alive
// and the file holds what was written, in order, with nothing written after the delegate's end.
TEST_F(BackgroundWriteDownload, ADelegateThatGoesMidBodyLeavesNoWorkerOnAFreedState)
{
    server.setHandler([](const auto&, const auto&) {});
    const auto body = tess::test::patternedBytes(12 * kMebibyte, 2);
    auto task = start();
    const auto id = task->taskIdentifier();
    delegate->didReceiveResponse(id, head(static_cast<std::int64_t>(32 * kMebibyte)));
    for (std::size_t sent = 0; sent < body.size(); sent += kMebibyte)
        delegate->didReceiveData(id, std::string_view(body).substr(sent, kMebibyte));
    delegate.reset();
    ASSERT_TRUE(test::runEventsUntil([] { return eventloop::outstandingWork() == 0; }));
    const auto written = tess::test::readFileText(file);
    EXPECT_LE(written.size(), body.size());
    EXPECT_TRUE(body.starts_with(written));
    EXPECT_FALSE(outcome) << "a delegate that is gone completes nothing";
    task->cancel();
    test::drainEvents();
}

// A download asked for its digest hashes the bytes as they are written, on whichever side writes them:
// the digest is the file's, whether the pieces were written on the main thread, by the worker, or first
// by one and then by the other; a download not asked for one carries none.
TEST_F(BackgroundWriteDownload, AHashedDownloadCarriesTheDigestOfTheBytesInItsFile)
{
    struct Case {
        const char* name;
        std::int64_t announced; // -1: no length, the worker takes over past the first mebibyte
        std::size_t size;
        std::size_t piece;
        bool hashes;
    };
    const Case cases[] = {
        {"small body written on the main thread", 300 * 1024, 300 * 1024, 64 * 1024, true},
        {"large body written by the worker", 9 * kMebibyte + 7, 9 * kMebibyte + 7, kMebibyte + 13, true},
        {"unannounced body moving to the worker", -1, 3 * kMebibyte + 99, 300 * 1024, true},
        {"not asked for a digest", 2 * kMebibyte, 2 * kMebibyte, kMebibyte, false},
    };
    server.setHandler([](const auto&, const auto&) {}); // never answers: the test plays the session
    for (const auto& c : cases) {
        outcome.reset();
        const auto body = tess::test::patternedBytes(c.size, 3);
        auto task = start(c.hashes);
        const auto id = task->taskIdentifier();
        delegate->didReceiveResponse(id, head(c.announced));
        for (std::size_t sent = 0; sent < body.size(); sent += c.piece)
            delegate->didReceiveData(id, std::string_view(body).substr(sent, c.piece));
        delegate->didComplete(id, nullptr);
        ASSERT_TRUE(outcome && outcome->value) << c.name;
        const auto inFile = tess::test::readFileText(file);
        EXPECT_TRUE(inFile == body) << c.name;
        if (c.hashes)
            EXPECT_EQ(outcome->value->contentSHA256, crypto::sha256Hex(crypto::bytesOf(inFile))) << c.name;
        else
            EXPECT_FALSE(outcome->value->contentSHA256) << c.name;
        task->cancel();
        test::drainEvents();
        std::filesystem::remove(file);
    }
}

} // namespace tess::backgroundwrite
