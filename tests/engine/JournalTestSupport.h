#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tess::test {

// A file entry of three bytes at `path`, stored under `key` when one is given.
inline BackupEngineSnapshotEntry journalEntry(std::string path, std::optional<std::string> key)
{
    BackupEngineSnapshotEntry e;
    e.path = std::move(path);
    e.payloadKey = std::move(key);
    e.size = 3;
    e.storedSize = 3;
    return e;
}

// What a call throws as a decoding error, as coding path and sentence; none when it succeeds.
inline std::optional<std::pair<std::string, std::string>> decodingFailure(const std::function<void()>& call)
{
    try {
        call();
    } catch (const engine::EngineDecodingError& error) {
        return std::make_pair(error.codingPath(), std::string(error.what()));
    }
    return std::nullopt;
}

} // namespace tess::test
