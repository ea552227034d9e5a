#include "engine/publication/BackupEnginePayloadObjectUpload.h"

#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/Failures.h"

#include <fstream>

using namespace tess;

namespace {

struct PayloadObjectUploadAgainstLocalDaemon : test::ObjectTransferFixture {
    void SetUp() override
    {
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        // Its tests measure the time their pauses take on the automatic clock.
        settleContractCapacityVerification();
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& bytes)
    {
        const auto file = root.path() / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    std::optional<std::string> storedBytes(const std::string& key)
    {
        auto answer = daemon->get("/api/worker/object" + renterdObjectKeyPath("/" + key) + "?bucket=tessellarium");
        if (!answer || answer->status != 200)
            return std::nullopt;
        return answer->body;
    }

    BackupEngineQueuedUpload queued(const std::filesystem::path& file, std::int64_t size)
    {
        BackupEngineQueuedUpload upload;
        upload.id = UUID::random();
        upload.sourcePath = file.string();
        upload.fileURL = file;
        upload.payloadKey = "payload_whole";
        upload.size = size;
        return upload;
    }
};

TEST_F(PayloadObjectUploadAgainstLocalDaemon, AWholePayloadIsStoredUnderItsExactKey)
{
    const std::string bytes = "prepared payload bytes";
    const auto file = writeFile("prepared", bytes);
    auto upload = queued(file, static_cast<std::int64_t>(bytes.size()));
    auto transfer = queuedUploadTransfers(upload).front();
    // Reserved characters in a key name that object and nothing else.
    transfer.payloadKey = "/payload a?b#c&d%e/";
    std::vector<std::int64_t> reported;
    test::runSync(uploadQueuedTransfer(*service, transfer, upload, file, static_cast<std::int64_t>(bytes.size()), 2,
                                       3, [&reported](std::int64_t sent, std::int64_t, double) {
                                           reported.push_back(sent);
                                       }));
    EXPECT_EQ(storedBytes("payload a?b#c&d%e"), bytes);
    EXPECT_FALSE(storedBytes("payload a"));
    EXPECT_FALSE(reported.empty());
    EXPECT_EQ(service->objectTransfer().durableBackupUploadSessionDepth(), 0);
}

TEST_F(PayloadObjectUploadAgainstLocalDaemon, APartSendsItsStretchOfTheSourceFile)
{
    std::string source(3000, '\0');
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<char>('a' + i % 26);
    const auto file = writeFile("source", source);
    auto upload = queued(file, 3000);
    upload.payloadParts = {{"payload_whole_part_000001", 0, 1000, std::nullopt},
                           {"payload_whole_part_000002", 1000, 1000, std::nullopt},
                           {"payload_whole_part_000003", 2000, 1000, std::nullopt}};
    const auto transfers = queuedUploadTransfers(upload);
    // A part is never the prepared payload: no upload file is needed.
    test::runSync(uploadQueuedTransfer(*service, transfers[1], upload, std::nullopt, 1000, 2, 3, {}));
    EXPECT_EQ(storedBytes("payload_whole_part_000002"), source.substr(1000, 1000));
    EXPECT_FALSE(storedBytes("payload_whole_part_000001"));
}

TEST_F(PayloadObjectUploadAgainstLocalDaemon, FailuresCarryTheDaemonsAnswerAndEndTheSession)
{
    const auto file = writeFile("prepared", "abcd");
    auto upload = queued(file, 4);
    const auto transfer = queuedUploadTransfers(upload).front();

    daemon->failRoute("PUT", "/api/worker/object/payload_whole", 500, "  refused \n", 1);
    const auto refused = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(uploadQueuedTransfer(*service, transfer, upload, file, 4, 2, 3, {})); }));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->statusCode(), 500);
    EXPECT_EQ(refused->responseText(), "refused");

    daemon->failRoute("PUT", "/api/worker/object/payload_whole", 201, "", 1);
    const auto created = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(uploadQueuedTransfer(*service, transfer, upload, file, 4, 2, 3, {})); }));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->statusCode(), 201);
    EXPECT_FALSE(created->responseText());

    // The daemon stores 4 bytes; a stored size of 5 never matches: ten reads, nine pauses of 0.5 s.
    const auto start = tess::now();
    const auto mismatch = test::errorOf<RenterdServiceError>(
        test::failureOf([&] { test::runSync(uploadQueuedTransfer(*service, transfer, upload, file, 5, 2, 3, {})); }));
    ASSERT_TRUE(mismatch);
    EXPECT_TRUE(mismatch->is(RenterdServiceError::Kind::invalidResponse));
    EXPECT_EQ(tess::now() - start, std::chrono::milliseconds(4500));
    EXPECT_EQ(service->objectTransfer().durableBackupUploadSessionDepth(), 0);

    // A network suspended by the internet policy sends nothing.
    service->isNetworkSuspendedByInternetPolicy.set(true);
    auto unsent = transfer;
    unsent.payloadKey = "never_sent";
    const auto suspended = test::failureOf(
        [&] { test::runSync(uploadQueuedTransfer(*service, unsent, upload, file, 4, 2, 3, {})); });
    ASSERT_NE(suspended, nullptr);
    // The durable session or the request itself refuses; either way nothing reaches the worker.
    service->isNetworkSuspendedByInternetPolicy.set(false);
    EXPECT_FALSE(storedBytes("never_sent"));
}

} // namespace
