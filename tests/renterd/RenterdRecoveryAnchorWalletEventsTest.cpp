/*
 * Checks how recovery anchors are read out of renterd wallet event pages, scanned over a whole
 * history and joined with pending ones. Small helpers build the JSON of events and pages, so a
 * test describes a history as a list of strings. runScan then plays the client: it asks the scan
 * for its next offset, builds the page there and hands it back until the scan is finished.
 * Failures are compared by error kind, which keeps a changed history, missing evidence and a
 * malformed answer apart.
 */
#include "core/TessellariumSeedPhraseWords.h"
#include "platform/base/Base64.h"
#include "platform/base/Crypto.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/records/RenterdDecodingError.h"
#include "renterd/records/RenterdRecoveryAnchorWalletEvents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

namespace tess {
namespace {

using Payload = std::vector<std::uint8_t>;

Payload anchorPayload(const std::string& text)
{
    // The leading marker is what makes a payload an anchor: the bytes "XY", which lack it, are
    // passed over by the extraction below.
    const std::string bytes = "TSREC1" + text;
    return Payload(bytes.begin(), bytes.end());
}

std::string anchorEvent(const std::string& id, const Payload& payload, const std::string& type = "v2Transaction")
{
    // The id and type go in unescaped, so they must hold no quote or backslash. The payload may be
    // any bytes, since it travels as Base64.
    return R"({"id":")" + id + R"(","type":")" + type + R"(","data":{"arbitraryData":")" +
           encodeBase64(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())) + R"("}})";
}

std::string plainEvent(const std::string& id)
{
    return R"({"id":")" + id + R"(","type":"miner","data":null})";
}

std::vector<std::uint8_t> page(const std::vector<std::string>& events)
{
    std::string text = "[";
    // The comma goes before every event but the first, so an empty list gives "[]", a valid page
    // with no events.
    for (std::size_t i = 0; i < events.size(); ++i)
        text += (i ? "," : "") + events[i];
    text += "]";
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Catches service errors alone. Any other exception escapes and fails the test, and a run that
// throws nothing gives nullopt, which equals no kind.
std::optional<RenterdServiceError::Kind> serviceFailure(const std::function<void()>& run)
{
    try {
        run();
    } catch (const RenterdServiceError& error) {
        return error.kind();
    }
    return std::nullopt;
}

TEST(RenterdRecoveryAnchorWalletEvents, ExtractsAnchorsOfTransactionsOnly)
{
    const auto chunk = anchorPayload("C1chunk");
    // Six events give two payloads. Event b has another type, the third has neither an id nor
    // readable Base64 and is still tolerated, c lacks the marker and e has null data.
    const auto extracted = extractAnchorWalletEventPage(page({
        anchorEvent("a", anchorPayload("one")),
        anchorEvent("b", anchorPayload("two"), "v1Transaction"),
        R"({"type":"v2Transaction","data":{"arbitraryData":"not base64!"}})",
        anchorEvent("c", Payload{'X', 'Y'}),
        anchorEvent("d", chunk),
        plainEvent("e"),
    }));
    EXPECT_EQ(extracted.eventCount, 6);
    // A missing id keeps an empty place in the list, so positions in eventIDs still match
    // positions in the page.
    EXPECT_EQ(extracted.eventIDs[2], std::nullopt);
    EXPECT_EQ(extracted.payloads, (std::vector<Payload>{anchorPayload("one"), chunk}));

    // In turn: an object where the list belongs, an event without a type, a type that is a number,
    // a v2 transaction whose data is a list, and JSON cut short.
    for (const char* bad : {R"({"type":"x"})", R"([{"id":"a"}])", R"([{"type":3}])", R"([{"type":"v2Transaction","data":[]}])", "[{"})
        EXPECT_THROW(extractAnchorWalletEventPage(std::vector<std::uint8_t>(bad, bad + std::strlen(bad))), RenterdDecodingError)
            << bad;

    const auto built = buildAnchorWalletEventPage(page({anchorEvent("a", anchorPayload("one")), plainEvent("b")}));
    EXPECT_EQ(built.eventIDs, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(built.payloadSHA256, (std::vector<std::string>{crypto::sha256Hex(anchorPayload("one"))}));
    // Building a page is stricter than extracting one: a repeated, blank or missing id is refused,
    // because the scan recognises events across pages by their ids.
    for (const auto& events : std::vector<std::vector<std::string>>{{plainEvent("a"), plainEvent("a")},
                                                                    {plainEvent("  "), plainEvent("b")},
                                                                    {R"({"type":"miner"})"}})
        EXPECT_EQ(serviceFailure([&] { buildAnchorWalletEventPage(page(events)); }), RenterdServiceError::Kind::invalidResponse);
}

// Runs a scan over a scripted history, fetching by offset.
std::vector<Payload> runScan(RenterdRecoveryAnchorWalletScan& scan, const std::function<std::vector<std::string>(std::int64_t)>& history,
                             std::vector<std::int64_t>* offsets = nullptr)
{
    // The offset is noted before accept, which moves it on, so the list holds the offsets really
    // fetched. The loop ends when the scan is satisfied or accept throws.
    while (!scan.isFinished()) {
        if (offsets)
            offsets->push_back(scan.nextOffset());
        scan.accept(buildAnchorWalletEventPage(page(history(scan.nextOffset()))));
    }
    return scan.collectedPayloads();
}

TEST(RenterdRecoveryAnchorWalletEvents, AScanOverlapsPagesAndProvesTheHistoryStoodStill)
{
    // Events e0..e6, anchors in e1 and e5 (e5 carries e1's payload again) and e6.
    std::vector<std::string> events;
    for (int i = 0; i < 7; ++i)
        events.push_back(i == 1 || i == 5 ? anchorEvent("e" + std::to_string(i), anchorPayload("A"))
                         : i == 6        ? anchorEvent("e6", anchorPayload("B"))
                                         : plainEvent("e" + std::to_string(i)));
    // Hands out at most three events, the page size the scans below are given: offset 4 gives e4
    // to e6, offset 6 gives e6 alone and offset 7 gives an empty page.
    const auto history = [&](std::int64_t offset) {
        std::vector<std::string> slice;
        for (std::int64_t i = offset; i < static_cast<std::int64_t>(events.size()) && i < offset + 3; ++i)
            slice.push_back(events[static_cast<std::size_t>(i)]);
        return slice;
    };
    RenterdRecoveryAnchorWalletScan all(std::nullopt, {}, 3);
    std::vector<std::int64_t> offsets;
    // Payload A sits in e1 and e5 but is collected once, at its first place. The pages run e0-e2,
    // e2-e4, e4-e6, then e6 alone; that partial page moves the offset to 7, where the empty page
    // marks the end.
    EXPECT_EQ(runScan(all, history, &offsets), (std::vector<Payload>{anchorPayload("A"), anchorPayload("B")}));
    // Full pages overlap by one event; the page after a partial one starts after it; the first page is read again.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 2, 4, 6, 7, 0}));

    // With required digests the scan stops as soon as all were seen.
    RenterdRecoveryAnchorWalletScan wanted(std::set<std::string>{uppercasedPOSIX(crypto::sha256Hex(anchorPayload("A")))}, {}, 3);
    // runScan appends to the list, so the offsets of the scan before must go first.
    offsets.clear();
    EXPECT_EQ(runScan(wanted, history, &offsets), (std::vector<Payload>{anchorPayload("A")}));
    // A is in e1, on the first page, so one fetch is enough and the first page is not read again.
    // The digest was given in uppercase, so letter case does not matter.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0}));

    RenterdRecoveryAnchorWalletScan missing(std::set<std::string>{std::string(64, 'f')}, {}, 3);
    EXPECT_EQ(serviceFailure([&] { runScan(missing, history); }), RenterdServiceError::Kind::recoveryAnchorWalletEvidenceIncomplete);

    // The history moved: the overlap event differs, or the first page changed before the end.
    RenterdRecoveryAnchorWalletScan shifted(std::nullopt, {}, 3);
    // Offset 2 answers with e3 first, where the page before ended with e2.
    EXPECT_EQ(serviceFailure([&] { runScan(shifted, [&](std::int64_t o) { return o == 2 ? history(3) : history(o); }); }),
              RenterdServiceError::Kind::recoveryAnchorWalletHistoryChanged);
    RenterdRecoveryAnchorWalletScan rewritten(std::nullopt, {}, 3);
    int firstReads = 0;
    EXPECT_EQ(serviceFailure([&] {
                  runScan(rewritten, [&](std::int64_t o) {
                      // The counter lets the first read of offset 0 through as it is. The closing
                      // read gets x in place of e0, which is the change to be noticed.
                      if (o == 0 && firstReads++ > 0)
                          return std::vector<std::string>{plainEvent("x"), plainEvent("e1"), plainEvent("e2")};
                      return history(o);
                  });
              }),
              RenterdServiceError::Kind::recoveryAnchorWalletHistoryChanged);
    RenterdRecoveryAnchorWalletScan tooLong(std::nullopt, {}, 2);
    // The history still hands out three events where the scan works with pages of two, and a page
    // longer than asked for is refused.
    EXPECT_EQ(serviceFailure([&] { runScan(tooLong, history); }), RenterdServiceError::Kind::invalidResponse);
    // With one event of overlap, a page of one event could never move the scan forward.
    EXPECT_EQ(serviceFailure([] { RenterdRecoveryAnchorWalletScan(std::nullopt, {}, 1); }),
              RenterdServiceError::Kind::invalidResponse);

    RenterdRecoveryAnchorWalletScan emptyWallet(std::set<std::string>{std::string(64, 'f')}, {}, 3);
    EXPECT_EQ(serviceFailure([&] { runScan(emptyWallet, [](std::int64_t) { return std::vector<std::string>{}; }); }),
              RenterdServiceError::Kind::recoveryAnchorWalletEvidenceIncomplete);
    // An empty set of wanted digests is met before any fetch, unlike nullopt, which reads the
    // whole history.
    EXPECT_TRUE(RenterdRecoveryAnchorWalletScan(std::set<std::string>{}, {}, 3).isFinished());
}

TEST(RenterdRecoveryAnchorWalletEvents, PendingAnchorsComeFirstAndOnce)
{
    const auto a = anchorPayload("A"), b = anchorPayload("B"), c = anchorPayload("C");
    const auto pending = page({anchorEvent("p1", c), anchorEvent("p2", a)});
    const auto [confirmed, combined] = combinePendingRecoveryAnchorPayloads(pending, {a, b}, std::nullopt, {});
    EXPECT_EQ(confirmed, (std::vector<Payload>{a, b}));
    // Pending payloads keep their own order, c then a. Of the confirmed ones only b is added,
    // since a is already there.
    EXPECT_EQ(combined, (std::vector<Payload>{c, a, b}));
    // The digest of c is in neither set, so c drops out although it is pending. The digest of a is
    // in the second set, which keeps it.
    const auto filtered =
        combinePendingRecoveryAnchorPayloads(pending, {b}, std::set<std::string>{crypto::sha256Hex(b)}, {crypto::sha256Hex(a)});
    EXPECT_EQ(filtered.second, (std::vector<Payload>{a, b}));
    // An unreadable pending list is an error, never an empty one.
    const std::string broken = "<html>";
    EXPECT_THROW(combinePendingRecoveryAnchorPayloads(std::vector<std::uint8_t>(broken.begin(), broken.end()), {a}, std::nullopt, {}),
                 RenterdDecodingError);
}

} // namespace
} // namespace tess
