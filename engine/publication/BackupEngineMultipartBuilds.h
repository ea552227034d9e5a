#pragma once

#include "engine/journals/BackupEngineMultipartBuildJournal.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

// The unfinished multipart builds (one per source file) and the upload pieces of dropped builds whose removal
// is still owed, with their journal (`MultipartBuildState.json`). Its one owner: it loads, validates
// and replaces the journal through the journal replacement protocol.
class BackupEngineMultipartBuilds {
public:
    static constexpr const char* kFileName = "MultipartBuildState.json";
    using Builds = std::map<std::string, BackupEngineMultipartBuildState>;

    // `journalFile` names the journal; it throws when there is no engine directory.
    explicit BackupEngineMultipartBuilds(std::function<std::filesystem::path()> journalFile);

    const Builds& builds() const { return builds_; }
    bool empty() const { return builds_.empty(); }
    std::size_t size() const { return builds_.size(); }
    // The build of a source file; none when there is none.
    const BackupEngineMultipartBuildState* find(const std::string& sourcePath) const;
    // Every payload key a build names.
    std::set<std::string> referencedPayloadKeys() const;
    // Parts of dropped builds still stored because their removal was deferred or failed.
    const std::set<std::string>& abandonedPartKeys() const { return abandonedPartKeys_; }
    // Journal saves that failed since launch; after each the builds were read back from disk.
    const std::vector<std::string>& saveFailures() const { return saveFailures_; }

    void put(const std::string& sourcePath, const BackupEngineMultipartBuildState& build) { builds_[sourcePath] = build; }
    void erase(const std::string& sourcePath) { builds_.erase(sourcePath); }
    void addAbandonedPartKeys(const std::set<std::string>& keys) { abandonedPartKeys_.insert(keys.begin(), keys.end()); }
    void replaceAbandonedPartKeys(std::set<std::string> keys) { abandonedPartKeys_ = std::move(keys); }
    void eraseAbandonedPartKey(const std::string& key) { abandonedPartKeys_.erase(key); }
    // Forgets the builds and the abandoned parts in memory only.
    void forget();
    // Forgets the builds in memory only; the abandoned parts stay owed.
    void forgetBuilds() { builds_.clear(); }

    // The journal's file; none without an engine directory.
    std::optional<std::filesystem::path> file() const;
    // Reads the journal into memory: nothing when it or the engine directory is missing. An unreadable
    // or invalid journal throws and leaves nothing in memory; the file stays as it is.
    void load();
    // The journal of what memory holds, validated and encoded; throws when it is not valid.
    std::vector<std::uint8_t> encodedJournal() const;
    // Replaces the journal with the bytes (from `encodedJournal`); throws when it was not replaced.
    void write(const std::vector<std::uint8_t>& bytes) const;
    void noteSaveFailure(const std::string& text) { saveFailures_.push_back(text); }

private:
    std::function<std::filesystem::path()> journalFile_;
    Builds builds_;
    std::set<std::string> abandonedPartKeys_;
    std::vector<std::string> saveFailures_;
};

} // namespace tess
