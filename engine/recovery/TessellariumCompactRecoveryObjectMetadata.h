#pragma once

// The recovery bundle object's metadata cut down to what its recovery bootstrap makes usable: per shard
// only the selected hosts and their selected contracts, and only the members a fresh daemon needs to
// read the object.

#include "engine/model/TessellariumRecoveryEncodedRecords.h"

#include <string>
#include <string_view>

namespace tess {

// The daemon's metadata JSON of the bundle object, rebuilt: the root's keys and etags and its slabs;
// each slice's slab (minimum shards, encryption key, shards with their roots and the kept contracts),
// offset, length and limit; a slice of another shape as it was. Keys sorted at every level. Throws
// RenterdServiceError databaseMaintenanceFailed when the record selects nothing, the text is not an
// object with a list of slabs, or a slab keeps fewer recoverable shards than its minimum; a parse error
// is passed on.
std::string compactRecoveryObjectMetadataJSON(std::string_view metadataJSON,
                                              const RenterdRecoveryBootstrapDatabaseState& record);

} // namespace tess
