/*
 * Reports are trimmed, checked for recent duplicates, handed to the diagnostics file and put at
 * the front of an in-memory list that observers are told about. The entry list, the key list and
 * the key map change together: an entry enters and leaves all of them before the revision moves,
 * so an observer finds them in agreement. The store starts from what the file's prune kept. An
 * export reads the file again instead of the in-memory list, so it can reach back further than the
 * 200 entries held here.
 */
#include "core/TessellariumActivityLogStore.h"

#include "core/TessellariumActivityLogFile.h"
#include "core/runtime/RunDetached.h"
#include "platform/TimeSource.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tess {

namespace {

// Eight bytes at a time: every report's source and message are looked at here, and a byte at a time
// this was most of what making a report's duplicate key cost.
bool isAscii(const std::string& text)
{
    // The leftover bytes are ORed into the lowest byte of `seen`, which this mask covers too: the
    // two bytes of é, C3 and A9, leave EB there, and its top bit marks the text as not ASCII.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    const char* bytes = text.data();
    std::size_t left = text.size();
    std::uint64_t seen = 0;
    for (; left >= sizeof(std::uint64_t); left -= sizeof(std::uint64_t), bytes += sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes, sizeof word);
        seen |= word;
    }
    for (; left > 0; --left, ++bytes)
        seen |= static_cast<unsigned char>(*bytes);
    return (seen & kHighBits) == 0;
}

// One form for canonically equivalent Unicode texts (their decomposition); ASCII is its own.
std::string canonicalForm(const std::string& text)
{
    // When ICU fails, the text stands for itself: equivalent spellings may then count as different
    // reports, but none is lost.
    if (isAscii(text))
        return text;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return text;
    const auto normalized = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status))
        return text;
    std::string form;
    normalized.toUTF8String(form);
    return form;
}

// Equal for two reports exactly when they have the same kind and canonically equal sources and
// messages: the source's length keeps where it ends unambiguous.
// An ASCII text (nearly every report) is its own form and is read where it is: every report makes a
// key, and copying its source and message once more each only to join them cost a third of it.
std::string duplicateKey(TessellariumActivityLogEntryKind kind, const std::string& source,
                         const std::string& message)
{
    std::string sourceCopy;
    std::string messageCopy;
    const std::string& sourceForm = isAscii(source) ? source : (sourceCopy = canonicalForm(source));
    const std::string& messageForm = isAscii(message) ? message : (messageCopy = canonicalForm(message));
    const auto kindText = rawValue(kind);
    const auto sourceLength = std::to_string(sourceForm.size());
    std::string key;
    // The 2 is for the colons. With K for the kind's text, source "ab" and message "c" give
    // "K:2:abc", while "a" and "bc" give "K:1:abc".
    key.reserve(kindText.size() + sourceLength.size() + sourceForm.size() + messageForm.size() + 2);
    key += kindText;
    key += ':';
    key += sourceLength;
    key += ':';
    key += sourceForm;
    key += messageForm;
    return key;
}

} // namespace

// Works inwards from both ends by whole code points. A malformed byte gives a negative c and ends
// the trimming there, so it stays in the message; a message of white space alone gives an empty
// text.
std::string trimmedActivityLogMessage(const std::string& message)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    const auto length = static_cast<int32_t>(message.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = previous;
    }
    return message.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string activityLogExportText(const std::vector<TessellariumActivityLogEntry>& entries)
{
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text += entries[i].exportLine();
    }
    if (text.size() <= TessellariumActivityLogStore::kMaximumExportBytes)
        return text;
    // The entries come oldest first from the prune, so the cut takes the oldest text: of 600,000
    // bytes the first 75,712 go. The cut may fall inside a line or a character, and the round trip
    // through UTF-16 replaces a broken character.
    std::string_view tail(text);
    tail.remove_prefix(text.size() - TessellariumActivityLogStore::kMaximumExportBytes);
    std::string repaired;
    icu::UnicodeString::fromUTF8(icu::StringPiece(tail.data(), static_cast<int32_t>(tail.size())))
        .toUTF8String(repaired);
    return repaired;
}

TessellariumActivityLogStore& TessellariumActivityLogStore::shared()
{
    static TessellariumActivityLogStore store(TessellariumActivityLogFile::shared());
    return store;
}

TessellariumActivityLogStore::TessellariumActivityLogStore(TessellariumActivityLogFile& file) : file_(file)
{
    // Must come before the first emplace, since a later rehash would invalidate the iterators in
    // `keys_`.
    recordedByKey_.reserve(kMaximumEntries + 1);
    auto loaded = file_.pruneActivityLogFile();
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const auto& a, const auto& b) { return a.recordedAt > b.recordedAt; });
    if (loaded.size() > kMaximumEntries)
        loaded.resize(kMaximumEntries);
    for (auto& entry : loaded) {
        // Made before the entry is moved into `entries_`, as it reads the entry's texts.
        DuplicateKey key(duplicateKey(entry.kind, entry.source, entry.message));
        keys_.push_back(recordedByKey_.emplace(std::move(key), entry.recordedAt));
        entries_.push_back(std::move(entry));
    }
}

Subscription TessellariumActivityLogStore::subscribeToEntries(std::function<void(const Entries&)> observer)
{
    return revision_.subscribe([this, observer = std::move(observer)](std::uint64_t) { observer(entries_); });
}

// `text` is declared before `hash` and so is filled first; the hash must read the member, because
// the parameter has been moved from by then.
TessellariumActivityLogStore::DuplicateKey::DuplicateKey(std::string keyText)
    : text(std::move(keyText)), hash(std::hash<std::string>{}(text))
{
}

void TessellariumActivityLogStore::insertNewest(TessellariumActivityLogEntry entry, DuplicateKey key)
{
    keys_.push_front(recordedByKey_.emplace(std::move(key), entry.recordedAt));
    entries_.push_front(std::move(entry));
    revision_.set(revision_.get() + 1);
}

void TessellariumActivityLogStore::dropOldest()
{
    // The map's element goes first, while `keys_` still holds the iterator to it.
    recordedByKey_.erase(keys_.back());
    entries_.pop_back();
    keys_.pop_back();
    revision_.set(revision_.get() + 1);
}

void TessellariumActivityLogStore::append(const std::string& source, TessellariumActivityLogEntryKind kind,
                                          const std::string& message)
{
    auto trimmed = trimmedActivityLogMessage(message);
    if (trimmed.empty())
        return;
    auto recordedAt = now();
    DuplicateKey key(duplicateKey(kind, source, trimmed));
    auto [first, last] = recordedByKey_.equal_range(key);
    // A repeat 59 seconds after the recorded report is dropped, one at exactly 60 seconds is
    // recorded. A dropped repeat leaves the stored time alone, so a steady stream of the same
    // report still gets through about once a minute.
    for (auto it = first; it != last; ++it) {
        // An entry dated after now (the clock was set back) counts as recent too.
        if (recordedAt - it->second < kDuplicateWindow)
            return;
    }
    TessellariumActivityLogEntry entry{UUID::random(), recordedAt, source, kind, std::move(trimmed)};
    // Handed over before the entry is moved away below. The file gets a copy to redact; the list
    // in memory keeps the text as reported.
    file_.persistActivityLogEntry(entry);
    insertNewest(std::move(entry), std::move(key));
    if (entries_.size() > kMaximumEntries)
        dropOldest();
}

QCoro::Task<std::string> TessellariumActivityLogStore::exportRecentText()
{
    // The detached work captures the file's pointer, not the store. Pruning and joining run as one
    // job on the file's queue.
    auto* file = &file_;
    co_return co_await runDetached([file] {
        return file->activityLogFileQueue().sync(
            [file] { return activityLogExportText(file->pruneActivityLogFile()); });
    });
}

} // namespace tess
