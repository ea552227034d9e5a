/*
 * Forwards each transfer the upload code asks for to uploadQueuedTransfer against one
 * RenterdService, and answers its retry questions from a policy object kept beside it.
 */
#pragma once

// A payload upload environment over the daemon service whose failure policy records nothing, for the
// engine tests that upload real payloads to the local daemon.

#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEnginePayloadObjectUpload.h"
#include "engine/publication/BackupEnginePayloadUploadRetries.h"
#include "renterd/RenterdService.h"
#include "tests/engine/UploadTestSupport.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace tess::test {

struct DaemonUploads final : BackupEnginePayloadUploadEnvironment {
    explicit DaemonUploads(RenterdService& service) : service(service) {}
    // Held by reference, not owned, so the service must outlive this object.
    RenterdService& service;
    QuietUploadRetries quiet;
    // Hands out the same member on every call, so uploads sharing this environment share its
    // policy, and the reference is valid only while this object lives.
    BackupEnginePayloadUploadRetryEnvironment& retries() override { return quiet; }
    QCoro::Task<void> uploadTransfer(const BackupEngineQueuedUploadTransfer& transfer,
                                     const BackupEngineQueuedUpload& queued,
                                     BackupEnginePayloadUploadBody file, std::int64_t size,
                                     std::int64_t minShards, std::int64_t totalShards,
                                     BackupEngineUploadProgressHandler progress,
                                     std::stop_token token) override
    {
        // This is a plain function that returns the inner task, not a coroutine, so no frame here
        // keeps the by-value parameters alive while the upload is suspended. That is why the body,
        // progress handler and stop token are moved into the call.
        return uploadQueuedTransfer(service, transfer, queued, std::move(file), size, minShards, totalShards,
                                    std::move(progress), std::move(token));
    }
};

} // namespace tess::test
