#include "renterd/client/RenterdTransferSessionDelegate.h"
#include "platform/TimeSource.h"
#include "tests/support/ScriptedHttpServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tess;

// A body that piled up while the main thread was busy reaches the delegate as one chunk of megabytes;
// the file must hold exactly its bytes, in order, however the delegate splits its writes.
TEST(RenterdDownloadLargeChunk, AChunkOfSeveralMegabytesLandsWholeAndInOrder)
{
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::ScriptedHttpServer server;
    std::shared_ptr<test::ScriptedHttpServer::Connection> held;
    server.setHandler([&](const auto&, const auto& c) { held = c; });
    http::Session session{http::SessionConfiguration{}};
    RenterdTransferSessionDelegate delegate;
    const auto directory = std::filesystem::temp_directory_path() / ("tess-large-chunk-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const auto file = directory / "download.part";

    // Not a multiple of any likely piece size, and no byte repeats at a piece's distance.
    std::string body(3 * 1024 * 1024 + 12345, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>((i * 2654435761u) >> 13);

    http::Request request;
    request.url = server.url("/api/worker/object/a?bucket=b");
    std::optional<RenterdTransferSessionDelegate::Outcome<RenterdTransferSessionDelegate::DownloadResult>>
        outcome;
    auto task = delegate.startDownload(session, request, file, {}, [&](auto o) { outcome = std::move(o); });
    const auto id = task->taskIdentifier();
    http::Response head;
    head.statusCode = 200;
    head.expectedContentLength = static_cast<std::int64_t>(body.size());
    delegate.didReceiveResponse(id, head);
    delegate.didReceiveData(id, std::string_view(body).substr(0, 7));
    delegate.didReceiveData(id, std::string_view(body).substr(7));
    delegate.didComplete(id, nullptr);
    task->cancel(); // the session's own completion now finds no state
    test::drainEvents();

    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->value);
    std::ifstream in(outcome->value->temporaryFile, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    EXPECT_EQ(read.str().size(), body.size());
    EXPECT_TRUE(read.str() == body);
    std::filesystem::remove_all(directory);
}
