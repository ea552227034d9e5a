/*
 * Folds paths and queries into one comparable form, builds an index of paths per source, and keeps
 * the current query with its latest matches. A rebuild trims and standardizes the gathered paths,
 * expands each into its chain of folders and folds each distinct path once. A changed query starts
 * a new match that reads the index through runDetached. Both routes end in refreshMatches. After
 * detached work the store's members are touched only once the weak alive token and the generation
 * counter show that the store still exists and no newer run has begun.
 */
#include "app/presentation/RestoreBrowserSearch.h"

#include "core/IcuText.h"
#include "core/TessellariumPathHelpers.h"
#include "core/runtime/RunDetached.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <filesystem>

namespace tess {

namespace {

// Only these ASCII characters count, so the answer does not depend on a locale, and no byte of a
// multi-byte UTF-8 character can be cut away.
bool isSearchBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string searchParentPath(const std::string& path)
{
    // "/a/b" gives "/a". "/a" has its slash at 0, where substr would return an empty string, and
    // the folder walk in build ends only at "/".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

std::string restoreBrowserTrimmedPath(const std::string& text)
{
    // The range is half open, so blank text makes begin meet end and yields the empty string,
    // which hasQuery reads as no query.
    std::size_t begin = 0, end = text.size();
    while (begin < end && isSearchBlank(text[begin]))
        ++begin;
    while (end > begin && isSearchBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string restoreBrowserStandardizedPath(const std::string& path)
{
    // Nearly every indexed path is canonical already, and the check is far cheaper than the resolution.
    if (isCanonicalAbsolutePath(path))
        return path;
    // The resolution is purely textual: the path need not exist and symbolic links are not
    // followed. "/a/./b/../c/" becomes "/a/c/", and the loop below then drops the last slash but
    // leaves a lone "/" alone.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string restoreBrowserSourceKey(const std::string& kindWord, const std::string& identifier)
{
    // matchedPaths looks results up by this form, so the keys a gatherer supplies must have it
    // too.
    return kindWord + ":" + identifier;
}

std::string restoreBrowserNormalizedText(const std::string& text)
{
    // Plain ASCII needs only lower case: most paths take this road, which keeps a large index cheap.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // The result must agree with the longer road below, since a plain query such as "cafe" has
        // to be found in an accented path.
        std::string out = text;
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* decompose = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString unicode = icutext::toUnicode(text);
    // When the normalizer is unavailable or fails, the text is still case-folded below, with its
    // accents kept.
    if (U_SUCCESS(status)) {
        // Compatibility decomposition maps width variants to their ordinary forms and splits accents
        // off their letters; the accents are then dropped.
        icu::UnicodeString decomposed = decompose->normalize(unicode, status);
        if (U_SUCCESS(status)) {
            icu::UnicodeString kept;
            for (int32_t i = 0; i < decomposed.length();) {
                const UChar32 c = decomposed.char32At(i);
                // "é" decomposes to "e" and a combining accent of this category, so "Café" ends as
                // "cafe".
                if (u_charType(c) != U_NON_SPACING_MARK)
                    kept.append(c);
                // A character above U+FFFF takes two UTF-16 units; a step of one would land in the
                // middle of its pair.
                i += U16_LENGTH(c);
            }
            unicode = kept;
        }
    }
    unicode.foldCase();
    unicode.toLower(icu::Locale("en_US_POSIX"));
    return icutext::toUtf8(unicode);
}

RestoreBrowserSearchIndex
RestoreBrowserSearchIndex::build(const std::map<std::string, std::vector<std::string>>& rawPathsBySourceKey)
{
    RestoreBrowserSearchIndex index;
    for (const auto& [sourceKey, rawPaths] : rawPathsBySourceKey) {
        // This set sorts and deduplicates within one source, while the folded texts are shared by
        // all sources.
        std::set<std::string> paths;
        for (const auto& raw : rawPaths) {
            const std::string path = restoreBrowserTrimmedPath(raw);
            if (!path.starts_with("/"))
                continue;
            std::string current = restoreBrowserStandardizedPath(path);
            if (current.empty())
                continue;
            // "/a/b/c" adds itself, "/a/b", "/a" and "/". A following "/a/b/d" adds itself and
            // stops at "/a/b".
            for (;;) {
                // A path already in has its whole chain of folders in already.
                if (!paths.insert(current).second)
                    break;
                if (auto [slot, added] = index.normalizedTextByPath.try_emplace(current); added)
                    slot->second = restoreBrowserNormalizedText(current);
                if (current == "/")
                    break;
                current = searchParentPath(current);
            }
        }
        // A source whose paths were all skipped still gets an entry, so a match without tokens can
        // list it.
        index.pathsBySourceKey[sourceKey] = std::vector<std::string>(paths.begin(), paths.end());
    }
    return index;
}

std::vector<std::string> RestoreBrowserSearchIndex::queryTokens(const std::string& query)
{
    // Folding comes before splitting, so "Été Fotos" gives "ete" and "fotos", ready for a plain
    // substring test against the folded paths.
    const icu::UnicodeString folded = icutext::toUnicode(restoreBrowserNormalizedText(query));
    std::vector<std::string> tokens;
    icu::UnicodeString current;
    for (int32_t i = 0; i < folded.length();) {
        const UChar32 c = folded.char32At(i);
        if (u_isUWhiteSpace(c)) {
            if (!current.isEmpty())
                tokens.push_back(icutext::toUtf8(current));
            current.remove();
        } else {
            current.append(c);
        }
        i += U16_LENGTH(c);
    }
    if (!current.isEmpty())
        tokens.push_back(icutext::toUtf8(current));
    return tokens;
}

RestoreBrowserSearchMatchResult RestoreBrowserSearchIndex::match(const std::string& query,
                                                                 const RestoreBrowserSearchIndex& index,
                                                                 std::stop_token token)
{
    RestoreBrowserSearchMatchResult result;
    const auto tokens = queryTokens(query);
    for (const auto& [sourceKey, paths] : index.pathsBySourceKey) {
        // A stop request is noticed between sources, not between the paths of one source.
        if (token.stop_requested())
            return {};
        std::set<std::string> matched;
        for (const auto& path : paths) {
            if (tokens.empty()) {
                // The paths come in sorted order, so the end hint spares the set a search on
                // insertion.
                matched.insert(matched.end(), path);
                continue;
            }
            const auto text = index.normalizedTextByPath.find(path);
            if (text == index.normalizedTextByPath.end())
                continue;
            // Tokens may stand anywhere and in any order: "rep doc" matches "/docs/report". A hit
            // in a folder's name therefore also matches what lies beneath it.
            if (std::all_of(tokens.begin(), tokens.end(),
                            [&](const std::string& word) { return text->second.find(word) != std::string::npos; }))
                matched.insert(matched.end(), path);
        }
        if (tokens.empty() || !matched.empty()) {
            result.sourceKeys.insert(sourceKey);
            result.pathsBySourceKey.emplace(sourceKey, std::move(matched));
        }
    }
    return result;
}

RestoreBrowserSearchStore& RestoreBrowserSearchStore::shared()
{
    static RestoreBrowserSearchStore store;
    return store;
}

bool RestoreBrowserSearchStore::hasQuery() const
{
    return !restoreBrowserTrimmedPath(query.get()).empty();
}

void RestoreBrowserSearchStore::setQuery(std::string text)
{
    // The cut comes before the comparison, so typing past the limit leaves the query unchanged and
    // starts nothing.
    text = icutext::firstUserPerceivedCharacters(text, kMaximumQueryCharacters);
    if (text == query.get())
        return;
    query.set(std::move(text));
    scheduleMatching();
}

void RestoreBrowserSearchStore::scheduleMatching()
{
    matchingTask_.cancel();
    // The weak token lets a task that begins after the store is gone leave before it uses this.
    matchingTask_ = TaskHandle<void>::start([this, alive = std::weak_ptr<bool>(alive_)](std::stop_token token) -> QCoro::Task<void> {
        if (alive.expired() || token.stop_requested())
            co_return;
        co_await refreshMatches();
    });
}

QCoro::Task<void> RestoreBrowserSearchStore::rebuildIndex(PathGatherer gather)
{
    const auto generation = ++rebuildGeneration_;
    isIndexing.set(true);
    const std::weak_ptr<bool> alive = alive_;
    auto paths = co_await gather();
    // Work and task are named: a temporary inside a co_await expression is not safe with this compiler.
    auto work = [paths = std::move(paths)] {
        return std::make_shared<RestoreBrowserSearchIndex>(RestoreBrowserSearchIndex::build(paths));
    };
    auto building = runDetached(std::move(work));
    auto built = co_await std::move(building);
    // A newer rebuild owns the flags and the index.
    if (alive.expired() || generation != rebuildGeneration_)
        co_return;
    // Swapping the pointer leaves the former index intact for a match that still holds its own
    // copy.
    index_ = std::move(built);
    // This must precede refreshMatches, which returns early without it. It is not lowered during a
    // later rebuild, so the former index goes on answering queries.
    isIndexReady.set(true);
    isIndexing.set(false);
    co_await refreshMatches();
}

QCoro::Task<void> RestoreBrowserSearchStore::refreshMatches()
{
    // The counter rises even when there is nothing to search, so a match still running cannot
    // bring results back after the query is cleared.
    const auto generation = ++matchGeneration_;
    const std::string asked = query.get();
    if (!(hasQuery() && isIndexReady.get())) {
        isSearching.set(false);
        matchResult.set({});
        co_return;
    }
    isSearching.set(true);
    const std::weak_ptr<bool> alive = alive_;
    auto work = [asked, index = index_] { return RestoreBrowserSearchIndex::match(asked, *index); };
    auto matching = runDetached(std::move(work));
    auto result = co_await std::move(matching);
    // Only the newest run for the query still in the field is shown.
    if (alive.expired() || generation != matchGeneration_ || query.get() != asked)
        co_return;
    matchResult.set(std::move(result));
    isSearching.set(false);
}

const std::set<std::string>& RestoreBrowserSearchStore::matchedPaths(const std::string& kindWord,
                                                                     const std::string& identifier) const
{
    // The method returns a reference, so the empty answer needs an object that outlives the call.
    static const std::set<std::string> none;
    const auto& byKey = matchResult.get().pathsBySourceKey;
    const auto found = byKey.find(restoreBrowserSourceKey(kindWord, identifier));
    return found == byKey.end() ? none : found->second;
}

} // namespace tess
