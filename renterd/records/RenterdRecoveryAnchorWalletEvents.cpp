/*
 * Turns JSON lists of wallet events into anchor payloads and drives an overlapping scan over their
 * pages. extractAnchorWalletEventPage does the parsing; buildAnchorWalletEventPage adds the ID
 * rules and a digest for each payload, and accept consumes its result. Between pages the scan
 * keeps the next offset, the ID that must open the next page and the IDs of the first page for the
 * closing check. combinePendingRecoveryAnchorPayloads works apart from the scan and merges a
 * pending list with payloads the caller already holds.
 */
#include "renterd/records/RenterdRecoveryAnchorWalletEvents.h"

#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/records/RenterdDecodingError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <limits>

namespace tess {

namespace {

using Json = nlohmann::json;

std::string lowercasedAnchorDigest(std::string text)
{
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return text;
}

std::set<std::string> lowercasedAnchorDigests(const std::set<std::string>& digests)
{
    // Digests that differ only in case collapse into one: "AB" and "ab" give a set of size 1, so
    // later counts are of distinct digests.
    std::set<std::string> result;
    for (const auto& d : digests)
        result.insert(lowercasedAnchorDigest(d));
    return result;
}

// A present member of the given type, none for a missing or null one; another type fails the page.
const Json* walletEventMember(const Json& object, const char* key, Json::value_t type, const std::string& path)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    if (it->type() != type)
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path + "." + key);
    // Points into the caller's JSON value, so it must not outlive that value.
    return &*it;
}

} // namespace

RenterdExtractedAnchorWalletEvents extractAnchorWalletEventPage(std::span<const std::uint8_t> json)
{
    // With exceptions turned off, the parser reports malformed text as a discarded value, which
    // becomes a decoding error below.
    const Json events = Json::parse(json.begin(), json.end(), nullptr, false);
    if (events.is_discarded())
        throw RenterdDecodingError(RenterdDecodingError::Kind::notJSON, "");
    if (!events.is_array())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, "");
    RenterdExtractedAnchorWalletEvents result;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Json& event = events[i];
        const std::string path = "[" + std::to_string(i) + "]";
        if (!event.is_object())
            throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path);
        const auto type = event.find("type");
        if (type == event.end() || type->is_null())
            throw RenterdDecodingError(RenterdDecodingError::Kind::missingMember, path + ".type");
        if (!type->is_string())
            throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, path + ".type");
        // These members are checked before the event's type is compared, so a "data" of the wrong
        // JSON type fails the page even on an event that could not carry an anchor.
        const Json* id = walletEventMember(event, "id", Json::value_t::string, path);
        const Json* data = walletEventMember(event, "data", Json::value_t::object, path);
        const Json* arbitrary = data ? walletEventMember(*data, "arbitraryData", Json::value_t::string, path + ".data") : nullptr;
        // One entry for each event, nullopt where the ID is absent, so the list keeps the array's
        // indexes.
        result.eventIDs.push_back(id ? std::optional(id->get<std::string>()) : std::nullopt);
        ++result.eventCount;
        if (type->get<std::string>() != "v2Transaction" || !arbitrary)
            continue;
        // Text that does not decode, or decodes to something without the prefix, is skipped
        // without an error. A kept payload still includes its prefix.
        const auto bytes = decodeBase64(arbitrary->get<std::string>());
        if (bytes && bytes->starts_with("TSREC1"))
            result.payloads.emplace_back(bytes->begin(), bytes->end());
    }
    return result;
}

RenterdRecoveryAnchorWalletEventPage buildAnchorWalletEventPage(std::span<const std::uint8_t> json)
{
    auto extracted = extractAnchorWalletEventPage(json);
    RenterdRecoveryAnchorWalletEventPage page;
    page.eventCount = extracted.eventCount;
    std::set<std::string> distinct;
    for (const auto& id : extracted.eventIDs)
        if (id && id->find_first_not_of(" \t\r\n") != std::string::npos) {
            page.eventIDs.push_back(*id);
            distinct.insert(*id);
        }
    // A missing or blank ID was dropped above and makes the list shorter than the count; a
    // repeated one makes the set smaller than the list. IDs a, a, b give 3 events, 3 IDs and 2
    // distinct ones, so the page is refused.
    if (static_cast<std::int64_t>(page.eventIDs.size()) != page.eventCount || distinct.size() != page.eventIDs.size())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    for (auto& payload : extracted.payloads) {
        // Hash before the move on the next line empties the payload. Both vectors share their
        // indexes, and accept relies on that.
        page.payloadSHA256.push_back(crypto::sha256Hex(payload));
        page.payloads.push_back(std::move(payload));
    }
    return page;
}

RenterdRecoveryAnchorWalletScan::RenterdRecoveryAnchorWalletScan(std::optional<std::set<std::string>> requiredDigests,
                                                                 std::set<std::string> extraDigests, std::int64_t pageSize)
    : pageSize_(pageSize)
{
    // A full page advances the offset by pageSize - 1, so a size of 1 would never move forward.
    if (pageSize < 2)
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    // Without a required set, extraDigests has no effect and accept collects every distinct
    // payload.
    if (requiredDigests) {
        required_ = lowercasedAnchorDigests(*requiredDigests);
        wanted_ = *required_;
        for (const auto& d : lowercasedAnchorDigests(extraDigests))
            wanted_.insert(d);
        finished_ = wanted_.empty();
    }
}

void RenterdRecoveryAnchorWalletScan::accept(const RenterdRecoveryAnchorWalletEventPage& page)
{
    if (finished_)
        return;
    if (page.eventCount > pageSize_)
        throw RenterdServiceError::plain(rereadingFirstPage_ ? RenterdServiceError::Kind::recoveryAnchorWalletHistoryChanged
                                                             : RenterdServiceError::Kind::invalidResponse);
    // The closing check compares IDs only; payloads of the repeated page are not collected again.
    if (rereadingFirstPage_) {
        if (!firstPageIDs_ || page.eventIDs != *firstPageIDs_)
            throw RenterdServiceError::plain(RenterdServiceError::Kind::recoveryAnchorWalletHistoryChanged);
        finishAtEndOfHistory();
        return;
    }
    // After a full page, the next one must open with that page's last event. An empty page fails
    // here too, as the overlapping event should still be there.
    if (expectedFirstID_ && (page.eventIDs.empty() || page.eventIDs.front() != *expectedFirstID_))
        throw RenterdServiceError::plain(RenterdServiceError::Kind::recoveryAnchorWalletHistoryChanged);
    if (!firstPageIDs_)
        firstPageIDs_ = page.eventIDs;
    for (std::size_t i = 0; i < page.payloads.size(); ++i) {
        const std::string digest = lowercasedAnchorDigest(page.payloadSHA256[i]);
        // seen_ takes unwanted digests as well, so a payload met twice, as in the overlap, is
        // collected at most once.
        if (seen_.insert(digest).second && (!required_ || wanted_.contains(digest)))
            collected_.push_back(page.payloads[i]);
    }
    // Only required digests end the scan early, and then the first page is not read again. Extra
    // digests are collected when met but do not prolong the scan.
    if (required_ && std::all_of(required_->begin(), required_->end(), [&](const auto& d) { return seen_.contains(d); })) {
        finished_ = true;
        return;
    }
    if (page.eventCount == 0) {
        if (firstPageIDs_->empty()) {
            finishAtEndOfHistory();
            return;
        }
        rereadingFirstPage_ = true;
        offset_ = 0;
        return;
    }
    const bool full = page.eventCount == pageSize_;
    // With pageSize 100, full pages at 0 and 99 lead to 198. A page of 40 there moves to 238 with
    // no expected ID, and an empty page at 238 starts the second read of offset 0.
    const std::int64_t step = full ? pageSize_ - 1 : page.eventCount;
    if (offset_ > std::numeric_limits<std::int64_t>::max() - step || step <= 0)
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    offset_ += step;
    expectedFirstID_ = full ? std::optional(page.eventIDs.back()) : std::nullopt;
}

void RenterdRecoveryAnchorWalletScan::finishAtEndOfHistory()
{
    // accept returns early once all required digests are seen, so at least one is missing here: 3
    // required and 2 seen are reported as 3 and 2.
    if (required_) {
        const auto seenRequired = std::count_if(required_->begin(), required_->end(), [&](const auto& d) { return seen_.contains(d); });
        throw RenterdServiceError::recoveryAnchorWalletEvidenceIncomplete(static_cast<std::int64_t>(required_->size()),
                                                                         static_cast<std::int64_t>(seenRequired));
    }
    finished_ = true;
}

std::pair<std::vector<std::vector<std::uint8_t>>, std::vector<std::vector<std::uint8_t>>>
combinePendingRecoveryAnchorPayloads(std::span<const std::uint8_t> pendingEventsJSON,
                                     std::vector<std::vector<std::uint8_t>> confirmed,
                                     const std::optional<std::set<std::string>>& requiredDigests,
                                     const std::set<std::string>& extraDigests)
{
    // Uses the plain extraction, so a pending event without an ID does not fail the list.
    auto pending = extractAnchorWalletEventPage(pendingEventsJSON).payloads;
    std::set<std::string> wanted;
    if (requiredDigests) {
        wanted = lowercasedAnchorDigests(*requiredDigests);
        for (const auto& d : lowercasedAnchorDigests(extraDigests))
            wanted.insert(d);
    }
    std::vector<std::vector<std::uint8_t>> combined;
    std::set<std::string> present;
    const auto add = [&](const std::vector<std::uint8_t>& payload, bool filtered) {
        const auto digest = crypto::sha256Hex(payload);
        if (filtered && requiredDigests && !wanted.contains(digest))
            return;
        if (present.insert(digest).second)
            combined.push_back(payload);
    };
    for (const auto& payload : pending)
        add(payload, true);
    // Confirmed payloads skip the digest filter, but one that equals a pending payload is not
    // added twice.
    for (const auto& payload : confirmed)
        add(payload, false);
    // combined holds its own copies, so confirmed can be moved out unchanged, repeats included.
    return {std::move(confirmed), std::move(combined)};
}

} // namespace tess
