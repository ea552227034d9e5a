/*
 * Checks and serialises two journals: the multipart builds in progress and the intent to retry
 * automatically. Build journals are decoded without judging their contents, and the validators
 * then enforce path, key and range rules by throwing. The retry journal is handled more leniently:
 * its restore function turns a decoding error or an invalid record into a replacement record, so a
 * damaged one does not stop the caller.
 */
#include "engine/journals/BackupEngineMultipartBuildJournal.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumPathHelpers.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/ManifestCoding.h"

#include <unordered_set>

namespace tess {

using engine::Json;
using engine::JsonObjectReader;

// The version is checked first, so builds of an unknown version are not judged by these rules.
// Abandoned part keys are not passed in; validateAbandonedMultipartPartKeys covers them.
void BackupEngineMultipartBuildJournal::validate(std::int64_t version,
                                                 const std::vector<BackupEngineMultipartBuildState>& builds)
{
    const auto fail = [](const std::string& message) {
        throw BackupEngineError::stageFailed("Multipart upload journal", message);
    };
    if (version != 1)
        fail("Unsupported multipart journal version " + std::to_string(version) +
             ". The journal was preserved without changing remote data.");
    validateMultipartBuildStates(builds);
}

void validateMultipartBuildStates(const std::vector<BackupEngineMultipartBuildState>& builds)
{
    const auto fail = [](const std::string& message) {
        throw BackupEngineError::stageFailed("Multipart upload journal", message);
    };
    // Both sets live outside the loop, so a path or part key repeated in a different build is
    // caught as well.
    std::unordered_set<std::string> paths;
    std::unordered_set<std::string> keys;
    for (const auto& build : builds) {
        // The completed count may equal the number of parts: with 3 parts, 0 to 3 pass and 4
        // fails. A build needs at least one part and one byte, so an empty file cannot be a build.
        if (!isCanonicalAbsolutePath(build.sourcePath) || !paths.insert(build.sourcePath).second ||
            build.size < 1 || build.payloadParts.empty() || build.completedPayloadPartCount < 0 ||
            build.completedPayloadPartCount > static_cast<std::int64_t>(build.payloadParts.size()))
            fail("A multipart build has an invalid or duplicate source path, size, or completed-part count. "
                 "The "
                 "journal was preserved.");
        // Where the next part has to start. For size 10, parts (offset 0, size 4) and (4, 6) move
        // it 0, 4, 10; a second part at 5 would leave a gap and one at 3 would overlap, and both
        // are refused.
        std::int64_t end = 0;
        for (const auto& part : build.payloadParts) {
            std::int64_t partEnd = 0;
            // An absent namespace is accepted, but a present one must be backup. The addition has
            // to precede the comparison with build.size, because it fills partEnd and reports a
            // sum too large for 64 bits instead of wrapping.
            if ((part.payloadNamespace && *part.payloadNamespace != TessellariumPayloadNamespace::backup) ||
                !isSafeStorageKey(part.key) || !keys.insert(part.key).second || part.offset != end ||
                part.size < 1 || __builtin_add_overflow(part.offset, part.size, &partEnd) ||
                partEnd > build.size)
                fail("A multipart build contains an unsafe key, duplicate key, namespace mismatch, or "
                     "non-contiguous "
                     "range. The journal was preserved.");
            end = partEnd;
        }
        // Catches parts that stop early: a lone part (0, 4) in a build of size 10 ends at 4.
        if (end != build.size)
            fail("A multipart build does not cover its exact logical file size. The journal was preserved.");
    }
}

// Duplicates are looked for within this list only. An empty list passes.
void validateAbandonedMultipartPartKeys(const std::vector<std::string>& keys)
{
    std::unordered_set<std::string> seen;
    for (const auto& key : keys)
        if (!isSafeStorageKey(key) || !seen.insert(key).second)
            throw BackupEngineError::stageFailed(
                "Multipart upload journal",
                "A multipart build contains an unsafe key, duplicate key, namespace mismatch, or non-contiguous "
                "range. The journal was preserved.");
}

std::vector<std::uint8_t>
encodeBackupEngineMultipartBuildJournal(const BackupEngineMultipartBuildJournal& journal)
{
    Json builds = Json::array();
    for (const auto& build : journal.buildStates) {
        Json json = {{"sourcePath", build.sourcePath},
                     {"size", build.size},
                     {"modificationTimeNanoseconds", build.modificationTimeNanoseconds},
                     {"payloadParts", Json::array()},
                     {"completedPayloadPartCount", build.completedPayloadPartCount}};
        if (build.statusChangeTimeNanoseconds)
            json["statusChangeTimeNanoseconds"] = *build.statusChangeTimeNanoseconds;
        for (const auto& part : build.payloadParts)
            json["payloadParts"].push_back(engine::encodeJSON(part));
        builds.push_back(std::move(json));
    }
    Json root = {{"version", journal.version}, {"buildStates", builds}};
    if (!journal.abandonedPartKeys.empty())
        root["abandonedPartKeys"] = journal.abandonedPartKeys;
    return engine::canonicalJSONBytes(root);
}

// Each nested reader carries its path, so an error can point to the build and part it came from.
BackupEngineMultipartBuildJournal decodeBackupEngineMultipartBuildJournal(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    BackupEngineMultipartBuildJournal journal;
    journal.version = r.int64("version");
    journal.buildStates = engine::readList<BackupEngineMultipartBuildState>(
        r.required("buildStates"), "buildStates", [](const Json& value, const std::string& path) {
            JsonObjectReader b(value, path);
            BackupEngineMultipartBuildState build;
            build.sourcePath = b.string("sourcePath");
            build.size = b.int64("size");
            build.modificationTimeNanoseconds = b.int64("modificationTimeNanoseconds");
            build.statusChangeTimeNanoseconds = b.optionalInt64("statusChangeTimeNanoseconds");
            build.payloadParts = engine::readList<BackupEngineSnapshotPayloadPart>(
                b.required("payloadParts"), b.pathOf("payloadParts"), engine::decodePayloadPart);
            build.completedPayloadPartCount = b.int64("completedPayloadPartCount");
            return build;
        });
    // Journals without this member decode to an empty list, matching the encoder, which omits it
    // when empty.
    if (r.member("abandonedPartKeys"))
        journal.abandonedPartKeys = r.strings("abandonedPartKeys");
    return journal;
}

std::vector<std::uint8_t>
encodeBackupEngineAutomaticRetryJournal(const BackupEngineAutomaticRetryJournal& journal)
{
    return engine::canonicalJSONBytes({{"version", journal.version},
                                       {"slotStartAt", engine::formatEngineDate(journal.slotStartAt)},
                                       {"reason", journal.reason}});
}

BackupEngineAutomaticRetryJournal decodeBackupEngineAutomaticRetryJournal(std::span<const std::uint8_t> bytes)
{
    const Json json = engine::parseEngineJSON(bytes);
    JsonObjectReader r(json, "");
    return {r.int64("version"), r.date("slotStartAt"), r.string("reason")};
}

// A reason of spaces or line breaks counts as empty, since it needs at least one character outside
// the listed whitespace.
bool isValidAutomaticRetryJournal(const BackupEngineAutomaticRetryJournal& journal)
{
    return journal.version == 1 && journal.reason.find_first_not_of(" \t\n\r\v\f") != std::string::npos;
}

// No stored bytes gives none without a journal. A readable, valid record gives restored with its
// own slot start. Whatever else was stored gives recovered with the fallback slot start, so the
// intent to retry survives although its details are lost.
BackupEngineAutomaticRetryRestoreDecision
automaticRetryRestoreDecision(const std::optional<std::vector<std::uint8_t>>& stored,
                              std::chrono::system_clock::time_point fallbackSlotStart)
{
    using Kind = BackupEngineAutomaticRetryRestoreDecision::Kind;
    if (!stored)
        return {Kind::none, std::nullopt};
    // A decoding exception and a record that decodes but is invalid, such as one with version 2,
    // both fall through to the recovery below.
    try {
        auto journal = decodeBackupEngineAutomaticRetryJournal(*stored);
        if (isValidAutomaticRetryJournal(journal))
            return {Kind::restored, journal};
    } catch (const std::exception&) {
    }
    // The replacement itself satisfies isValidAutomaticRetryJournal, so once saved it can be
    // restored normally.
    return {Kind::recovered,
            BackupEngineAutomaticRetryJournal{
                1, fallbackSlotStart, "Recovered an unreadable retry intent with a fresh safety scan."}};
}

} // namespace tess
