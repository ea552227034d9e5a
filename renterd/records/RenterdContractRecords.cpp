/*
 * Turns the JSON that the renterd daemon sends about contracts and hosts into the structs of the
 * header, and the prune request into JSON. The WireCodec specializations form a tree: a decode
 * wraps its value in an ObjectReader, takes members by name and hands nested ones to the codec of
 * their type. The path goes along, so that an error can tell its place in the document. The two
 * methods at the top draw conclusions from records already decoded, and the instantiations at the
 * end open the outermost records to the decode and encode templates.
 */
#include "renterd/records/RenterdContractRecords.h"

#include "renterd/RenterdText.h"
#include "renterd/records/RenterdWireCoding.h"

#include <algorithm>

namespace tess {

// Goes by the wording of the messages, since the record carries no reason code. The upload text is
// lowercased first, so the phrases searched for must stay in lowercase here. An empty upload text
// gives false, as it lacks the storage phrase.
bool RenterdHostGougingBreakdownResponse::isOnlyStoragePriceGouging() const
{
    const auto upload = asciiLowercased(uploadErr);
    if (!downloadErr.empty() || !gougingErr.empty() || !pruneErr.empty())
        return false;
    if (upload.find("storage price exceeds max storage price") == std::string::npos)
        return false;
    // An upload text holding both phrases gives false: the host is then too dear for uploads as
    // well.
    return upload.find("ingress price exceeds max upload price") == std::string::npos;
}

std::optional<std::string> RenterdHostResponse::storagePrice() const
{
    // The newer shape wins as soon as it is there, whatever text its price holds; the two are not
    // compared.
    if (v2Settings)
        return v2Settings->prices.storagePrice;
    if (settings)
        return settings->storagePrice;
    return std::nullopt;
}

} // namespace tess

namespace tess::wire {

template <> struct WireCodec<RenterdContractSpendingResponse> {
    static RenterdContractSpendingResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // The braces fill the struct by position and all four members are strings, so a changed
        // order here or in the struct still compiles and swaps the amounts. The initializers run
        // from left to right, so of two missing members the first one listed is reported.
        return {r.requiredString("uploads"), r.requiredString("deletions"), r.requiredString("fundAccount"),
                r.requiredString("sectorRoots")};
    }
};

template <> struct WireCodec<RenterdContractResponse> {
    static RenterdContractResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdContractResponse result;
        result.id = r.requiredString("id");
        result.hostKey = r.requiredString("hostKey");
        result.size = r.requiredUInt64("size");
        result.contractPrice = r.requiredString("contractPrice");
        result.spending = r.requiredWith<RenterdContractSpendingResponse>(
            "spending", WireCodec<RenterdContractSpendingResponse>::decode);
        result.usability = r.requiredString("usability");
        result.state = r.optionalString("state");
        result.windowStart = r.optionalUInt64("windowStart");
        result.renewedFrom = r.optionalString("renewedFrom");
        // The rfind from position 0 tests for the prefix, and 5 is the length of "fcid:".
        // "fcid:0000" has nothing but zeros from position 5 on and is dropped, as are "0000" and
        // an empty text; "fcid:00a0" has an "a" at position 7 and is kept with its prefix.
        if (result.renewedFrom &&
            result.renewedFrom->find_first_not_of("0", result.renewedFrom->rfind("fcid:", 0) == 0 ? 5 : 0) ==
                std::string::npos)
            result.renewedFrom.reset();
        return result;
    }
};

template <> struct WireCodec<RenterdContractRevisionResponse> {
    static RenterdContractRevisionResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredUInt64("size"), r.requiredUInt64("capacity")};
    }
};

template <> struct WireCodec<RenterdPrunableContractResponse> {
    static RenterdPrunableContractResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredString("id"), r.requiredUInt64("prunable"), r.requiredUInt64("size")};
    }
};

template <> struct WireCodec<RenterdPrunableContractsResponse> {
    static RenterdPrunableContractsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdPrunableContractsResponse result;
        result.contracts = r.requiredWith<std::vector<RenterdPrunableContractResponse>>(
            "contracts", WireCodec<std::vector<RenterdPrunableContractResponse>>::decode);
        // Both totals are the daemon's own figures and are not checked against the list.
        result.totalPrunable = r.requiredUInt64("totalPrunable");
        result.totalSize = r.requiredUInt64("totalSize");
        return result;
    }
};

template <> struct WireCodec<RenterdContractPruneRequest> {
    static Json encode(const RenterdContractPruneRequest& request)
    {
        return Json{{"timeout", request.timeout}};
    }
};

template <> struct WireCodec<RenterdContractPruneResponse> {
    static RenterdContractPruneResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // The three figures are required even when an error text comes along, so a failed prune
        // without them does not decode.
        return {r.requiredUInt64("size"), r.requiredUInt64("pruned"), r.requiredUInt64("remaining"),
                r.optionalString("error")};
    }
};

template <> struct WireCodec<RenterdHostPricingResponse> {
    static RenterdHostPricingResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredString("storagePrice")};
    }
};

template <> struct WireCodec<RenterdHostV2SettingsResponse> {
    static RenterdHostV2SettingsResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredWith<RenterdHostPricingResponse>("prices",
                                                           WireCodec<RenterdHostPricingResponse>::decode)};
    }
};

template <> struct WireCodec<RenterdHostGougingBreakdownResponse> {
    static RenterdHostGougingBreakdownResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredString("downloadErr"), r.requiredString("gougingErr"), r.requiredString("pruneErr"),
                r.requiredString("uploadErr")};
    }
};

template <> struct WireCodec<RenterdHostUsabilityBreakdownResponse> {
    static RenterdHostUsabilityBreakdownResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // Nine flags filled by position: a flag added or moved in the struct must be added or
        // moved here at the same place, as the compiler cannot tell two bools apart.
        return {r.requiredBool("blocked"),
                r.requiredBool("offline"),
                r.requiredBool("lowMaxDuration"),
                r.requiredBool("lowScore"),
                r.requiredBool("redundantIP"),
                r.requiredBool("gouging"),
                r.requiredBool("notAcceptingContracts"),
                r.requiredBool("notAnnounced"),
                r.requiredBool("notCompletingScan")};
    }
};

template <> struct WireCodec<RenterdHostChecksResponse> {
    static RenterdHostChecksResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredWith<RenterdHostGougingBreakdownResponse>(
                    "gougingBreakdown", WireCodec<RenterdHostGougingBreakdownResponse>::decode),
                r.requiredWith<RenterdHostUsabilityBreakdownResponse>(
                    "usabilityBreakdown", WireCodec<RenterdHostUsabilityBreakdownResponse>::decode)};
    }
};

template <> struct WireCodec<RenterdHostResponse> {
    static RenterdHostResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdHostResponse result;
        // None of the three parts is required, so a host without any of them still decodes, and
        // storagePrice then gives nullopt.
        result.v2Settings = r.optionalWith<RenterdHostV2SettingsResponse>(
            "v2Settings", WireCodec<RenterdHostV2SettingsResponse>::decode);
        result.settings = r.optionalWith<RenterdHostPricingResponse>(
            "settings", WireCodec<RenterdHostPricingResponse>::decode);
        result.checks =
            r.optionalWith<RenterdHostChecksResponse>("checks", WireCodec<RenterdHostChecksResponse>::decode);
        return result;
    }
};

} // namespace tess::wire

// These follow the codecs because a specialization must be declared before anything uses it. The
// records listed are those decoded or encoded as a whole body; the nested ones are reached through
// the codecs of their parents.
TESS_RENTERD_DECODABLE(tess::RenterdContractResponse)
TESS_RENTERD_DECODABLE(tess::RenterdContractRevisionResponse)
TESS_RENTERD_DECODABLE(tess::RenterdPrunableContractsResponse)
TESS_RENTERD_DECODABLE(tess::RenterdContractPruneResponse)
TESS_RENTERD_DECODABLE(tess::RenterdHostResponse)
TESS_RENTERD_ENCODABLE(tess::RenterdContractPruneRequest)
