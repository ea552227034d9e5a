#pragma once

#include "core/runtime/Published.h"
#include "platform/BlockingHttpExchange.h"
#include "platform/HttpSession.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tess {

class RenterdDaemonClient;
class RenterdObjectTransfer;
class RenterdService;

// A whole object read from the daemon into memory by the worker thread that then uses its bytes,
// instead of by the main thread's transfer session: for a restore of many small files, sending each
// request, reading each answer and handing the bytes on cost the main thread more than the files'
// own work. The request, its time-outs, its answer checks and its errors are downloadObjectData's;
// a failed worker attempt counts as the first of the transfer reads' attempts, and the rest go
// through the session by the same rules (retryAfter).
class RenterdWorkerObjectRead {
public:
    // What a read needs of the daemon's service: the transfers whose requests and remaining attempts it
    // shares, the client whose worker reads it joins, and the internet policy's suspension.
    struct Needs {
        RenterdObjectTransfer& transfer;
        RenterdDaemonClient& client;
        const Published<bool>& isNetworkSuspendedByInternetPolicy;
    };

    // Made on the main thread as downloadObjectData makes its request (a suspension by the internet
    // policy throws CancellationError); none when the daemon's address is not one a worker reaches
    // without the session.
    static std::optional<RenterdWorkerObjectRead> prepare(RenterdService& service, const std::string& key,
                                                          const std::string& bucket,
                                                          std::optional<double> timeout);
    // The same for a read into a file (readIntoFile), with downloadObjectToFile's request.
    static std::optional<RenterdWorkerObjectRead> prepareIntoFile(RenterdService& service,
                                                                  const std::string& key,
                                                                  const std::string& bucket,
                                                                  std::optional<double> timeout);

    // Main thread, before the worker starts: arms the transfer session's time-outs on the installed
    // time source and joins the reads that the client's cancellation and end reach.
    void begin();
    // On the worker: the object's bytes, or the error the session's attempt would have failed with.
    std::string read();
    // On the worker, for reads whose answers it takes one after another: their requests go ahead on the
    // thread's one connection, so that each next answer is on its way while the worker uses the last.
    static void sendAhead(http::BlockingPipeline& pipeline,
                          const std::vector<const RenterdWorkerObjectRead*>& reads);
    // read(), with the answer taken from `pipeline` where sendAhead sent the request (otherwise the read
    // goes alone, as read() does).
    std::string read(http::BlockingPipeline& pipeline);
    // The same attempt with the bytes handed to `piece` as they arrive instead of held (a segment of a file
    // tens of MiB long never sits in memory whole); the count handed over. The error is read()'s; what
    // `piece` throws ends the read and comes out as it was thrown. Pieces handed over before a failure
    // were not the whole object: the caller puts back what it made of them.
    std::uint64_t readInto(const std::function<void(std::string_view)>& piece);
    // On the worker, for a read prepared into a file: the object into `destination` as one attempt of
    // downloadObjectToFile (without its flushes) puts it there: received in small pieces into a temporary
    // file beside it, hashed on the way when `hashes` (the digest, lowercase hex, is returned), and
    // renamed into place once whole; a failure leaves neither file and throws what that attempt would
    // have. `progress` (bytes in the file so far, the total announced, bytes per second) is posted to
    // the main thread as the session posts a download's.
    using Progress = std::function<void(std::int64_t done, std::int64_t total, double bytesPerSecond)>;
    std::optional<std::string> readIntoFile(const std::filesystem::path& destination, bool hashes,
                                            const Progress& progress);
    // Main thread, once the worker is done: the time-outs stop and the read leaves the client's reads.
    void finish();
    // Ends the read with cancelled, from any thread.
    void cancel();

    // Main thread: the transfer reads' remaining attempts through the session after `failure`, the
    // worker attempt's.
    QCoro::Task<std::string> retryAfter(RenterdService& service, std::exception_ptr failure,
                                        std::stop_token token) const;
    // The same for a read into a file: downloadObjectToFileWithSHA256's remaining attempts (the digest
    // is empty unless `hashes`).
    QCoro::Task<std::string> retryIntoFileAfter(RenterdService& service, std::exception_ptr failure,
                                                std::filesystem::path destination, bool hashes,
                                                Progress progress, std::stop_token token) const;

    // The four above with what they need given instead of the service that holds it.
    static std::optional<RenterdWorkerObjectRead> prepareRead(const Needs& needs, const std::string& key,
                                                              const std::string& bucket,
                                                              std::optional<double> timeout);
    static std::optional<RenterdWorkerObjectRead> prepareReadIntoFile(const Needs& needs,
                                                                      const std::string& key,
                                                                      const std::string& bucket,
                                                                      std::optional<double> timeout);
    QCoro::Task<std::string> retryReadAfter(Needs needs, std::exception_ptr failure,
                                            std::stop_token token) const;
    QCoro::Task<std::string> retryReadIntoFileAfter(Needs needs, std::exception_ptr failure,
                                                    std::filesystem::path destination, bool hashes,
                                                    Progress progress, std::stop_token token) const;

private:
    // A read of `request` when a worker can carry it (see prepare).
    static std::optional<RenterdWorkerObjectRead> carrying(const Needs& needs, http::Request request);

    // Shared by the copies a read's worker and its cancellation hold: only the session's remaining
    // attempts read it, and copying its texts for every file cost the main thread allocations.
    std::shared_ptr<const http::Request> request_;
    std::shared_ptr<http::BlockingExchange> exchange_;
    std::shared_ptr<http::BlockingExchangeGroup> group_;
    // What a read into a file asks for, for the session's remaining attempts.
    std::string key_;
    std::string bucket_;
    std::optional<double> timeout_;
};

} // namespace tess
