/*
 * Turns JSON answers about the daemon's bus, consensus, wallet, autopilot and worker into state
 * records, and a SQLite backup request into JSON. Each decoder first wraps the value in an
 * ObjectReader, which throws wrongType for anything but an object, then reads the members by name.
 * A required member that is absent or null throws missingMember, an optional one leaves its field
 * empty, and members not asked for are ignored. The path handed in becomes the prefix of the
 * member named in an error.
 */
#include "renterd/records/RenterdStateRecords.h"

#include "renterd/records/RenterdWireCoding.h"

namespace tess::wire {

template <> struct WireCodec<RenterdBusStateResponse> {
    static RenterdBusStateResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // Filled by position, so this order must follow the field order of the struct; all three
        // are strings, and a swap would still compile.
        return {r.requiredString("network"), r.requiredString("version"), r.requiredString("commit")};
    }
};

template <> struct WireCodec<RenterdConsensusStateResponse> {
    static RenterdConsensusStateResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdConsensusStateResponse result;
        result.blockHeight = r.requiredUInt64("blockHeight");
        // The one member here that may be absent or null; the height and the sync flag must be
        // present.
        result.lastBlockTime = r.optionalString("lastBlockTime");
        result.synced = r.requiredBool("synced");
        return result;
    }
};

template <> struct WireCodec<RenterdWalletStateResponse> {
    static RenterdWalletStateResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // The two amounts are JSON strings, unlike the worker account's balance, which arrives as
        // a JSON number.
        return {r.requiredString("spendable"), r.requiredString("confirmed"), r.requiredString("address"),
                r.requiredUInt64("scanHeight")};
    }
};

template <> struct WireCodec<RenterdAutopilotStateResponse> {
    static RenterdAutopilotStateResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        // Four bools by position: the compiler would accept them in a wrong order.
        return {r.requiredBool("enabled"), r.requiredBool("migrating"), r.requiredBool("pruning"),
                r.requiredBool("scanning")};
    }
};

template <> struct WireCodec<RenterdAutopilotConfigurationEvaluationResponse> {
    static RenterdAutopilotConfigurationEvaluationResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredUInt64("hosts"), r.requiredUInt64("usable")};
    }
};

template <> struct WireCodec<RenterdWorkerMemoryStatusResponse> {
    static RenterdWorkerMemoryStatusResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        return {r.requiredUInt64("available"), r.requiredUInt64("total")};
    }
};

template <> struct WireCodec<RenterdWorkerMemoryResponse> {
    static RenterdWorkerMemoryResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        using Status = WireCodec<RenterdWorkerMemoryStatusResponse>;
        // Each half must itself be an object, because Status::decode builds its own ObjectReader
        // on it.
        return {r.requiredWith<RenterdWorkerMemoryStatusResponse>("download", Status::decode),
                r.requiredWith<RenterdWorkerMemoryStatusResponse>("upload", Status::decode)};
    }
};

template <> struct WireCodec<RenterdWorkerAccountResponse> {
    static RenterdWorkerAccountResponse decode(const Json& value, const std::string& path)
    {
        ObjectReader r(value, path);
        RenterdWorkerAccountResponse result;
        result.id = r.requiredString("id");
        result.owner = r.optionalString("owner");
        // Stays empty when the daemon leaves it out; isReady() counts empty as ready, so only an
        // explicit true holds an account back.
        result.requiresSync = r.optionalBool("requiresSync");
        result.cleanShutdown = r.optionalBool("cleanShutdown");
        // asDecimalText keeps the digits of the number as sent, where a double would round a large
        // balance. A balance sent as a JSON string is a wrongType error.
        result.balance = r.optionalWith<std::string>("balance", asDecimalText);
        return result;
    }
};

template <> struct WireCodec<RenterdSQLiteBackupRequest> {
    static Json encode(const RenterdSQLiteBackupRequest& request)
    {
        // Each inner pair starts with a string, which makes nlohmann build an object and not an
        // array of arrays.
        return Json{{"database", request.database}, {"path", request.path}};
    }
};

} // namespace tess::wire

TESS_RENTERD_DECODABLE(tess::RenterdBusStateResponse)
TESS_RENTERD_DECODABLE(tess::RenterdConsensusStateResponse)
TESS_RENTERD_DECODABLE(tess::RenterdWalletStateResponse)
TESS_RENTERD_DECODABLE(tess::RenterdAutopilotStateResponse)
TESS_RENTERD_DECODABLE(tess::RenterdAutopilotConfigurationEvaluationResponse)
TESS_RENTERD_DECODABLE(tess::RenterdWorkerMemoryResponse)
TESS_RENTERD_DECODABLE(tess::RenterdWorkerAccountResponse)
TESS_RENTERD_ENCODABLE(tess::RenterdSQLiteBackupRequest)
