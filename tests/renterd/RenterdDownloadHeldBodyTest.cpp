// A download that makes its file with its body: short bodies are held and written whole off the main
// thread, longer ones stream to the file as they come. Both end in exactly the answer's bytes, and
// every failure leaves no file behind.

#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "tests/renterd/RenterdErrorProbes.h"
#include "tests/support/RunSync.h"
#include "tests/support/ScriptedHttpServer.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using test::ScriptedHttpServer;

// Members are built in declaration order and destroyed in reverse, so the manual clock is in place
// before the server, session and delegate exist and outlasts them. No test here advances it, so
// nothing they expect may depend on time passing.
struct HeldBodyDownload : ::testing::Test {
    std::shared_ptr<VirtualClock> clock =
        std::make_shared<VirtualClock>(VirtualClock::defaultStart(), VirtualClock::Mode::manual);
    ScopedTimeSource installed{clock};
    ScriptedHttpServer server;
    std::shared_ptr<http::Session> session = std::make_shared<http::Session>(http::SessionConfiguration{});
    RenterdTransferSessionDelegate delegate;
    test::TemporaryDirectory directory;
    // The byte counts passed to the progress handler of download(), oldest first. download() only
    // appends, so a test that runs several downloads clears this in between.
    std::vector<std::int64_t> reported;

    http::Request get()
    {
        http::Request r;
        r.url = server.url("/api/worker/object/a?bucket=b");
        r.method = "GET";
        return r;
    }

    // The download's result, or the error it threw.
    std::pair<std::optional<RenterdTransferSessionDelegate::DownloadResult>, std::exception_ptr>
    download(const std::filesystem::path& file, std::stop_token token = {})
    {
        std::optional<RenterdTransferSessionDelegate::DownloadResult> result;
        std::exception_ptr failure;
        // A throw leaves result empty and a normal return leaves failure null, so a test can tell
        // the two apart without catching anything itself.
        try {
            result = test::runSync(delegate.download(
                session, get(), file, [this](std::int64_t done, std::int64_t, double) { reported.push_back(done); },
                token));
        } catch (...) {
            failure = std::current_exception();
        }
        // Runs on both paths, so that events still queued after the download's end are handled
        // before the caller looks at the file or at activeTransferCount().
        test::drainEvents();
        return {std::move(result), failure};
    }
};

TEST_F(HeldBodyDownload, EveryLengthEndsInExactlyTheAnswersBytes)
{
    // Around the held limit (256 KiB), empty, and in several writes of the server.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{256 * 1024 - 1},
                                   std::size_t{256 * 1024}, std::size_t{256 * 1024 + 1}, std::size_t{3 * 1024 * 1024}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // 7 and 26 share no factor, so the letters run a, h, o, v, c and so on through all 26
        // before repeating. 100000 is not a multiple of 26: the first server write starts with 'a'
        // and the second with 'c', so swapping those two or losing one changes the content.
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>('a' + (i * 7) % 26);
        server.setHandler([&](const auto&, const auto& c) {
            c->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
            // A size of 0 sends the head alone. 256 KiB, which is 262144 bytes, goes out as
            // 100000, 100000 and 62144.
            for (std::size_t at = 0; at < size; at += 100000)
                c->write(content.substr(at, 100000));
        });
        reported.clear();
        const auto file = directory.path() / "object.part";
        // The name is reused for each size, so the previous file has to go, or its bytes could be
        // mistaken for this download's. On the first pass there is nothing to remove, which is not
        // an error.
        std::filesystem::remove(file);
        const auto [result, failure] = download(file);
        ASSERT_FALSE(failure);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->temporaryFile, file);
        EXPECT_EQ(result->response.statusCode, 200);
        EXPECT_TRUE(readWholeFile(file) == content);
        // Only the owner may read or write the file, whether its body was held or streamed. The
        // mask drops the file type bits.
        EXPECT_EQ(test::modeOf(file) & 0777, 0600u);
        // An empty body need not report anything. For the other sizes the last report must be the
        // full length, even though the clock stands still.
        if (size > 0) {
            ASSERT_FALSE(reported.empty());
            EXPECT_EQ(reported.back(), static_cast<std::int64_t>(size));
        }
        EXPECT_EQ(delegate.activeTransferCount(), 0u);
    }
}

// An HTTP error status is not a failure of the download: nothing is thrown, and the body lands in
// the file as usual. Callers must check the status code before they take the file for the object.
TEST_F(HeldBodyDownload, AnErrorAnswerIsHandedOverInItsFileLikeAnyOther)
{
    server.setHandler([](const auto&, const auto& c) {
        c->write("HTTP/1.1 404 Not Found\r\nContent-Length: 16\r\n\r\nobject not found");
    });
    const auto file = directory.path() / "missing.part";
    const auto [result, failure] = download(file);
    ASSERT_FALSE(failure);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->response.statusCode, 404);
    EXPECT_EQ(readWholeFile(file), "object not found");
}

TEST_F(HeldBodyDownload, FailuresLeaveNoFile)
{
    struct Case {
        const char* name;
        std::string answer;
        std::optional<int> urlCode; // none: the file system's error
        std::string fileName;
    };
    // The first body stops after 10 of its 100 bytes, so the connection's end is the error. The
    // second is complete, which leaves the missing folder as the sole cause. The third announces
    // 1000000 bytes, above the held limit, so it streams; it is cut short as well, yet the file
    // system's error is the one that must come out.
    const Case cases[] = {
        {"short body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome bytes", -1005, "cut.part"},
        {"short body into a folder that does not exist", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd",
         std::nullopt, "missing/x.part"},
        {"long body into a folder that does not exist",
         "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'z'), std::nullopt,
         "absent/x.part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.setHandler([&](const auto&, const auto& connection) {
            connection->write(c.answer);
            connection->close();
        });
        const auto file = directory.path() / c.fileName;
        const auto [result, failure] = download(file);
        EXPECT_FALSE(result);
        ASSERT_TRUE(failure);
        if (c.urlCode) {
            EXPECT_EQ(test::urlCode(failure), c.urlCode);
        } else {
            const auto error = test::errorOf<std::filesystem::filesystem_error>(failure);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), std::error_code(ENOENT, std::generic_category()));
            // The error names the path the caller asked for, not its folder or some intermediate
            // name.
            EXPECT_EQ(error->path1(), file);
        }
        // symlink_status does not follow links, so even a dangling link left at this path would
        // count as a file.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
        // A download must not create the missing folder either. The first case writes straight
        // into the temporary directory, which does exist, hence the second condition.
        EXPECT_FALSE(std::filesystem::exists(file.parent_path()) && file.parent_path() != directory.path());
        EXPECT_EQ(delegate.activeTransferCount(), 0u);
    }
}

TEST_F(HeldBodyDownload, AHeldBodyCancelledBeforeItsEndLeavesNoFile)
{
    std::shared_ptr<ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) {
        held = c;
        // 1000 bytes are announced, far below the held limit, and just 10 are sent with the
        // connection left open. The body is therefore still held and incomplete when the stop
        // comes.
        c->write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'h'));
    });
    const auto file = directory.path() / "cancelled.part";
    std::stop_source stop;
    std::exception_ptr failure;
    bool done = false;
    // The coroutine reaches the test's locals through this lambda's captures, so the lambda needs
    // a name that outlives the run; a temporary would be gone after the first suspension.
    auto run = [&]() -> QCoro::Task<void> {
        try {
            auto downloading = delegate.download(session, get(), file,
                                                 [&](std::int64_t, std::int64_t, double) { stop.request_stop(); },
                                                 stop.get_token());
            co_await std::move(downloading);
        } catch (...) {
            failure = std::current_exception();
        }
        // Set after success as well as after an error, so a download that wrongly succeeds ends
        // the wait and then fails the check on the error code.
        done = true;
    };
    auto task = run();
    ASSERT_TRUE(test::runEventsUntil([&] { return done; }));
    test::drainEvents();
    EXPECT_EQ(test::urlCode(failure), -999);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(delegate.activeTransferCount(), 0u);
}

} // namespace
} // namespace tess
