/*
 * Words errno values in English from the copy table and finds the way back from those words to
 * their row, so that a finished sentence can still be translated later. Going forward, a value
 * leads to a key and the key to a row. Going back, an index built from those same two maps leads
 * from the English words to the row. Each map is filled on first use and not changed afterwards.
 */
#include "core/TessellariumSystemReason.h"

#include <cerrno>
#include <unordered_map>

namespace tess {

namespace {

// Each error a person may meet and the key of its words. An error without a key here is worded by the
// C library, in English only.
const std::unordered_map<int, std::string_view>& systemReasonKeysByValue()
{
    // On Linux EWOULDBLOCK and ENOTSUP have the same values as EAGAIN and EOPNOTSUPP, so the rows
    // of those two cover them as well.
    static const std::unordered_map<int, std::string_view> keys = {
        {EACCES, "consumer.system-reason.permission-denied"},
        {EPERM, "consumer.system-reason.not-permitted"},
        {ENOENT, "consumer.system-reason.no-such-item"},
        {ENOTDIR, "consumer.system-reason.not-a-folder"},
        {EISDIR, "consumer.system-reason.is-a-folder"},
        {EEXIST, "consumer.system-reason.exists"},
        {ENOTEMPTY, "consumer.system-reason.folder-not-empty"},
        {ENOSPC, "consumer.system-reason.no-space"},
        {EDQUOT, "consumer.system-reason.quota-exceeded"},
        {EROFS, "consumer.system-reason.read-only"},
        {EIO, "consumer.system-reason.input-output"},
        {ENAMETOOLONG, "consumer.system-reason.name-too-long"},
        {EFBIG, "consumer.system-reason.file-too-large"},
        {EMFILE, "consumer.system-reason.too-many-open-files"},
        {ENFILE, "consumer.system-reason.too-many-open-files-in-system"},
        {ELOOP, "consumer.system-reason.symbolic-link-loop"},
        {EXDEV, "consumer.system-reason.cross-device-link"},
        {EBUSY, "consumer.system-reason.busy"},
        {ETXTBSY, "consumer.system-reason.file-busy"},
        {ENODEV, "consumer.system-reason.no-device"},
        {ENXIO, "consumer.system-reason.no-device-or-address"},
        {ESTALE, "consumer.system-reason.stale-handle"},
        {ENODATA, "consumer.system-reason.no-data"},
        {ENOMEM, "consumer.system-reason.no-memory"},
        {EAGAIN, "consumer.system-reason.temporarily-unavailable"},
        {EINVAL, "consumer.system-reason.invalid-argument"},
        {EOPNOTSUPP, "consumer.system-reason.not-supported"},
        {ECANCELED, "consumer.system-reason.canceled"},
        {ECONNREFUSED, "consumer.system-reason.connection-refused"},
        {ECONNRESET, "consumer.system-reason.connection-reset"},
        {ECONNABORTED, "consumer.system-reason.connection-aborted"},
        {ETIMEDOUT, "consumer.system-reason.timed-out"},
        {EHOSTUNREACH, "consumer.system-reason.no-route-to-host"},
        {ENETUNREACH, "consumer.system-reason.network-unreachable"},
        {ENETDOWN, "consumer.system-reason.network-down"},
        {EPIPE, "consumer.system-reason.broken-pipe"},
    };
    return keys;
}

const std::unordered_map<std::string_view, const TessellariumConsumerMainCopy::Entry*>& copyEntriesByKey()
{
    // The map holds views and pointers into the copy table, not copies, so the table's rows must
    // stay in place while the program runs. If a key occurs twice, emplace keeps the first row.
    static const auto entries = [] {
        std::unordered_map<std::string_view, const TessellariumConsumerMainCopy::Entry*> result;
        for (const auto& entry : TessellariumConsumerMainCopy::table())
            result.emplace(entry.key, &entry);
        return result;
    }();
    return entries;
}

const std::unordered_map<std::string_view, const TessellariumConsumerMainCopy::Entry*>&
systemReasonsByEnglish()
{
    // Indexes only the rows that an errno value leads to, so other copy in the table is not taken
    // for a system reason. A key without a row is skipped. Two reasons need different English
    // words: with equal ones only one row would be kept, and the unordered map decides which.
    static const auto reasons = [] {
        std::unordered_map<std::string_view, const TessellariumConsumerMainCopy::Entry*> result;
        for (const auto& [value, key] : systemReasonKeysByValue())
            if (auto found = copyEntriesByKey().find(key); found != copyEntriesByKey().end())
                result.emplace(found->second->english, found->second);
        return result;
    }();
    return reasons;
}

constexpr std::string_view kSystemReasonSentenceKey = "consumer.system-reason.sentence.format";

} // namespace

std::string systemReasonText(int errorValue)
{
    // EACCES, for example, gives "consumer.system-reason.permission-denied", and that key's row
    // gives the words. A miss at either step falls through to the library's message.
    if (auto key = systemReasonKeysByValue().find(errorValue); key != systemReasonKeysByValue().end())
        if (auto entry = copyEntriesByKey().find(key->second); entry != copyEntriesByKey().end())
            return entry->second->english;
    return std::generic_category().message(errorValue);
}

std::string systemReasonText(const std::error_code& code)
{
    // A value of the system's own category is an errno value as well.
    if (code.category() == std::generic_category() || code.category() == std::system_category())
        return systemReasonText(code.value());
    // Other categories number their errors in their own way: std::io_errc::stream is 1, which read
    // as errno would be EPERM, so such a code words itself.
    return code.message();
}

const TessellariumConsumerMainCopy::Entry* systemReasonEntry(std::string_view english)
{
    // The match is exact, including case, so words that came from the library's fallback are found
    // only if they equal a row's English text.
    auto found = systemReasonsByEnglish().find(english);
    return found == systemReasonsByEnglish().end() ? nullptr : found->second;
}

std::optional<std::string> translatedSystemReasonSentence(std::string_view text,
                                                          TessellariumLanguage selection,
                                                          const Bundle& bundle,
                                                          const TessellariumLocaleEnvironment& env)
{
    if (!text.ends_with('.'))
        return std::nullopt;
    // Cuts just the closing full stop, since the index holds the reasons without one.
    const auto* reason = systemReasonEntry(text.substr(0, text.size() - 1));
    if (!reason)
        return std::nullopt;
    // The full stop belongs to the localized format, not to this code, so a language can close the
    // sentence in its own way. The reason is localized by its own key first and then takes the
    // place of %@.
    return fillFormat(localizedString(kSystemReasonSentenceKey, "%@.", selection, bundle, env),
                      {localizedString(reason->key, reason->english, selection, bundle, env)});
}

} // namespace tess
