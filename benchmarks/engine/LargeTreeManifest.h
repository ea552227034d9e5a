// The snapshot manifest of a large tree the manifest benchmarks share: 100,000 file entries of a
// hundred folders' worth of names, sizes, times, keys and checksums, each as distinct as a real tree's.

#pragma once

#include "engine/model/BackupEngineSnapshotManifest.h"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace tess::benchmarks {

inline constexpr std::size_t kLargeTreeManifestEntries = 100'000;

inline BackupEngineSnapshotManifest makeLargeTreeManifest()
{
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = manifest.createdAt =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'769'847'300));
    manifest.sourceRoots = {"/home/user/tree"};
    for (std::size_t i = 0; i < kLargeTreeManifestEntries; ++i) {
        BackupEngineSnapshotEntry e;
        char name[96];
        std::snprintf(name, sizeof name, "/home/user/tree/folder-%04zu/file-%06zu.dat", i / 100, i);
        e.path = name;
        e.size = static_cast<std::int64_t>(1000 + i % 4000);
        e.storedSize = e.size;
        e.modificationTimeNanoseconds = 1'769'000'000'123'456'789LL + static_cast<std::int64_t>(i);
        e.statusChangeTimeNanoseconds = e.modificationTimeNanoseconds + 17;
        e.ownerUserID = 1000;
        e.ownerGroupID = 1000;
        e.posixPermissions = 0644;
        char key[96];
        std::snprintf(key, sizeof key, "payload_%032zx", i * 2654435761u);
        e.payloadKey = std::string(key);
        char sum[72];
        std::snprintf(sum, sizeof sum, "%064zx", i * 40503u + 7);
        e.contentChecksumSHA256 = std::string(sum);
        manifest.entries.push_back(std::move(e));
    }
    return manifest;
}

} // namespace tess::benchmarks
