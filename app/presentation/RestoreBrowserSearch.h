#pragma once

#include "core/runtime/Published.h"
#include "core/runtime/TaskHandle.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

// The restore browser's search: an index of every item path of every restore source (with their
// folders), folded the same way as the query, and the store that holds the query and its last result.
namespace tess {

// A path without the white space and line ends around it.
std::string restoreBrowserTrimmedPath(const std::string& text);
// "." and ".." resolved, a trailing "/" dropped; empty when nothing remains.
std::string restoreBrowserStandardizedPath(const std::string& path);

// "backup:", "warp:" or "commonDocuments:" followed by the source's identifier.
std::string restoreBrowserSourceKey(const std::string& kindWord, const std::string& identifier);

// Case, diacritics and width folded in one fixed locale, then lower-cased: paths and queries alike.
std::string restoreBrowserNormalizedText(const std::string& text);

struct RestoreBrowserSearchMatchResult {
    std::set<std::string> sourceKeys;
    std::map<std::string, std::set<std::string>> pathsBySourceKey;
    bool operator==(const RestoreBrowserSearchMatchResult&) const = default;
};

struct RestoreBrowserSearchIndex {
    // Sorted, without duplicates: every indexed path and each of its folders up to "/".
    std::map<std::string, std::vector<std::string>> pathsBySourceKey;
    std::unordered_map<std::string, std::string> normalizedTextByPath;
    bool operator==(const RestoreBrowserSearchIndex&) const = default;

    static RestoreBrowserSearchIndex build(const std::map<std::string, std::vector<std::string>>& rawPathsBySourceKey);
    static std::vector<std::string> queryTokens(const std::string& query);
    // A path matches when its whole folded text holds every token. A stop request ends the work with
    // the empty result.
    static RestoreBrowserSearchMatchResult match(const std::string& query, const RestoreBrowserSearchIndex& index,
                                                 std::stop_token token = {});
};

class RestoreBrowserSearchStore {
public:
    using PathGatherer = std::function<QCoro::Task<std::map<std::string, std::vector<std::string>>>()>;

    // The store of a model given none. The program's browser takes its host's, which outlives a closed
    // browser, so the query and the index do too.
    static RestoreBrowserSearchStore& shared();

    Published<std::string> query;
    Published<RestoreBrowserSearchMatchResult> matchResult;
    Published<bool> isIndexReady{false};
    Published<bool> isIndexing{false};
    Published<bool> isSearching{false};

    bool hasQuery() const;
    // The search narrows the lists only with a query and an index.
    bool applies() const { return hasQuery() && isIndexReady.get(); }
    static constexpr std::size_t kMaximumQueryCharacters = 200;
    // The search field's text: its first 200 user-perceived characters; an unchanged query starts no
    // new match. The empty text clears the search.
    void setQuery(std::string text);
    // Starts a matching run for the current query; an earlier run's result is dropped.
    void scheduleMatching();
    // Gathers the sources' paths, builds the index off the main thread and matches again; only the
    // newest rebuild is applied.
    QCoro::Task<void> rebuildIndex(PathGatherer gather);
    QCoro::Task<void> refreshMatches();
    const std::set<std::string>& matchedPaths(const std::string& kindWord, const std::string& identifier) const;

private:
    std::shared_ptr<RestoreBrowserSearchIndex> index_ = std::make_shared<RestoreBrowserSearchIndex>();
    std::uint64_t rebuildGeneration_ = 0;
    std::uint64_t matchGeneration_ = 0;
    TaskHandle<void> matchingTask_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tess
