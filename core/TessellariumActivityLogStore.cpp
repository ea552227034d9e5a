#include "core/TessellariumActivityLogStore.h"

#include "core/TessellariumActivityLogFile.h"
#include "core/runtime/RunDetached.h"
#include "platform/TimeSource.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tess {

namespace {

bool isAscii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Texts that are canonically equivalent Unicode count as the same text.
bool canonicallyEqual(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    if (isAscii(a) && isAscii(b))
        return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return false;
    auto left = nfd->normalize(icu::UnicodeString::fromUTF8(a), status);
    auto right = nfd->normalize(icu::UnicodeString::fromUTF8(b), status);
    return U_SUCCESS(status) && left == right;
}

} // namespace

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
    auto loaded = file_.pruneActivityLogFile();
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const auto& a, const auto& b) { return a.recordedAt > b.recordedAt; });
    if (loaded.size() > kMaximumEntries)
        loaded.resize(kMaximumEntries);
    entries_.set(std::move(loaded));
}

Subscription TessellariumActivityLogStore::subscribeToEntries(
    std::function<void(const std::vector<TessellariumActivityLogEntry>&)> observer)
{
    return entries_.subscribe(std::move(observer));
}

void TessellariumActivityLogStore::append(const std::string& source, TessellariumActivityLogEntryKind kind,
                                          const std::string& message)
{
    auto trimmed = trimmedActivityLogMessage(message);
    if (trimmed.empty())
        return;
    auto recordedAt = now();
    for (const auto& entry : entries_.get()) {
        // An entry dated after now (the clock was set back) counts as recent too.
        if (entry.kind == kind && recordedAt - entry.recordedAt < kDuplicateWindow &&
            canonicallyEqual(entry.message, trimmed) && canonicallyEqual(entry.source, source))
            return;
    }
    TessellariumActivityLogEntry entry{UUID::random(), recordedAt, source, kind, std::move(trimmed)};

    auto updated = entries_.get();
    updated.insert(updated.begin(), entry);
    entries_.set(updated);
    file_.persistActivityLogEntry(entry);
    if (updated.size() > kMaximumEntries) {
        updated.resize(kMaximumEntries);
        entries_.set(std::move(updated));
    }
}

QCoro::Task<std::string> TessellariumActivityLogStore::exportRecentText()
{
    auto* file = &file_;
    co_return co_await runDetached([file] {
        return file->activityLogFileQueue().sync(
            [file] { return activityLogExportText(file->pruneActivityLogFile()); });
    });
}

} // namespace tess
