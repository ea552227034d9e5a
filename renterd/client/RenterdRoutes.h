#pragma once

#include <string>
#include <string_view>

namespace tess {

// Pieces of daemon routes and queries. Every object key, prefix, bucket name, host key, contract id and
// upload id goes through one of these, so that a name holding "?", "#", "&", "%" or a blank cannot
// change what the request asks for. Unreserved characters (letters, digits, "-", ".", "_", "~") stay
// as they are; every other byte of the UTF-8 text is written as "%XX".

// One path segment: "/" is encoded too ("/api/bus/host/" + renterdPathComponent(hostKey)).
std::string renterdPathComponent(std::string_view text);

// An object key or prefix in a path. Its "/" separators stay, so the daemon sees the same key
// hierarchy it keeps ("/api/bus/objects" + renterdObjectKeyPath("/backups/a b") gives
// "/api/bus/objects/backups/a%20b").
std::string renterdObjectKeyPath(std::string_view key);

// One query value ("?bucket=" + renterdQueryValue(bucket)).
std::string renterdQueryValue(std::string_view text);

// The worker's route of one object, "/api/worker/object/<key>?bucket=<bucket>", for a key without its
// leading "/". Callers that need more of the query append "&name=value" to it.
std::string renterdWorkerObjectRoute(std::string_view trimmedKey, std::string_view bucket);

// The bus's record of one object, "/api/bus/object/<key>?bucket=<bucket>", with
// "&onlymetadata=true" when only its metadata is asked for; for a key without its leading "/".
std::string renterdBusObjectRoute(std::string_view trimmedKey, std::string_view bucket, bool onlyMetadata);

} // namespace tess
