#pragma once

// Anchor payloads found again in the wallet's history: the decoding of one page of wallet events (and of
// the pending list, which has the same form), and the paging rules of a scan that can be trusted: pages
// overlap by one event, an overlap mismatch means the history moved under the scan, and the first page
// is read again at the end to prove that the start of the history did not change meanwhile.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tess {

struct RenterdRecoveryAnchorWalletEventPage {
    std::int64_t eventCount = 0;
    std::vector<std::string> eventIDs;
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::string> payloadSHA256;
    bool operator==(const RenterdRecoveryAnchorWalletEventPage&) const = default;
};

struct RenterdExtractedAnchorWalletEvents {
    std::int64_t eventCount = 0;
    std::vector<std::optional<std::string>> eventIDs;
    std::vector<std::vector<std::uint8_t>> payloads;
    bool operator==(const RenterdExtractedAnchorWalletEvents&) const = default;
};

// The "TSREC1" payloads (chunks included) carried as arbitrary data of "v2Transaction" events. A page
// that is not an array of events with a text "type" throws RenterdDecodingError.
RenterdExtractedAnchorWalletEvents extractAnchorWalletEventPage(std::span<const std::uint8_t> json);
// Also requires a distinct, non-blank ID for every event (RenterdServiceError invalidResponse).
RenterdRecoveryAnchorWalletEventPage buildAnchorWalletEventPage(std::span<const std::uint8_t> json);

// One scan of the wallet's events for anchor payloads. The caller fetches the page that `nextOffset`
// and `pageSize` name, decodes it and hands it to `accept`, until `isFinished`. With a required digest
// set the scan stops once all were seen and fails (evidence incomplete) at the end of the history
// without them; without one it collects every anchor payload to the end of the history.
class RenterdRecoveryAnchorWalletScan {
public:
    RenterdRecoveryAnchorWalletScan(std::optional<std::set<std::string>> requiredDigests,
                                    std::set<std::string> extraDigests, std::int64_t pageSize);

    bool isFinished() const { return finished_; }
    std::int64_t nextOffset() const { return offset_; }
    std::int64_t pageSize() const { return pageSize_; }
    void accept(const RenterdRecoveryAnchorWalletEventPage& page);
    const std::vector<std::vector<std::uint8_t>>& collectedPayloads() const { return collected_; }

private:
    void finishAtEndOfHistory();

    std::optional<std::set<std::string>> required_;
    std::set<std::string> wanted_;
    std::int64_t pageSize_;
    std::int64_t offset_ = 0;
    std::optional<std::string> expectedFirstID_;
    std::optional<std::vector<std::string>> firstPageIDs_;
    std::set<std::string> seen_;
    std::vector<std::vector<std::uint8_t>> collected_;
    bool rereadingFirstPage_ = false;
    bool finished_ = false;
};

// (confirmed payloads, pending payloads followed by the confirmed ones without repeats). The pending list
// must be the daemon's real answer: a failed read of it is the caller's error, never an empty list,
// since an anchor that looks absent would be broadcast (and paid for) again.
std::pair<std::vector<std::vector<std::uint8_t>>, std::vector<std::vector<std::uint8_t>>>
combinePendingRecoveryAnchorPayloads(std::span<const std::uint8_t> pendingEventsJSON,
                                     std::vector<std::vector<std::uint8_t>> confirmed,
                                     const std::optional<std::set<std::string>>& requiredDigests,
                                     const std::set<std::string>& extraDigests);

} // namespace tess
