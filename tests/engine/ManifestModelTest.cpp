/*
 * Builds one small valid backup manifest, breaks or varies it one detail at a time, and checks
 * what the encoder and the decoders make of it. A change is made either on the JSON tree, which is
 * written back as canonical text, or directly on the text when a tree could not express it. That
 * text then goes to the whole decode and to the entry-by-entry read, which must accept the same
 * manifest or give up. Other tests cover entry helpers, storage keys, canonical JSON, Base64,
 * error texts and recovery records. The last ones weigh the heap a decoded manifest of 20,000
 * entries holds.
 */
#include "core/BackupEngineError.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/model/EngineJSON.h"
#include "engine/model/ManifestCoding.h"
#include "engine/model/TessellariumRecoveryRecords.h"
#include "tests/support/LiveHeapBytes.h"

#include <gtest/gtest.h>
#include <limits>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tess {
namespace {

using engine::Json;

// Makes a regular file with a stored payload and no rare members, the starting point for nearly
// every entry below. The stored size equals the logical size, so a test that moves only one of
// them decides which range check its extents meet. Several tests search the encoded text for the
// values set here, so changing one can leave their replacements without a match.
BackupEngineSnapshotEntry fileEntry(std::string path, std::int64_t size = 10)
{
    BackupEngineSnapshotEntry entry;
    entry.path = std::move(path);
    entry.kind = BackupEngineSnapshotEntryKind::file;
    entry.size = size;
    // Larger than 2^53, so a reader or writer that passed the time through a double would lose its
    // last digits and the round trip would fail.
    entry.modificationTimeNanoseconds = 1'700'000'000'123'456'789;
    entry.ownerUserID = 501;
    entry.ownerGroupID = 20;
    // Octal 0644 is 420 in the JSON text, which is the number the text-editing cases further down
    // look for.
    entry.posixPermissions = 0644;
    entry.payloadKey = "payload_0123456789abcdef0123456789abcdef";
    entry.storedSize = size;
    return entry;
}

// Makes a directory, a file and a symbolic link under one root, already in path order. Both the
// order and the positions matter: the cases reach the file as entry 1, the decoder sorts what it
// reads, and the entry-by-entry read takes only a text whose entries are in order.
BackupEngineSnapshotManifest sampleManifest()
{
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    manifest.createdAt = manifest.capturedAt + std::chrono::seconds(60);
    manifest.publicationReason = BackupEngineSnapshotPublicationReason::scanQueueDrained;
    manifest.sourceRoots = {"/home/alice/Documents"};
    // The directory starts as a file entry, so its kind has to be changed and its payload key
    // dropped. The link below is made the same way.
    BackupEngineSnapshotEntry directory = fileEntry("/home/alice/Documents", 4096);
    directory.kind = BackupEngineSnapshotEntryKind::directory;
    directory.payloadKey.reset();
    auto file = fileEntry("/home/alice/Documents/a b.txt");
    file.extendedAttributes = {{"user.tag", "cmVk"}};
    file.setAclText("user::rw-\nuser:1000:r--\ngroup::r--\nmask::r--\nother::r--");
    file.contentChecksumSHA256 = std::string(64, 'a');
    file.birthTimeNanoseconds = 5;
    // The device number is 2^64 - 1, the largest unsigned 64-bit value. It comes back changed if
    // any step holds it as a signed integer or a double.
    file.setHardLinkIdentity(TessellariumHardLinkIdentity{18446744073709551615ull, 42});
    auto link = fileEntry("/home/alice/Documents/link");
    link.kind = BackupEngineSnapshotEntryKind::symlink;
    link.setSymlinkTarget("a b.txt");
    link.payloadKey.reset();
    manifest.entries = {directory, file, link};
    return manifest;
}

// Gives a tree read from the encoder's own text, so before a case changes it the decoder accepts
// it. Each call builds a new tree, which keeps one case's change from reaching the next.
Json sampleJSON()
{
    const auto bytes = encodeBackupEngineSnapshotManifest(sampleManifest());
    return engine::parseEngineJSON(bytes);
}

// Writes a changed tree back as canonical text, so the result differs from the sample only where
// the case changed it. White space, repeated keys or odd number spellings cannot be made this way;
// the test that needs them edits the text itself.
std::vector<std::uint8_t> bytesOf(const Json& json)
{
    return engine::canonicalJSONBytes(json);
}

// What the entry-by-entry reader makes of a text handed over in small pieces: the roots it answers and
// the paths it handed out; none when it leaves the text to the whole decode (or throws).
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>>
readEntryByEntry(const std::vector<std::uint8_t>& bytes)
{
    // Both lambdas work on these locals by reference: each call for a piece shortens the rest, and
    // each entry handed out adds its path. They must therefore outlive the read.
    std::span<const std::uint8_t> rest(bytes);
    std::vector<std::string> paths;
    try {
        auto roots = readBackupEngineSnapshotManifestEntriesPieces(
            [&rest] {
                // Seven bytes cut keys, numbers and escapes at shifting places, so the reader has
                // to carry unfinished tokens over. A text of 16 bytes comes as 7, 7 and 2, and
                // from then on each call answers an empty piece, which stands for the end of the
                // text.
                const auto piece = rest.first(std::min<std::size_t>(rest.size(), 7));
                rest = rest.subspan(piece.size());
                return piece;
            },
            [&paths](const BackupEngineSnapshotEntry& entry) { paths.push_back(entry.path); });
        // An answer without roots means the reader declined the text. The paths gathered until
        // then are dropped, since entries may have been handed out before the reader found a
        // reason to stop.
        if (roots)
            return std::pair(std::move(*roots), std::move(paths));
    } catch (const std::exception&) {
    }
    // Declining and throwing end in the same answer, so a test that expects no value here does not
    // tell the two apart.
    return std::nullopt;
}

// Checks the round trip first and then the spelling of the text itself. The second part matters
// because an encoder and a decoder that changed together would still agree with each other while
// the stored form had moved.
TEST(SnapshotManifestCoding, RoundTripsEveryFieldThroughTheCanonicalForm)
{
    const auto manifest = sampleManifest();
    const auto bytes = encodeBackupEngineSnapshotManifest(manifest);
    EXPECT_EQ(decodeBackupEngineSnapshotManifest(bytes), manifest);
    const std::string text(bytes.begin(), bytes.end());
    // Sorted keys, no white space, "/" escaped, dates in whole seconds, 64-bit values exact.
    EXPECT_TRUE(text.starts_with("{\"capturedAt\":\"2026-01-31T08:15:00Z\",\"createdAt\":"));
    EXPECT_NE(text.find("\"\\/home\\/alice\\/Documents\\/a b.txt\""), std::string::npos);
    EXPECT_NE(text.find("\"deviceID\":18446744073709551615"), std::string::npos);
    // The search begins at the last key because the sample has a path with a space in it, "a
    // b.txt", which a search from the start would find.
    EXPECT_EQ(text.find(' ', text.find("\"version\"")), std::string::npos);
    EXPECT_TRUE(text.ends_with("\"version\":6}"));
}

// Pins which members are written when they hold nothing. An optional without a value is left out
// and not written as null, while the three lists are written even when empty, and that is why the
// decoder may demand them.
TEST(SnapshotManifestCoding, AnEntryWithoutOptionalsWritesNineteenKeys)
{
    BackupEngineSnapshotEntry entry = fileEntry("/a");
    entry.payloadKey.reset();
    const auto json = engine::parseEngineJSON(encodeBackupEngineSnapshotEntry(entry));
    EXPECT_EQ(json.size(), 19u);
    EXPECT_TRUE(json.at("extendedAttributes").is_array());
    EXPECT_TRUE(json.at("payloadParts").is_array());
    EXPECT_TRUE(json.at("sparseExtents").is_array());
    EXPECT_FALSE(json.contains("payloadKey"));
}

TEST(SnapshotManifestCoding, DecodedEntriesAreSortedByPath)
{
    auto manifest = sampleManifest();
    // The link now comes first and the directory last. The encoder writes the entries in the order
    // it is given, so the sorting seen below is the decoder's work.
    std::reverse(manifest.entries.begin(), manifest.entries.end());
    const auto decoded = decodeBackupEngineSnapshotManifest(encodeBackupEngineSnapshotManifest(manifest));
    EXPECT_EQ(decoded.entries.front().path, "/home/alice/Documents");
    EXPECT_EQ(decoded.entries.back().path, "/home/alice/Documents/link");
    // Read entry by entry, a manifest out of path order is left to the whole decode, which sorts it.
    EXPECT_EQ(readEntryByEntry(encodeBackupEngineSnapshotManifest(manifest)), std::nullopt);
}

// One rule broken in the sample, with the failure the decoder must report for it.
struct BadManifestCase {
    const char* name;
    std::function<void(Json&)> mutate;
    // Where the failure must be reported. Rules about one entry name the member, as in
    // entries[1].size, while rules that compare entries with each other or with the roots name
    // only the list, entries.
    const char* codingPath;
    // The exact text of the failure, or null when only the place is checked.
    const char* sentence;
};

// Reaches the sample's regular file. The reference points into the tree that was passed in, so
// assigning through it changes the text a case will decode. It holds only while the list of
// entries keeps its order, with the directory at 0 and the link at 2.
Json& file(Json& json)
{
    return json["entries"][1];
}

// Runs each broken manifest through both readers. Beyond the plain refusals the cases pin finer
// points: the root /home/alice/Doc is a byte prefix of the paths and still does not contain them,
// because containment goes by whole path components; and a hard link may name neither itself nor a
// path that is not in the list.
TEST(SnapshotManifestValidation, RefusesEachBrokenRuleWithItsSentence)
{
    const std::vector<BadManifestCase> cases = {
        {"version 7, nothing else",
         [](Json& j) {
             // The tree is replaced by an object that holds nothing but the version. The failure
             // must name the version and not one of the many missing keys, so the version has to
             // be judged before the rest is read.
             j = Json{{"version", 7}};
         },
         "version", "Unsupported Backup manifest version 7."},
        {"version 5", [](Json& j) { j["version"] = 5; }, "version", "Unsupported Backup manifest version 5."},
        {"relative entry path before bad roots",
         [](Json& j) {
             // Two rules are broken at once and the entry's failure is the one expected, which
             // fixes the order: entries are judged before the source roots.
             j["sourceRoots"] = {"relative"};
             file(j)["path"] = "x/y";
         },
         "entries[1].path", "Backup entries require canonical absolute source paths."},
        {"trailing slash path", [](Json& j) { file(j)["path"] = "/home/alice/Documents/"; },
         "entries[1].path", "Backup entries require canonical absolute source paths."},
        // The file system's PATH_MAX: a longer path or link target is never one the scan made.
        {"path longer than PATH_MAX",
         [](Json& j) {
             // The prefix "/home/" has 6 bytes, so the path is 6 + 4091 = 4097 bytes, one more
             // than allowed. The root is shortened as well, so that the path still lies inside it
             // and its length is the only thing wrong.
             j["sourceRoots"] = {"/home"};
             file(j)["path"] = "/home/" + std::string(4091, 'p');
         },
         "entries[1].path", "Backup entry paths cannot be longer than 4096 bytes."},
        {"link target longer than PATH_MAX",
         [](Json& j) { file(j)["symlinkTarget"] = std::string(4097, 't'); }, "entries[1].symlinkTarget",
         "Backup symbolic-link targets cannot be longer than 4096 bytes."},
        {"hard-link primary longer than PATH_MAX",
         [](Json& j) { file(j)["hardLinkPrimaryPath"] = "/" + std::string(4096, 'h'); },
         "entries[1].hardLinkPrimaryPath", "Backup entry paths cannot be longer than 4096 bytes."},
        {"negative size", [](Json& j) { file(j)["size"] = -1; }, "entries[1].size",
         "Backup entry sizes cannot be negative."},
        {"negative stored size", [](Json& j) { file(j)["storedSize"] = -1; }, "entries[1].storedSize",
         "Backup stored sizes cannot be negative."},
        {"relative hard-link primary", [](Json& j) { file(j)["hardLinkPrimaryPath"] = "a"; },
         "entries[1].hardLinkPrimaryPath", "Hard-link primary paths must be canonical absolute paths."},
        {"63-digit checksum", [](Json& j) { file(j)["contentChecksumSHA256"] = std::string(63, 'a'); },
         "entries[1].contentChecksumSHA256", "Backup content checksums must be SHA-256 hex values."},
        {"checksum with g", [](Json& j) { file(j)["contentChecksumSHA256"] = std::string(63, 'a') + "g"; },
         "entries[1].contentChecksumSHA256", "Backup content checksums must be SHA-256 hex values."},
        {"duplicate attribute names",
         [](Json& j) {
             // An empty value is valid by itself, as the boundary cases show, so the repeated name
             // is the only reason left for refusing this list.
             file(j)["extendedAttributes"].push_back({{"name", "user.tag"}, {"base64Value", ""}});
         },
         "entries[1].extendedAttributes",
         "Backup extended attributes must have unique safe names and valid Base64 values."},
        {"empty attribute name", [](Json& j) { file(j)["extendedAttributes"][0]["name"] = ""; },
         "entries[1].extendedAttributes",
         "Backup extended attributes must have unique safe names and valid Base64 values."},
        {"Base64 with a line break",
         [](Json& j) { file(j)["extendedAttributes"][0]["base64Value"] = "cm\nVk"; },
         "entries[1].extendedAttributes",
         "Backup extended attributes must have unique safe names and valid Base64 values."},
        {"part key a//b",
         [](Json& j) {
             // The outer braces make a list with one element, and the inner ones make that element
             // an object from its key and value pairs. The key is refused for its empty segment
             // between the two slashes.
             file(j)["payloadParts"] = {{{"key", "a//b"}, {"offset", 0}, {"size", 1}}};
         },
         "entries[1].payloadParts", "Backup payload parts contain an invalid range or object key."},
        {"part key ./a",
         [](Json& j) {
             file(j)["payloadParts"] = {{{"key", "./a"}, {"offset", 0}, {"size", 1}}};
         },
         "entries[1].payloadParts", "Backup payload parts contain an invalid range or object key."},
        {"part range overflows",
         [](Json& j) {
             // The offset is the largest signed 64-bit value, so adding a size of 1 would
             // overflow. The range has to be checked without forming that sum in a signed integer.
             file(j)["payloadParts"] = {{{"key", "a"}, {"offset", 9223372036854775807LL}, {"size", 1}}};
         },
         "entries[1].payloadParts", "Backup payload parts contain an invalid range or object key."},
        {"payload key with leading slash", [](Json& j) { file(j)["payloadKey"] = "/a"; },
         "entries[1].payloadKey", "Backup payload keys must be safe relative object keys."},
        {"extent beyond stored size",
         [](Json& j) {
             // The file has 10 stored bytes and the extent ends at 5 + 6 = 11 of them. In the
             // logical file it ends at 6, which fits, so only the stored range is broken.
             file(j)["sparseExtents"] = {{{"logicalOffset", 0}, {"storedOffset", 5}, {"length", 6}}};
         },
         "entries[1].sparseExtents", "Backup sparse extents fall outside the logical or stored file range."},
        {"extent beyond logical size",
         [](Json& j) {
             // The mirror of the case before: the extent ends at 5 + 6 = 11 in a logical file of
             // 10 bytes, while its stored end of 6 fits.
             file(j)["sparseExtents"] = {{{"logicalOffset", 5}, {"storedOffset", 0}, {"length", 6}}};
         },
         "entries[1].sparseExtents", "Backup sparse extents fall outside the logical or stored file range."},
        {"root not canonical", [](Json& j) { j["sourceRoots"] = {"/home/alice/Documents/"}; }, "sourceRoots",
         "Backup manifest source roots must be canonical absolute paths."},
        {"duplicate roots",
         [](Json& j) {
             j["sourceRoots"] = {"/home/alice/Documents", "/home/alice/Documents"};
         },
         "sourceRoots", "Backup manifest source roots must be unique."},
        {"duplicate paths", [](Json& j) { j["entries"].push_back(j["entries"][1]); }, "entries",
         "Backup manifests cannot contain duplicate absolute paths."},
        {"entry outside roots", [](Json& j) { j["sourceRoots"] = {"/home/alice/Doc"}; }, "entries",
         "Backup entries must remain inside one of the manifest source roots."},
        {"incomplete metadata", [](Json& j) { file(j)["hasACLMetadata"] = false; }, "entries",
         "Current Backup manifests require complete filesystem metadata."},
        {"self hard link", [](Json& j) { file(j)["hardLinkPrimaryPath"] = file(j)["path"]; }, "entries",
         "Backup hard-link references must point to another entry in the same manifest."},
        {"dangling hard link", [](Json& j) { file(j)["hardLinkPrimaryPath"] = "/home/alice/Documents/zz"; },
         "entries", "Backup hard-link references must point to another entry in the same manifest."},
        {"total overflows",
         [](Json& j) {
             // A manifest without roots takes any absolute path, so /1, /2 and /3 pass the
             // containment check and the byte total is what remains to fail.
             j["sourceRoots"] = Json::array();
             for (const char* p : {"/1", "/2", "/3"}) {
                 // A copy and not a reference: the path, sizes and identity are changed for the
                 // new entry while the sample's file stays as it was.
                 Json e = j["entries"][1];
                 e["path"] = p;
                 // Without this the three copies would carry the identity of the sample's file and
                 // would all claim to be names of one inode.
                 e.erase("hardLinkIdentity");
                 // The sizes of the files are the sample's 10, twice 2^63 - 1, and 2. They add up
                 // to 2^64 + 10, beyond the 2^64 - 1 that the unsigned total can hold.
                 e["size"] = std::string(p) == "/3" ? Json(2) : Json(9223372036854775807LL);
                 e["storedSize"] = 0;
                 j["entries"].push_back(e);
             }
         },
         "entries", "Backup manifest logical byte totals overflow UInt64."},
        {"unknown reason", [](Json& j) { j["publicationReason"] = "sometimes"; }, "publicationReason",
         nullptr},
        {"unknown kind", [](Json& j) { file(j)["kind"] = "socket"; }, "entries[1].kind", nullptr},
        {"missing entries", [](Json& j) { j.erase("entries"); }, "entries", nullptr},
        {"owner out of range", [](Json& j) { file(j)["ownerUserID"] = -1; }, "entries[1].ownerUserID",
         nullptr},
        {"permissions out of range", [](Json& j) { file(j)["posixPermissions"] = 65536; },
         "entries[1].posixPermissions", nullptr},
        // Each member of the wrong type, missing or null fails at its own key, and the first key read
        // that is wrong wins.
        {"missing path", [](Json& j) { file(j).erase("path"); }, "entries[1].path",
         "The required key entries[1].path is missing."},
        {"null path", [](Json& j) { file(j)["path"] = nullptr; }, "entries[1].path",
         "The required key entries[1].path is missing."},
        {"path as a number", [](Json& j) { file(j)["path"] = 7; }, "entries[1].path",
         "The value at entries[1].path is not a text."},
        {"entry not an object", [](Json& j) { file(j) = "x"; }, "entries[1]",
         "The value at entries[1] is not an object."},
        {"kind as a number, size broken too",
         [](Json& j) {
             // Both members have the wrong type and the failure must name the kind, so the kind is
             // read before the size although the size is broken too.
             file(j)["kind"] = 1;
             file(j)["size"] = "ten";
         },
         "entries[1].kind", "The value at entries[1].kind is not a text."},
        {"size as text", [](Json& j) { file(j)["size"] = "ten"; }, "entries[1].size",
         "The value at entries[1].size is not a signed 64-bit integer."},
        {"size beyond Int64", [](Json& j) { file(j)["size"] = 9223372036854775808ULL; }, "entries[1].size",
         "The value at entries[1].size is not a signed 64-bit integer."},
        {"time as a fraction", [](Json& j) { file(j)["modificationTimeNanoseconds"] = 1.5; },
         "entries[1].modificationTimeNanoseconds",
         "The value at entries[1].modificationTimeNanoseconds is not a signed 64-bit integer."},
        {"change time as text", [](Json& j) { file(j)["statusChangeTimeNanoseconds"] = "1"; },
         "entries[1].statusChangeTimeNanoseconds",
         "The value at entries[1].statusChangeTimeNanoseconds is not a signed 64-bit integer."},
        {"flag as a number", [](Json& j) { file(j)["hasOwnershipMetadata"] = 1; },
         "entries[1].hasOwnershipMetadata", "The value at entries[1].hasOwnershipMetadata is not a Boolean."},
        {"missing flag", [](Json& j) { file(j).erase("hasBSDFlagsMetadata"); },
         "entries[1].hasBSDFlagsMetadata", "The required key entries[1].hasBSDFlagsMetadata is missing."},
        {"BSD flags beyond UInt32", [](Json& j) { file(j)["bsdFlags"] = 4294967296ULL; },
         "entries[1].bsdFlags", "The value at entries[1].bsdFlags is not an unsigned 32-bit integer."},
        {"attributes not a list", [](Json& j) { file(j)["extendedAttributes"] = Json::object(); },
         "entries[1].extendedAttributes", "The value at entries[1].extendedAttributes is not a list."},
        {"missing part list", [](Json& j) { file(j).erase("payloadParts"); }, "entries[1].payloadParts",
         "The required key entries[1].payloadParts is missing."},
        {"payload key as a number", [](Json& j) { file(j)["payloadKey"] = 5; }, "entries[1].payloadKey",
         "The value at entries[1].payloadKey is not a text."},
        {"checksum as a list", [](Json& j) { file(j)["contentChecksumSHA256"] = Json::array(); },
         "entries[1].contentChecksumSHA256", "The value at entries[1].contentChecksumSHA256 is not a text."},
        {"link target as a flag", [](Json& j) { file(j)["symlinkTarget"] = true; },
         "entries[1].symlinkTarget", "The value at entries[1].symlinkTarget is not a text."},
        {"unknown encoding", [](Json& j) { file(j)["payloadEncoding"] = "zip"; },
         "entries[1].payloadEncoding", "The value at entries[1].payloadEncoding is not a payload encoding."},
        {"hard-link identity as text", [](Json& j) { file(j)["hardLinkIdentity"] = "1:2"; },
         "entries[1].hardLinkIdentity", "The value at entries[1].hardLinkIdentity is not an object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, since the change is made in place.
        Json json = sampleJSON();
        c.mutate(json);
        // Read entry by entry, the manifest is never accepted: the whole decode says why.
        EXPECT_EQ(readEntryByEntry(bytesOf(json)), std::nullopt);
        // A decode that returns reaches the recorded failure and the loop goes on to the next
        // case. An exception of another type is not caught here and fails the test as a whole.
        try {
            decodeBackupEngineSnapshotManifest(bytesOf(json));
            ADD_FAILURE() << "decoded";
        } catch (const engine::EngineDecodingError& error) {
            EXPECT_EQ(error.codingPath(), c.codingPath);
            // The guard is needed because making or comparing a string from a null pointer is
            // undefined.
            if (c.sentence) {
                EXPECT_EQ(std::string(error.what()), c.sentence);
            }
        }
    }
}

// The entry-by-entry read keeps only what its later checks need of each path (the roots come after
// the list, a hard link's primary may come after the link): paths that share long prefixes with the
// one before, a primary at either end of the list or in its middle, a primary that is only the start
// of a path, and a path outside the roots are judged as the whole decode judges them.
TEST(SnapshotManifestValidation, EntryByEntryReadJudgesPathsSharingLongPrefixesAsTheWholeDecode)
{
    // The two runs differ by one byte: 199 letters here and 200 in the next. That makes this path
    // the start of three entries without being an entry itself, which one of the cases uses as a
    // primary that must not be found.
    const std::string shortRun = "/r/" + std::string(199, 'a');
    const std::string run = "/r/" + std::string(200, 'a');
    const std::string linking = run + "/b";
    const std::string longest = "/r/" + std::string(4000, 'c');
    // The list is in byte order, which the entry-by-entry read requires. The path made of the
    // short run and "b" comes after the linking one because its 200th letter is b where the others
    // have a. The extra path /s sorts after all of these, so it can simply be appended.
    const std::vector<std::string> paths = {"/r", run, linking, shortRun + "b", longest, "/r/z"};
    // One manifest made from the paths above, and whether both readers must take it.
    struct Case {
        const char* name;
        // The primary given to the linking entry; without a value that entry is no hard link.
        std::optional<std::string> primary;
        std::vector<std::string> roots;
        std::optional<std::string> extraPath;
        // A single expectation for both readers, so a case cannot pass when they disagree.
        bool accepted;
    };
    // Each refused case breaks one rule. Where the primary is /a the roots are left empty, so that
    // nothing but the missing primary can be at fault. The last two cases show /s accepted once it
    // has a root of its own or there are no roots at all.
    const std::vector<Case> cases = {
        {"no link", std::nullopt, {"/r"}, std::nullopt, true},
        {"link to the first path", "/r", {"/r"}, std::nullopt, true},
        {"link to a path sharing most of its bytes", run, {"/r"}, std::nullopt, true},
        {"link to a path of 4003 bytes", longest, {"/r"}, std::nullopt, true},
        {"link to the last path", "/r/z", {"/r"}, std::nullopt, true},
        {"primary only the start of a path", shortRun, {"/r"}, std::nullopt, false},
        {"primary after the last path", "/r/zz", {"/r"}, std::nullopt, false},
        {"primary before the first path", "/a", {}, std::nullopt, false},
        {"a last path outside the roots", std::nullopt, {"/r"}, "/s", false},
        {"a last path inside a second root", std::nullopt, {"/r", "/s"}, "/s", true},
        {"no roots", "/r/z", {}, "/s", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEngineSnapshotManifest manifest = sampleManifest();
        manifest.sourceRoots = c.roots;
        // Only the header of the sample is kept. Its entries lie under another root and would be
        // refused in every case that names roots.
        manifest.entries.clear();
        auto all = paths;
        if (c.extraPath)
            all.push_back(*c.extraPath);
        for (const auto& path : all) {
            auto entry = fileEntry(path);
            // An entry that lacks any of these kinds of metadata is refused as incomplete, and a
            // case would then fail for a reason that has nothing to do with its paths.
            entry.hasModificationTimeMetadata = entry.hasOwnershipMetadata =
                entry.hasPOSIXPermissionsMetadata = entry.hasBSDFlagsMetadata =
                    entry.hasExtendedAttributesMetadata = entry.hasACLMetadata = true;
            // The link stands third in the list, so its primary may come before it or after it. A
            // primary such as /r/z can be looked up only once the whole list has been read.
            if (path == linking)
                entry.setHardLinkPrimaryPath(c.primary);
            manifest.entries.push_back(entry);
        }
        const auto bytes = encodeBackupEngineSnapshotManifest(manifest);
        // The whole decode is run first and held to the expectation on its own, so a failure tells
        // which of the two readers judged the case wrongly.
        bool wholeAccepted = true;
        try {
            (void)decodeBackupEngineSnapshotManifest(bytes);
        } catch (const engine::EngineDecodingError&) {
            wholeAccepted = false;
        }
        EXPECT_EQ(wholeAccepted, c.accepted);
        const auto read = readEntryByEntry(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        if (c.accepted)
            EXPECT_EQ(read, std::pair(c.roots, all));
        else
            EXPECT_EQ(read, std::nullopt);
    }
}

// Holds cases that stand just inside a limit or look wrong and are allowed, the counterpart of the
// refusals above. A rule made stricter by one shows up here, and a rule made looser shows up
// there.
TEST(SnapshotManifestValidation, AcceptsTheBoundaryCases)
{
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"root / takes anything", [](Json& j) { j["sourceRoots"] = {"/"}; }},
        {"no roots", [](Json& j) { j["sourceRoots"] = Json::array(); }},
        {"path and link target of PATH_MAX",
         [](Json& j) {
             // 6 + 4090 = 4096 bytes, the longest path taken; one letter more is the refused case
             // above. The link target of 4096 bytes stands at the same limit, and a file entry may
             // carry one.
             j["sourceRoots"] = {"/home"};
             file(j)["path"] = "/home/" + std::string(4090, 'p');
             file(j)["symlinkTarget"] = std::string(4096, 't');
         }},
        {"upper-case checksum", [](Json& j) { file(j)["contentChecksumSHA256"] = std::string(64, 'F'); }},
        {"empty attribute value", [](Json& j) { file(j)["extendedAttributes"][0]["base64Value"] = ""; }},
        {"part beyond stored size",
         [](Json& j) {
             // The part ends at 5 + 100 = 105 although the file has only 10 stored bytes. Unlike
             // sparse extents, parts are not measured against the stored size.
             file(j)["payloadParts"] = {{{"key", "a/b"}, {"offset", 5}, {"size", 100}}};
         }},
        {"empty extent at the end",
         [](Json& j) {
             // The extent starts where the file ends and has no length, so it ends at 10, which is
             // not past 10. A check that wanted the start to lie inside the file would wrongly
             // refuse it.
             file(j)["sparseExtents"] = {{{"logicalOffset", 10}, {"storedOffset", 0}, {"length", 0}}};
         }},
        {"absent reason", [](Json& j) { j.erase("publicationReason"); }},
        {"unknown keys ignored", [](Json& j) { j["future"] = 1; }},
        {"two maximal files and one of 1",
         [](Json& j) {
             j["sourceRoots"] = Json::array();
             // The entries are copied before the list is emptied on the next line, because they
             // are put back from this copy.
             const Json model = j["entries"];
             j["entries"] = Json::array();
             j["entries"].push_back(model[0]);
             j["entries"].push_back(model[1]);
             j["entries"].push_back(model[2]);
             // The sample's file must not add to the total, which has to come out at an exact
             // value below.
             j["entries"][1]["size"] = 0;
             j["entries"][1]["storedSize"] = 0;
             for (const char* p : {"/1", "/2", "/3"}) {
                 Json e = j["entries"][1];
                 e["path"] = p;
                 // 2^63 - 1 twice and 1 make 2^64 - 1, the largest total that still fits in an
                 // unsigned 64-bit integer.
                 e["size"] = std::string(p) == "/3" ? Json(1) : Json(9223372036854775807LL);
                 e["storedSize"] = 0;
                 j["entries"].push_back(e);
             }
         }},
        // LZFSE over sparse: storedSize is the compressed length, smaller than the extents' bytes.
        {"LZFSE over sparse with the compressed stored size",
         [](Json& j) {
             file(j)["size"] = 1048576;
             file(j)["payloadEncoding"] = "lzfse";
             // With this encoding the stored offsets count bytes before compression. The two
             // extents reach 8192 there, far past the 100 stored bytes, and are still accepted. In
             // the logical file the second one ends at 65536 + 4096 = 69632, inside the 1048576
             // bytes.
             file(j)["storedSize"] = 100;
             file(j)["sparseExtents"] = {
                 {{"logicalOffset", 0}, {"storedOffset", 0}, {"length", 4096}},
                 {{"logicalOffset", 65536}, {"storedOffset", 4096}, {"length", 4096}}};
         }},
    };
    for (const auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        Json json = sampleJSON();
        mutate(json);
        const auto decoded = decodeBackupEngineSnapshotManifest(bytesOf(json));
        // Read entry by entry, it is the same manifest (its roots, every entry handed out in order), or,
        // when the text's entries are out of path order, left to the whole decode.
        std::vector<std::string> paths;
        for (const auto& entry : decoded.entries)
            paths.push_back(entry.path);
        // These paths come from the changed tree and so stand in the order of the text, while
        // those of the decoded manifest are already sorted.
        std::vector<std::string> written;
        for (const auto& entry : json["entries"])
            written.push_back(entry["path"].get<std::string>());
        // The two orders differ where a case appends entries that sort earlier: /1 follows the
        // paths under /home in the text but precedes them once sorted. The entry-by-entry read
        // must then decline a manifest that is valid.
        if (written == paths) {
            EXPECT_EQ(readEntryByEntry(bytesOf(json)), std::pair(decoded.sourceRoots, paths));
        } else {
            EXPECT_EQ(readEntryByEntry(bytesOf(json)), std::nullopt);
        }
    }
}

// Members read in place: a value the text spells in any accepted way reads as that value, unknown keys
// anywhere among the known ones are skipped, and a null member is an absent one.
TEST(SnapshotManifestCoding, ReadsEachMemberAsTheTextSpellsIt)
{
    // A change to the sample's file paired with a check of that same file after decoding, for
    // values that are legal but not the ones the encoder usually writes.
    struct Case {
        const char* name;
        std::function<void(Json&)> mutate;
        std::function<void(const BackupEngineSnapshotEntry&)> expect;
    };
    const std::vector<Case> cases = {
        {"unknown keys before, between and after",
         [](Json& j) {
             // The canonical writer sorts the keys, so these land before the first known key,
             // right after "kind" and behind the last one. "kinds" also starts with a known key,
             // which catches a reader that compares only the beginning.
             file(j)["aaa"] = "x";
             file(j)["kinds"] = 3;
             file(j)["zzz"] = Json::array({1});
         },
         [](const auto& e) { EXPECT_EQ(e, sampleManifest().entries[1]); }},
        {"null optionals",
         [](Json& j) {
             // Null counts as absent only for members that may be absent. For a required one it is
             // a failure, as the refused case with a null path shows.
             file(j)["aclText"] = nullptr;
             file(j)["birthTimeNanoseconds"] = nullptr;
             file(j)["hardLinkIdentity"] = nullptr;
             file(j)["contentChecksumSHA256"] = nullptr;
         },
         [](const auto& e) {
             EXPECT_FALSE(e.aclText());
             EXPECT_FALSE(e.birthTimeNanoseconds);
             EXPECT_FALSE(e.hardLinkIdentity());
             EXPECT_FALSE(e.contentChecksumSHA256);
             // The member next to the cleared ones still holds its value, so skipping a null does
             // not throw the reader off its place in the text.
             EXPECT_EQ(e.payloadKey, "payload_0123456789abcdef0123456789abcdef");
         }},
        {"negative times and the largest values",
         [](Json& j) {
             file(j)["modificationTimeNanoseconds"] = -5;
             // The smallest signed 64-bit value has to be written as a subtraction, because its
             // digits without the sign do not fit the type.
             file(j)["statusChangeTimeNanoseconds"] = -9223372036854775807LL - 1;
             file(j)["ownerUserID"] = 4294967295U;
             file(j)["bsdFlags"] = 4294967295U;
             file(j)["posixPermissions"] = 65535;
             file(j)["storedSize"] = 9223372036854775807LL;
         },
         [](const auto& e) {
             EXPECT_EQ(e.modificationTimeNanoseconds, -5);
             EXPECT_EQ(e.statusChangeTimeNanoseconds, std::numeric_limits<std::int64_t>::min());
             EXPECT_EQ(e.ownerUserID, 4294967295U);
             EXPECT_EQ(e.bsdFlags, 4294967295U);
             EXPECT_EQ(e.posixPermissions, 65535);
             EXPECT_EQ(e.storedSize, std::numeric_limits<std::int64_t>::max());
         }},
        {"key and checksum of other forms",
         [](Json& j) {
             // Neither value has the form the samples use: the key is not "payload_" followed by
             // hex digits, and the checksum is in upper case. Both must come back exactly as
             // spelled, so the key is not answered as packed digits and the checksum is not turned
             // to lower case.
             file(j)["payloadKey"] = "objects/a/b";
             file(j)["contentChecksumSHA256"] = std::string(64, 'F');
         },
         [](const auto& e) {
             EXPECT_EQ(e.payloadKey, "objects/a/b");
             EXPECT_EQ(e.contentChecksumSHA256, std::string(64, 'F'));
             EXPECT_FALSE(e.payloadKey.packedDigits());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json json = sampleJSON();
        c.mutate(json);
        const auto decoded = decodeBackupEngineSnapshotManifest(bytesOf(json));
        // Must stop the test when it fails, since the next line reads the entry at index 1.
        ASSERT_EQ(decoded.entries.size(), 3u);
        c.expect(decoded.entries[1]);
    }
}

// The counterpart of the accepted LZFSE case. The sample is stored raw, so stored offsets are real
// positions in the payload, and an extent ending at 4096 does not fit into 100 stored bytes.
TEST(SnapshotManifestValidation, RawSparseExtentsStillMeasureAgainstTheStoredSize)
{
    Json json = sampleJSON();
    file(json)["size"] = 1048576;
    file(json)["storedSize"] = 100;
    file(json)["sparseExtents"] = {{{"logicalOffset", 0}, {"storedOffset", 0}, {"length", 4096}}};
    EXPECT_THROW(decodeBackupEngineSnapshotManifest(bytesOf(json)), engine::EngineDecodingError);
}

// An entry names its payload by a single key or by a list of parts, and the helpers answer for
// both forms as if there were only parts. The single key "k" of a 42-byte file becomes one part at
// offset 0 with size 42 and no namespace.
TEST(SnapshotEntryOperations, EffectivePartsAndKeys)
{
    auto entry = fileEntry("/a", 42);
    entry.payloadKey = "k";
    EXPECT_EQ(entry.sortedPayloadParts(),
              (std::vector<BackupEngineSnapshotPayloadPart>{{"k", 0, 42, std::nullopt}}));
    EXPECT_EQ(entry.backupPayloadParts(), std::vector<std::string>{"k"});
    // The key "k" is still set and yet is not among the answers: once there are parts, they alone
    // count. The part at offset 0 is answered first although it was given second.
    entry.payloadParts = {{"b", 10, 5, std::nullopt}, {"a", 0, 10, std::nullopt}};
    EXPECT_EQ(entry.payloadObjectKeys(), (std::vector<std::string>{"a", "b"}));
    // A part without a namespace counts as the backup's own, and one in the warp namespace does
    // not. It is left out of the backup's parts but still listed among all the object keys.
    entry.payloadParts = {{"w", 0, 5, TessellariumPayloadNamespace::warp}};
    EXPECT_TRUE(entry.backupPayloadParts().empty());
    EXPECT_EQ(entry.payloadObjectKeys(), std::vector<std::string>{"w"});
}

// Walks through the rule step by step on one pair of entries, so each expectation depends on the
// assignments before it. Two known birth times must agree, and a birth time missing from the
// earlier entry is tolerated. A change time missing from the earlier entry is not: with 9 on one
// side and none on the other the identity differs. The size has to match as well.
TEST(SnapshotEntryOperations, FilesystemIdentityFollowsTheReuseRule)
{
    auto fresh = fileEntry("/a");
    auto previous = fresh;
    fresh.birthTimeNanoseconds = 7;
    EXPECT_TRUE(fresh.hasSameFilesystemIdentity(previous));
    previous.birthTimeNanoseconds = 8;
    EXPECT_FALSE(fresh.hasSameFilesystemIdentity(previous));
    previous.birthTimeNanoseconds.reset();
    fresh.statusChangeTimeNanoseconds = 9;
    EXPECT_FALSE(fresh.hasSameFilesystemIdentity(previous));
    previous.statusChangeTimeNanoseconds = 9;
    EXPECT_TRUE(fresh.hasSameFilesystemIdentity(previous));
    previous.size += 1;
    EXPECT_FALSE(fresh.hasSameFilesystemIdentity(previous));
}

// The map goes from one reference, a namespace and a key, to another. References it does not
// mention stay as they are, so an empty map gives back an equal entry.
TEST(SnapshotEntryOperations, ReplacingPayloadReferences)
{
    using Map = std::unordered_map<TessellariumPayloadReference, TessellariumPayloadReference,
                                   TessellariumPayloadReferenceHash>;
    auto entry = fileEntry("/a", 42);
    entry.payloadKey = "k";
    EXPECT_EQ(entry.replacingPayloadReferences({}), entry);
    const auto renamed = entry.replacingPayloadReferences(
        Map{{{TessellariumPayloadNamespace::backup, "k"}, {TessellariumPayloadNamespace::backup, "n"}}});
    EXPECT_EQ(renamed.payloadKey, "n");
    EXPECT_TRUE(renamed.payloadParts.empty());
    // A single payload key stands for an object in the backup namespace. When that object moves to
    // warp, the key has to be cleared and replaced by a part that names the namespace and covers
    // the whole file, here offset 0 and size 42.
    const auto moved = entry.replacingPayloadReferences(
        Map{{{TessellariumPayloadNamespace::backup, "k"}, {TessellariumPayloadNamespace::warp, "w"}}});
    EXPECT_FALSE(moved.payloadKey);
    EXPECT_EQ(moved.payloadParts, (std::vector<BackupEngineSnapshotPayloadPart>{
                                      {"w", 0, 42, TessellariumPayloadNamespace::warp}}));
}

// A repeated path keeps the position of its first entry and takes the content of its last. From /p
// with size 1, /q, and /p with size 2 come two entries: /p with size 2, then /q.
TEST(SnapshotIndexing, LastEntryWinsInFirstAppearanceOrder)
{
    auto p1 = fileEntry("/p", 1), q = fileEntry("/q"), p2 = fileEntry("/p", 2);
    const auto index = indexSnapshotEntriesByPath({p1, q, p2});
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0], p2);
    EXPECT_EQ(index[1], q);
    EXPECT_TRUE(indexSnapshotEntriesByPath({}).empty());
}

// Tells whether a fresh scan equals the saved manifest. Without a saved one the answer is no, even
// for the same roots and entries. The entries are compared in order, so the same set in another
// order differs, and so does a single changed metadata flag.
TEST(SnapshotIndexing, ManifestComparisonFollowsOrderAndEveryField)
{
    const auto saved = sampleManifest();
    EXPECT_FALSE(snapshotManifestMatches(saved.sourceRoots, saved.entries, std::nullopt));
    EXPECT_TRUE(snapshotManifestMatches(saved.sourceRoots, saved.entries, saved));
    auto reordered = saved.entries;
    std::swap(reordered[0], reordered[1]);
    EXPECT_FALSE(snapshotManifestMatches(saved.sourceRoots, reordered, saved));
    auto changed = saved.entries;
    changed[1].hasBSDFlagsMetadata = false;
    EXPECT_FALSE(snapshotManifestMatches(saved.sourceRoots, changed, saved));
    EXPECT_FALSE(snapshotManifestMatches({"/other"}, saved.entries, saved));
}

// A safe key is relative and made of non-empty segments, none of which is "." or "..". A manifest
// key must also have the exact lower-case prefix and the full .json.lzfse ending, and may not
// contain a backslash.
TEST(SnapshotKeys, SafeStorageAndManifestKeys)
{
    for (const char* key : {"a", "a/b", "payload_1"})
        EXPECT_TRUE(isSafeStorageKey(key)) << key;
    for (const char* key : {"", "/a", "a/", "a//b", "./a", "a/../b"})
        EXPECT_FALSE(isSafeStorageKey(key)) << key;
    EXPECT_TRUE(isValidManifestKey("manifest_1.json.lzfse"));
    EXPECT_FALSE(isValidManifestKey("manifest_1.json.lz"));
    EXPECT_FALSE(isValidManifestKey("Manifest_1.json.lzfse"));
    EXPECT_FALSE(isValidManifestKey("manifest_a\\b.json.lzfse"));
}

// Both levels are given with their keys out of order, which shows that sorting reaches the nested
// object as well.
TEST(CanonicalJSON, EscapesSlashesAndSortsNestedKeys)
{
    const Json json = {{"b", {{"z", 1}, {"a", "x/y"}}}, {"a", -1.5}};
    EXPECT_EQ(engine::canonicalJSONText(json), "{\"a\":-1.5,\"b\":{\"a\":\"x\\/y\",\"z\":1}}");
    EXPECT_EQ(engine::parseEngineJSON(engine::canonicalJSONText(json)), json);
}

// A string's canonical text is written a run of plain bytes at a time: whatever stands where, in a
// text of any length, it is what the value writer makes of the string.
TEST(CanonicalJSON, AStringIsWrittenAsTheValueWriterWritesIt)
{
    // The marks are characters that get an escape, plain ones next to them, a two-byte UTF-8
    // character and a lone byte that is not UTF-8. Each is put at every place of runs of 0 to 18
    // letters, 190 placements a mark, so it meets every position within and across any short block
    // the writer may copy at once.
    const char* marks[] = {"/", "\x7f", "\"", "\\", "\n", "\u00e9", "\xff", "~", " "};
    for (std::size_t length = 0; length <= 18; ++length) {
        for (std::size_t place = 0; place <= length; ++place) {
            for (const char* mark : marks) {
                std::string text(length, 'p');
                text.insert(place, mark);
                SCOPED_TRACE(::testing::PrintToString(text));
                // The output already holds a byte, so the test also sees whether the writer
                // appends instead of starting over.
                std::vector<std::uint8_t> out = {'['};
                std::string expected = "[";
                try {
                    // The value writer gives the expected text and also decides which strings must
                    // be refused, by throwing. Expectation and refusal therefore come from one
                    // place.
                    expected += engine::canonicalJSONText(Json(text));
                } catch (const std::exception&) {
                    // Not UTF-8: the writer refuses it as the value writer does, and leaves what
                    // came before.
                    EXPECT_ANY_THROW(engine::appendCanonicalJSONString(out, text));
                    // The bytes before the refused string must be all that is left. A writer that
                    // copied the letters in front of the bad byte before noticing it would leave
                    // half a string behind.
                    EXPECT_EQ(out, std::vector<std::uint8_t>{'['});
                    continue;
                }
                engine::appendCanonicalJSONString(out, text);
                EXPECT_EQ(std::string(out.begin(), out.end()), expected);
            }
        }
    }
}

// The refused texts lack padding, have it in the middle, hold a space or a line break, or consist
// of padding alone. An empty text is not a failure: it decodes to no bytes, which a caller must
// keep apart from the answer without a value.
TEST(CanonicalJSON, Base64IsStrict)
{
    const std::vector<std::uint8_t> bytes = {'r', 'e', 'd', 0xff};
    EXPECT_EQ(engine::encodeBase64(bytes), "cmVk/w==");
    EXPECT_EQ(engine::decodeBase64("cmVk/w=="), bytes);
    for (const char* bad : {"cmVk/w=", "cmV=k", "cm Vk", "cmVk\n", "====", "cmVk=w=="})
        EXPECT_FALSE(engine::decodeBase64(bad)) << bad;
    EXPECT_EQ(engine::decodeBase64(""), std::vector<std::uint8_t>{});
}

// The lookup takes the display name, as in "Backup run journal", and does not know the
// enumerator's own spelling.
TEST(EngineErrors, FaultKindsReadOnlyTheirDisplayNames)
{
    EXPECT_EQ(backupEnginePersistedStateSafetyFaultKind("Backup run journal"),
              BackupEnginePersistedStateSafetyFaultKind::runJournal);
    EXPECT_FALSE(backupEnginePersistedStateSafetyFaultKind("runJournal"));
    EXPECT_EQ(allBackupEnginePersistedStateSafetyFaultKinds().size(), 9u);
    // With an empty detail the sentence still ends in the space that would separate the two.
    EXPECT_STREQ(BackupEngineError::stageFailed("Saved backup state", "").what(),
                 "Saved backup state failed. ");
    // The seconds are cut and not rounded: 900.7 is told as 900.
    EXPECT_STREQ(BackupEngineError::uploadAttemptTimedOut("o", 900.7).what(),
                 "The renterd upload for o stalled for 900 seconds.");
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// The keys and generations are given out of order, written sorted, and compare equal after
// reading, so their order carries no meaning. All three lists are required: leaving out the
// generations is a failure, while an empty list of them is a valid answer.
TEST(RecoveryRecordKeys, ProtectedKeysNeedEveryKeyAndTakeAnEmptyList)
{
    TessellariumRecoveryProtectedObjectKeys keys{{"b/1", "a"}, {"w"}, {3, 1}};
    const auto bytes = encodeTessellariumRecoveryProtectedObjectKeys(keys);
    EXPECT_EQ(
        std::string(bytes.begin(), bytes.end()),
        "{\"backupObjectKeys\":[\"a\",\"b\\/1\"],\"retainedGenerations\":[1,3],\"warpObjectKeys\":[\"w\"]}");
    EXPECT_EQ(decodeTessellariumRecoveryProtectedObjectKeys(bytes), keys);
    EXPECT_THROW(decodeTessellariumRecoveryProtectedObjectKeys(engine::canonicalJSONBytes(
                     Json{{"backupObjectKeys", Json::array()}, {"warpObjectKeys", Json::array()}})),
                 engine::EngineDecodingError);
    EXPECT_EQ(decodeTessellariumRecoveryProtectedObjectKeys(
                  engine::canonicalJSONBytes(Json{{"backupObjectKeys", Json::array()},
                                                  {"warpObjectKeys", Json::array()},
                                                  {"retainedGenerations", Json::array()}})),
              TessellariumRecoveryProtectedObjectKeys{});
}

// The round trip is judged by equality alone. A member left at its default here could be dropped
// by the encoder without the test noticing, so a member added to the cache needs a value of its
// own in this list.
TEST(RecoveryRecordKeys, AuthenticationCacheRoundTrips)
{
    TessellariumRecoveryBundleAuthenticationCache cache;
    cache.seedFingerprint = "s";
    cache.availableBundleKeys = {"b2", "b1"};
    cache.confirmedAnchorFingerprint = "c";
    cache.protectedObjectKeys.retainedGenerations = {4};
    cache.successfulAuthenticationCount = 2;
    cache.lastAuthenticatedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    EXPECT_EQ(decodeTessellariumRecoveryBundleAuthenticationCache(
                  encodeTessellariumRecoveryBundleAuthenticationCache(cache)),
              cache);
}

} // namespace
} // namespace tess

namespace tess {
namespace {

// What a decode of a manifest's bytes gives: the manifest, or the failure's coding path and text.
using DecodeOutcome = std::variant<BackupEngineSnapshotManifest, std::string>;

// Runs a decode and turns a failure into a value, so that two decodes can be compared with one
// equality, whether they succeed or fail. A manifest never equals a failure, because the two are
// different alternatives of the variant.
template <class Decode> DecodeOutcome outcomeOf(const Decode& decode)
{
    try {
        // Decoding failures keep their coding path in the outcome, and other exceptions give only
        // their message. Two readers that fail with the same sentence at different keys therefore
        // count as different.
        return decode();
    } catch (const engine::EngineDecodingError& error) {
        return error.codingPath() + ": " + error.description();
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

// Changes the first match only, so the searched text should belong to the entry the case is about.
// A search that finds nothing is recorded as a failure and gives back the text unchanged.
std::string replacedOnce(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // The expectation above does not stop the function, and replacing at the position that means
    // "not found" would throw.
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Entries as the program writes them are read from their text without a tree of each; every other
// text is read as before. Each case is a manifest's text changed at one place, read whole, in pieces
// of one byte and in pieces of seven, beside the decode of its whole tree: the same manifest or the
// same failure, at the same key.
TEST(SnapshotManifestCoding, EntriesReadFromTheirTextDecodeAsTheirTreeDoes)
{
    auto manifest = sampleManifest();
    auto parted = fileEntry("/home/alice/Documents/parts");
    parted.payloadKey.reset();
    // No other size in the manifest is 300, so the cases can find this entry's member by its text.
    // The stored size does not match the search, because the quote stands directly before the word
    // size there.
    parted.size = 300;
    parted.storedSize = 300;
    // The two parts cover a namespace left out and one written. The offset of 5 occurs once in the
    // text, so a case can turn it negative by replacing it.
    parted.payloadParts = std::vector<BackupEngineSnapshotPayloadPart>{
        {"pack_a", 0, 100, std::nullopt}, {"pack_b", 5, 200, TessellariumPayloadNamespace::warp}};
    // The second extent ends at 200 + 100 = 300, exactly at the end of the file. Moving its start
    // to 250, as one case does, makes it end at 350 and fall outside.
    parted.setSparseExtents(std::vector<TessellariumSparseExtent>{{0, 0, 100}, {200, 100, 100}});
    parted.statusChangeTimeNanoseconds = -7;
    parted.setHardLinkPrimaryPath("/home/alice/Documents/a b.txt");
    manifest.entries.push_back(parted);
    // Metadata of every kind, as the entry-by-entry read wants it.
    for (auto& entry : manifest.entries)
        entry.hasModificationTimeMetadata = entry.hasOwnershipMetadata = entry.hasPOSIXPermissionsMetadata =
            entry.hasBSDFlagsMetadata = entry.hasExtendedAttributesMetadata = entry.hasACLMetadata = true;
    const auto bytes = encodeBackupEngineSnapshotManifest(manifest);
    const std::string text(bytes.begin(), bytes.end());
    // The path is spelled as the encoder writes it, with every slash escaped; a search for plain
    // slashes would find nothing.
    const std::string plainPath = "\"path\":\"\\/home\\/alice\\/Documents\\/link\"";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"as written", text},
        {"escaped quote and tab in a path",
         replacedOnce(text, plainPath, "\"path\":\"\\/home\\/alice\\/Documents\\/li\\\"n\\tk\"")},
        {"unicode escape in a path",
         replacedOnce(text, plainPath, "\"path\":\"\\/home\\/alice\\/Documents\\/l\\u00e9nk\"")},
        {"UTF-8 in a path",
         replacedOnce(text, plainPath, "\"path\":\"\\/home\\/alice\\/Documents\\/l\xc3\xa9nk\"")},
        {"relative path", replacedOnce(text, plainPath, "\"path\":\"home\"")},
        {"negative size", replacedOnce(text, "\"size\":300", "\"size\":-300")},
        {"fractional size", replacedOnce(text, "\"size\":300", "\"size\":300.0")},
        {"size with exponent", replacedOnce(text, "\"size\":300", "\"size\":3e2")},
        {"leading zero", replacedOnce(text, "\"size\":300", "\"size\":0300")},
        {"space before a value", replacedOnce(text, "\"size\":300", "\"size\": 300")},
        {"unknown kind", replacedOnce(text, "\"kind\":\"symlink\"", "\"kind\":\"socket\"")},
        {"unknown encoding",
         replacedOnce(text, "\"payloadEncoding\":\"raw\"", "\"payloadEncoding\":\"zip\"")},
        {"unknown namespace", replacedOnce(text, "\"namespace\":\"warp\"", "\"namespace\":\"other\"")},
        {"user id out of range", replacedOnce(text, "\"ownerUserID\":501", "\"ownerUserID\":4294967296")},
        {"negative permissions", replacedOnce(text, "\"posixPermissions\":420", "\"posixPermissions\":-1")},
        {"key given twice", replacedOnce(text, "\"bsdFlags\":0", "\"bsdFlags\":0,\"bsdFlags\":1")},
        {"unknown key", replacedOnce(text, "\"bsdFlags\":0", "\"bsdFlags\":0,\"bsdFlagz\":1")},
        {"null member", replacedOnce(text, "\"bsdFlags\":0", "\"aclText\":null,\"bsdFlags\":0")},
        {"missing member", replacedOnce(text, "\"bsdFlags\":0,", "")},
        {"part outside its range", replacedOnce(text, "\"offset\":5", "\"offset\":-5")},
        {"extent past the file", replacedOnce(text, "\"logicalOffset\":200", "\"logicalOffset\":250")},
        {"bracket inside a string",
         replacedOnce(text, plainPath, "\"path\":\"\\/home\\/alice\\/Documents\\/l}]\\\\\"")},
        {"cut inside an entry", text.substr(0, text.find("\"ownerUserID\"", text.find("parts")))},
        {"not JSON inside an entry", replacedOnce(text, "\"bsdFlags\":0", "\"bsdFlags\":tru")},
    };
    for (const auto& [name, changed] : cases) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> changedBytes(changed.begin(), changed.end());
        // The reference for all the readers below: the text is parsed into a full tree first and
        // the manifest is decoded from that.
        const auto expected =
            outcomeOf([&] { return engine::decodeSnapshotManifest(engine::parseEngineJSON(changedBytes)); });
        EXPECT_EQ(outcomeOf([&] { return decodeBackupEngineSnapshotManifest(changedBytes); }), expected);
        for (const std::size_t pieceSize : {std::size_t(1), std::size_t(7)}) {
            // Started anew for each piece size, since the lambda below uses the text up through
            // its reference.
            std::span<const std::uint8_t> rest(changedBytes);
            const auto pieces = [&rest, pieceSize] {
                const auto piece = rest.first(std::min(rest.size(), pieceSize));
                rest = rest.subspan(piece.size());
                return piece;
            };
            // With pieces of one byte every token is cut at every place it can be cut. The outcome
            // must not depend on where the pieces end, and that includes the failure's key and
            // wording.
            EXPECT_EQ(outcomeOf([&] { return decodeBackupEngineSnapshotManifestPieces(pieces); }), expected);
        }
        // The entry-by-entry read takes what the whole decode takes, or leaves the text to it.
        const auto byEntry = readEntryByEntry(changedBytes);
        if (const auto* decoded = std::get_if<BackupEngineSnapshotManifest>(&expected)) {
            // No answer is allowed here even though the manifest is valid, because the reader may
            // leave any text to the whole decode. What it does answer has to agree.
            if (byEntry) {
                std::vector<std::string> paths;
                for (const auto& entry : decoded->entries)
                    paths.push_back(entry.path);
                EXPECT_EQ(byEntry->second, paths);
                EXPECT_EQ(byEntry->first, decoded->sourceRoots);
            }
        } else {
            // The direction that has no leeway: a text the whole decode refuses must not be
            // accepted entry by entry.
            EXPECT_FALSE(byEntry);
        }
    }
    // The text as written is the manifest itself, read by either reader.
    const auto decoded = decodeBackupEngineSnapshotManifest(bytes);
    ASSERT_EQ(decoded.entries.size(), manifest.entries.size());
    // Comparing entry by entry before the whole manifest names the path that differs; the
    // comparison after the loop says only that something does.
    for (std::size_t i = 0; i < manifest.entries.size(); ++i)
        EXPECT_EQ(decoded.entries[i], manifest.entries[i]) << manifest.entries[i].path;
    EXPECT_EQ(decoded, manifest);
    // Without this line an entry-by-entry read that declined every text would pass all the cases
    // above.
    ASSERT_TRUE(readEntryByEntry(bytes));
}

// The manifest of a tree of many files, its entries left to the test.
BackupEngineSnapshotManifest largeTreeManifest()
{
    // Only the dates and the root are filled in. Both large-tree tests must put their files under
    // this root, or the decoder would refuse them as outside it.
    BackupEngineSnapshotManifest manifest;
    manifest.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    manifest.createdAt = manifest.capturedAt + std::chrono::seconds(60);
    manifest.sourceRoots = {"/home/alice/trees/many-20000"};
    return manifest;
}

// A large tree's decoded manifest stays in memory in every phase: each path holds the room of its own
// length, whatever its escapes ("/" is written "\/"), and what is decoded reads back as written.
TEST(SnapshotManifestCoding, ADecodedPathHoldsTheRoomOfItsLengthAndReadsBackAsWritten)
{
    auto manifest = largeTreeManifest();
    constexpr std::size_t kFiles = 20'000;
    manifest.entries.reserve(kFiles);
    std::size_t pathBytes = 0;
    for (std::size_t i = 0; i < kFiles; ++i) {
        // Names of many lengths: paths of 57 to 120 bytes, as a person's tree has.
        char path[160];
        // The numbers are padded with zeros, so the paths sort in the order they are made. The
        // decoder sorts by path and the result is compared with this manifest in order, so
        // unpadded numbers would break the comparison: 10 would come before 9.
        std::snprintf(path, sizeof path, "/home/alice/trees/many-20000/d%03zu/e%04zu/file-%06zu%s.txt",
                      i / 10000, i / 100, i, std::string(i % 64, 'n').c_str());
        auto entry = fileEntry(path, static_cast<std::int64_t>(i % 4097));
        entry.contentChecksumSHA256 = std::string(64, "0123456789abcdef"[i % 16]);
        entry.statusChangeTimeNanoseconds = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i);
        // One byte more than the length, for the null that ends each string.
        pathBytes += entry.path.size() + 1;
        manifest.entries.push_back(std::move(entry));
    }
    const auto bytes = encodeBackupEngineSnapshotManifest(manifest);

    // Taken after the text was encoded, so the encoder's buffer is in both readings and drops out
    // of the difference. What the decoder allocates and frees on its way is not counted either,
    // only what it still holds.
    const auto before = test::liveHeapBytes();
    std::optional<BackupEngineSnapshotManifest> decoded(decodeBackupEngineSnapshotManifest(bytes));
    const auto held = test::liveHeapBytes() - before;
    // The entries' records, their paths, and a few hundred bytes of the manifest's own: the keys and
    // checksums are held as numbers, in the records.
    const auto records = static_cast<std::int64_t>(kFiles * sizeof(BackupEngineSnapshotEntry));
    // Whatever is left after the records and paths is shared among the 20,000 files. The integer
    // division makes a few hundred bytes of the manifest's own vanish, while spare capacity in the
    // list of entries or in each path would remain and show.
    const auto beyondPaths =
        (held - records - static_cast<std::int64_t>(pathBytes)) / static_cast<std::int64_t>(kFiles);
    EXPECT_LT(beyondPaths, 8) << beyondPaths << " bytes a path beyond its own length";

    EXPECT_EQ(*decoded, manifest);
    EXPECT_EQ(encodeBackupEngineSnapshotManifest(*decoded), bytes);
    decoded.reset();
}

// The members nearly every entry lacks (an ACL, a link target, sparse extents, a hard link's identity
// and primary path) take no room of a record that lacks them: a large tree's decoded manifest, held in
// every phase, pays for them only in the few entries that have them, and each entry still answers
// with what its text says.
TEST(SnapshotManifestCoding, RareMembersTakeNoRoomOfAnEntryWithoutThemAndReadAsWritten)
{
    auto manifest = largeTreeManifest();
    constexpr std::size_t kFiles = 20'000;
    std::size_t pathBytes = 0;
    std::size_t rareEntries = 0;
    for (std::size_t i = 0; i < kFiles; ++i) {
        char path[160];
        std::snprintf(path, sizeof path, "/home/alice/trees/many-20000/d%03zu/e%04zu/file-%06zu.txt",
                      i / 10000, i / 100, i);
        auto entry = fileEntry(path, static_cast<std::int64_t>(i % 4097));
        entry.contentChecksumSHA256 = std::string(64, "0123456789abcdef"[i % 16]);
        entry.statusChangeTimeNanoseconds = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i);
        // Four entries in a hundred have a rare member: a link, a hard link to the file two entries
        // before it, an ACL, a sparse file.
        if (i % 100 == 1) {
            // A link has no content, so the payload key, the checksum and both sizes that came
            // with the file entry are taken away.
            entry.kind = BackupEngineSnapshotEntryKind::symlink;
            entry.payloadKey.reset();
            entry.contentChecksumSHA256.reset();
            entry.storedSize = entry.size = 0;
            entry.setSymlinkTarget("../e0000/file-000000.txt");
        } else if (i % 100 == 2) {
            entry.setHardLinkIdentity(TessellariumHardLinkIdentity{64'768, 1'000'000 + i});
            // The entry two places back is already in the list. The reference is used up before
            // the new entry is appended; that append may move the list's storage and would leave
            // the reference dangling.
            auto& primary = manifest.entries[i - 2];
            // Both names of the inode carry the same identity, so the primary gains a rare member
            // too.
            primary.setHardLinkIdentity(TessellariumHardLinkIdentity{64'768, 1'000'000 + i});
            entry.setHardLinkPrimaryPath(primary.path);
        } else if (i % 100 == 3) {
            entry.setAclText("user::rw-\nuser:1000:r--\ngroup::r--\nmask::r--\nother::r--");
        } else if (i % 100 == 4 && entry.size > 0) {
            entry.setSparseExtents({{0, 0, entry.size}});
        }
        pathBytes += entry.path.size() + 1;
        manifest.entries.push_back(std::move(entry));
    }
    // Counted after the loop and not inside it, because an entry can receive its identity two
    // steps after it was added.
    for (const auto& entry : manifest.entries)
        rareEntries += entry.rareFields().empty() ? 0 : 1;
    const auto bytes = encodeBackupEngineSnapshotManifest(manifest);

    const auto before = test::liveHeapBytes();
    std::optional<BackupEngineSnapshotManifest> decoded(decodeBackupEngineSnapshotManifest(bytes));
    const auto held = test::liveHeapBytes() - before;
    // Apart from the paths and the few entries' rare blocks (a block of five members and a text or an
    // extent each, under 200 bytes), a record of at most 176 bytes an entry.
    const auto rest =
        held - static_cast<std::int64_t>(pathBytes) - static_cast<std::int64_t>(rareEntries * 200);
    EXPECT_LE(rest / static_cast<std::int64_t>(kFiles), 180)
        << rest / static_cast<std::int64_t>(kFiles) << " bytes an entry beyond its path";

    // Every entry answers as the text it was read from says, member by member.
    const Json json = Json::parse(std::string(bytes.begin(), bytes.end()));
    const auto& texts = json.at("entries");
    ASSERT_EQ(texts.size(), decoded->entries.size());
    for (std::size_t i = 0; i < kFiles; ++i) {
        const auto& entry = decoded->entries[i];
        // Index i means the same file on both sides only because the paths were made in sorted
        // order.
        const auto& text = texts[i];
        SCOPED_TRACE(entry.path);
        EXPECT_EQ(entry.aclText(),
                  text.contains("aclText") ? std::optional<std::string>(text.at("aclText")) : std::nullopt);
        EXPECT_EQ(entry.symlinkTarget(), text.contains("symlinkTarget")
                                             ? std::optional<std::string>(text.at("symlinkTarget"))
                                             : std::nullopt);
        EXPECT_EQ(entry.hardLinkPrimaryPath(),
                  text.contains("hardLinkPrimaryPath")
                      ? std::optional<std::string>(text.at("hardLinkPrimaryPath"))
                      : std::nullopt);
        std::optional<TessellariumHardLinkIdentity> identity;
        if (text.contains("hardLinkIdentity"))
            identity = TessellariumHardLinkIdentity{text.at("hardLinkIdentity").at("deviceID"),
                                                    text.at("hardLinkIdentity").at("inode")};
        EXPECT_EQ(entry.hardLinkIdentity(), identity);
        std::vector<TessellariumSparseExtent> extents;
        // Read without asking whether it is there: the list is written for every entry, even an
        // empty one, unlike the optional members above.
        for (const auto& extent : text.at("sparseExtents"))
            extents.push_back({extent.at("logicalOffset"), extent.at("storedOffset"), extent.at("length")});
        EXPECT_EQ(entry.sparseExtents().list(), extents);
        EXPECT_EQ(entry.rareFields().empty(), manifest.entries[i].rareFields().empty());
    }
    // Makes sure the tree did have rare members, as otherwise the size check would prove little.
    // The bound is 20,000 / 100 * 4 - 100 = 700 entries.
    EXPECT_GE(rareEntries, kFiles / 100 * 4 - 100);
    EXPECT_EQ(*decoded, manifest);
    EXPECT_EQ(encodeBackupEngineSnapshotManifest(*decoded), bytes);
}

// A rare member set and cleared again leaves an entry equal to one that never had it.
TEST(SnapshotManifestCoding, AnEntryWhoseRareMembersAreClearedEqualsOneThatNeverHadThem)
{
    const auto plain = fileEntry("/home/alice/a.txt");
    auto cleared = plain;
    cleared.setAclText("user::rw-");
    cleared.setHardLinkPrimaryPath("/home/alice/b.txt");
    EXPECT_NE(cleared, plain);
    cleared.setAclText(std::nullopt);
    // One of the two members is still set, so clearing the first must not drop the other with it.
    EXPECT_NE(cleared, plain);
    cleared.setHardLinkPrimaryPath(std::nullopt);
    EXPECT_EQ(cleared, plain);
    // Equality alone could hold while emptied members were still kept; this asks that nothing rare
    // is left in the entry.
    EXPECT_TRUE(cleared.rareFields().empty());

    auto extents = plain;
    extents.setSparseExtents({{0, 0, 10}});
    EXPECT_NE(extents, plain);
    // An empty list is how extents are cleared. There is no separate absent state for them, in
    // contrast to the texts.
    extents.setSparseExtents({});
    EXPECT_EQ(extents, plain);
    EXPECT_TRUE(extents.rareFields().empty());

    // An empty text is a text: present, unlike none.
    auto emptyText = plain;
    emptyText.setSymlinkTarget("");
    EXPECT_TRUE(emptyText.symlinkTarget().has_value());
    EXPECT_NE(emptyText, plain);
}

} // namespace
} // namespace tess
