/*
 * Tests the activity log from the redaction of one text up to the pruned file on disk. The
 * redaction tests compare exact results of redactedActivityLogText, the line tests hold the
 * encoder and decoder against fixed strings and against nlohmann::json, and the fixture tests send
 * entries through a TessellariumActivityLogFile in a temporary folder and read the result back.
 * Appends are done on the file object's queue, so the fixture syncs with that queue before it
 * reads. Time comes from a manual clock, which lets age limits be tested to the second. Secrets
 * registered for redaction outlast the call that registers them, so those tests use values of
 * their own.
 */
#include "core/TessellariumActivityLogFile.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "platform/TimeSource.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace tess {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The home folder passed to the redaction in these tests; it is handled as text, so no such folder
// has to exist.
constexpr const char* kHome = "/home/alice";

// The count is of pieces, not bytes: a three-byte character repeated 40 times gives 120 bytes. A
// count of zero gives an empty text.
std::string repeated(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

std::string hexDigits(std::size_t count)
{
    // The piece has 15 digits, and the added one makes up for the division rounding down: for 96,
    // 96 / 15 + 1 = 7 pieces give 105 digits, cut to 96. Upper and lower case are mixed so that a
    // rule matching one case alone would fail.
    return repeated("a1B2c3D4e5F6789", count / 15 + 1).substr(0, count);
}

// Twelve words from the public BIP-39 English list, parted by single spaces as the seed phrase
// rule needs them.
const std::string kSeed12 =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
// Must stay below kSeed12: objects at namespace scope are initialised in the order they are
// defined, and this one reads the other.
const std::string kSeed24 =
    kSeed12 + " acid acoustic acquire across action actor actress actual adapt add addict address";

TEST(ActivityLogRedaction, ReplacesPrivateTextsWithPlaceholders)
{
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
        // Rows that name no home use this one; the last two rows give their own, to cover "/" and
        // a trailing slash.
        std::string home = kHome;
    };
    // Several rows depend on rules working on each other's results. In the first, the home folder
    // becomes <home>, which leaves "/Documents/a.txt", a path of two components, so that becomes
    // <local-path>; "/notes.txt" in the second has one component and stays. A run of hex digits is
    // hidden without a label from 96 digits up, so 95 stay. A run of 64 is hidden only next to a
    // label such as nonce or hmacKey, because block IDs, transaction IDs and public keys have the
    // same length and must stay readable.
    const Case cases[] = {
        {"path two levels inside home", "Saved /home/alice/Documents/a.txt", "Saved <home><local-path>"},
        {"file directly in home", "Read /home/alice/notes.txt", "Read <home>/notes.txt"},
        {"home folder is case-sensitive", "at /HOME/ALICE/x.txt", "at <local-path>"},
        {"e-mail address", "Sent to bob.smith+tag@example.co.uk today", "Sent to <email-redacted> today"},
        {"e-mail right after another", "a@b.co+x@y.de", "<email-redacted><email-redacted>"},
        {"e-mail needs a letter domain", "user@host.1", "user@host.1"},
        {"live secret key", "key sk_live_abc123XYZ end", "key <credential-redacted> end"},
        {"test publishable key", "pk_test_9f", "<credential-redacted>"},
        {"other key mode stays", "sk_prod_abc", "sk_prod_abc"},
        {"key inside a longer word stays", "xsk_live_abc", "xsk_live_abc"},
        {"100 hex digits", "v=" + hexDigits(100), "v=<private-value-redacted>"},
        {"96 hex digits", hexDigits(96), "<private-value-redacted>"},
        {"95 hex digits stay", hexDigits(95), hexDigits(95)},
        {"64 hex digits labelled a nonce", "nonce " + hexDigits(64) + ".", "nonce <private-value-redacted>."},
        {"nonce field of a JSON text", R"({"transactionNonce":")" + hexDigits(64) + R"(","generation":3})",
         R"({"transactionNonce":"<private-value-redacted>","generation":3})"},
        {"secret given with an equals sign", "hmacKey=" + hexDigits(64), "hmacKey=<private-value-redacted>"},
        {"block ID stays", "Synced to block " + hexDigits(64) + " at height 500000",
         "Synced to block " + hexDigits(64) + " at height 500000"},
        {"transaction ID in JSON stays", R"({"id":")" + hexDigits(64) + R"("})",
         R"({"id":")" + hexDigits(64) + R"("})"},
        {"public key after a prefix stays", "ed25519:" + hexDigits(64), "ed25519:" + hexDigits(64)},
        {"63 hex digits stay", hexDigits(63), hexDigits(63)},
        {"65 hex digits stay", hexDigits(65), hexDigits(65)},
        {"hex inside a longer word stays", hexDigits(64) + "g", hexDigits(64) + "g"},
        {"12-word seed phrase", "Seed: " + kSeed12 + ".", "Seed: <credential-redacted>."},
        {"24-word seed phrase", kSeed24, "<credential-redacted>"},
        {"seed phrase across lines",
         "abandon ability able about above absent\nabsorb abstract absurd abuse access "
         "accident",
         "<credential-redacted>"},
        {"capitalised seed phrase",
         "Abandon Ability able about above absent absorb abstract absurd abuse "
         "access accident",
         "<credential-redacted>"},
        {"ordinary sentence stays",
         "Starting a clean renterd process for the fresh setup without adopting the daemon being replaced.",
         "Starting a clean renterd process for the fresh setup without adopting the daemon being replaced."},
        {"twelve words with one off the list stay",
         "abandon ability able about above absent absorb abstract absurd abuse access renterd",
         "abandon ability able about above absent absorb abstract absurd abuse access renterd"},
        {"list words parted by punctuation stay",
         "abandon, ability, able, about, above, absent, absorb, abstract, absurd, abuse, access, accident",
         "abandon, ability, able, about, above, absent, absorb, abstract, absurd, abuse, access, accident"},
        {"11 lower-case words stay",
         "abandon ability able about above absent absorb abstract absurd abuse access",
         "abandon ability able about above absent absorb abstract absurd abuse access"},
        {"absolute path", "Opened /var/log/syslog now", "Opened <local-path> now"},
        {"single component stays", "Opened /tmp now", "Opened /tmp now"},
        {"relative path stays", "Opened a/b/c", "Opened a/b/c"},
        {"slash after a letter or digit stays", "1/2/3 and x/y/z", "1/2/3 and x/y/z"},
        {"address keeps its scheme", "https://example.com/path", "https:/<local-path>"},
        {"root as home hides nothing by itself", "Opened /etc/hosts.txt", "Opened <local-path>", "/"},
        {"home given with a trailing slash", "/home/alice/x", "<home>/x", "/home/alice/"},
    };
    // The rows do not depend on each other, so a failing one is reported by name and the rest
    // still run.
    for (const auto& c : cases)
        EXPECT_EQ(redactedActivityLogText(c.input, c.home), c.expected) << c.name;
}

// Each rule at the edge of what its matches need: one digit short of a run, a sign or two slashes with
// no match around them, and rules that meet in one text.
TEST(ActivityLogRedaction, RulesMatchRightAtTheEdgeOfWhatTheyNeed)
{
    // The UTF-8 form of U+FF21, a letter that looks like the hex digit A. The row that repeats it
    // 40 times after a label expects it untouched, so only ASCII digits may count towards a run.
    const std::string fullwidthA = "\xEF\xBC\xA1";
    // A labelled run needs 32 digits, hence the pairs of 32 and 31. The digits must also be
    // unbroken: 20 + 20 around a "g" leave two runs below 32, and 48 + 48 around a space leave two
    // below 96, so both texts stay whole. The last row grows by two bytes, since one broken byte
    // becomes the three-byte replacement character.
    const std::pair<std::string, std::string> cases[] = {
        {"token " + hexDigits(32), "token <private-value-redacted>"},
        {"token " + hexDigits(31), "token " + hexDigits(31)},
        {"seed=" + hexDigits(20) + "g" + hexDigits(20), "seed=" + hexDigits(20) + "g" + hexDigits(20)},
        {"PASSWORD: " + hexDigits(40), "PASSWORD: <private-value-redacted>"},
        {"nonce " + repeated(fullwidthA, 40), "nonce " + repeated(fullwidthA, 40)},
        {"/a/b " + hexDigits(96), "<local-path> <private-value-redacted>"},
        {hexDigits(48) + " " + hexDigits(48), hexDigits(48) + " " + hexDigits(48)},
        {"50 @ 3/4", "50 @ 3/4"},
        {"sk_live_", "sk_live_"},
        {"use pk_live_Q1 now", "use <credential-redacted> now"},
        {"a / b /", "a / b /"},
        {"x@y.io /r/s", "<email-redacted> <local-path>"},
        {"", ""},
        // Texts of ASCII characters only, on either side of what the rules need, and one past the
        // length that is kept whole.
        {"Backup Engine", "Backup Engine"},
        {"one/slash only", "one/slash only"},
        {"a@b", "a@b"},
        {"mail x@y.io", "mail <email-redacted>"},
        {"key_test_ is no key", "key_test_ is no key"},
        {"use sk_test_Q1", "use <credential-redacted>"},
        {"/a/b", "<local-path>"},
        {"key " + hexDigits(31), "key " + hexDigits(31)},
        {"key " + hexDigits(32), "key <private-value-redacted>"},
        {repeated("x", 4000), repeated("x", 4000)},
        {repeated("x", 4001), repeated("x", 4000)},
        {"caf\xC3\xA9 /a/b", "caf\xC3\xA9 <local-path>"},
        {"broken \xC3 byte", "broken \xEF\xBF\xBD byte"},
    };
    // These rows have no name, so the input itself is printed to identify a failure.
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(redactedActivityLogText(input, kHome), expected) << input;
}

// A backup reports a line or more for each file it sends, each naming the file's path: the paths in
// such a report are hidden as the local-path rule hides them, whatever stands around, before or after
// them, and a report that the rule leaves longer than the field's limit is still cut to it.
TEST(ActivityLogRedaction, PathsInPlainReportsAreHiddenAsTheRuleHidesThem)
{
    // A path runs up to the next whitespace, so it takes a closing full stop, bracket or quote
    // with it. It cannot start after a letter or digit, which keeps "x/a/b", but it can after "-"
    // or "(". Near the limit, 3960 + 1 + 12 + 1 + 20 = 3994 characters fit after the replacement,
    // while 3990 + 1 + 12 + 1 + 20 = 4024 are cut to 4000. The 1100 pieces of "/abc" make 4400
    // characters, yet " ended" survives, because the path is replaced before the length is
    // measured.
    const std::pair<std::string, std::string> cases[] = {
        {"Verified renterd upload for /var/tmp/tree/d000/e0000/file-000000.txt.",
         "Verified renterd upload for <local-path>"},
        {"Copied /a/b to /c/d now", "Copied <local-path> to <local-path> now"},
        {"(/a/b) and \"/c/d\"", "(<local-path> and \"<local-path>"},
        {"x/a/b y", "x/a/b y"},
        {"9/a/b y", "9/a/b y"},
        {"-/a/b y", "-<local-path> y"},
        {"//a/b", "/<local-path>"},
        {"/a//b", "<local-path>"},
        {"/a b/c/", "/a b/c/"},
        {"/a/", "<local-path>"},
        {"/ab", "/ab"},
        {"a/b/c", "a/b/c"},
        {"x /a/b/c/d/e/f/g.h", "x <local-path>"},
        {"/a/b\t/c/d", "<local-path>\t<local-path>"},
        {"Folder /home/bob/Documents/ was read.", "Folder <local-path> was read."},
        {"Seed: " + kSeed12 + " at /a/b", "Seed: <credential-redacted> at <local-path>"},
        {"Seed: abandon ability able about above absent/absorb abstract absurd abuse access accident",
         "Seed: abandon ability able about above absent/absorb abstract absurd abuse access accident"},
        {"Reading " + repeated("/abc", 1100) + " ended", "Reading <local-path> ended"},
        {repeated("x", 3960) + " /a/b " + repeated("y", 20),
         repeated("x", 3960) + " <local-path> " + repeated("y", 20)},
        {repeated("x", 3990) + " /a/b " + repeated("y", 20),
         (repeated("x", 3990) + " <local-path> " + repeated("y", 20)).substr(0, 4000)},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(redactedActivityLogText(input, kHome), expected) << input;
}

TEST(ActivityLogRedaction, RegisteredSecretsAreHiddenWithoutALabel)
{
    // 64 hex digits with no label beside them: too short for the 96-digit rule, so nothing but
    // registration can hide them.
    const std::string nonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const std::string message = "Archive " + nonce + " retained.";
    // Shows the text passing unchanged first, so that the difference after the next call can come
    // from registering alone.
    EXPECT_EQ(redactedActivityLogText(message, kHome), message);
    redactSecretInActivityLog(nonce);
    EXPECT_EQ(redactedActivityLogText(message, kHome), "Archive <private-value-redacted> retained.");
    // A Fresh Installation nonce is registered when it is presented, whether or not it is accepted.
    const std::string presented = "9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f30211203f4e5d6c7b8a9";
    // The made-up nonce is refused with an exception, and the check below then finds it hidden, so
    // registering must not wait for the nonce to be accepted.
    EXPECT_THROW(verifyFreshInstallationOwnerMutationAuthorization(
                     TessellariumFreshInstallationOwnerMutationAuthorization{presented, 1}),
                 BackupEngineError);
    EXPECT_EQ(redactedActivityLogText("Verified " + presented, kHome), "Verified <private-value-redacted>");
    // Short texts are never registered: they would hide ordinary words.
    redactSecretInActivityLog("daemon");
    EXPECT_EQ(redactedActivityLogText("daemon", kHome), "daemon");
}

TEST(ActivityLogRedaction, CutsToFourThousandUserPerceivedCharacters)
{
    // One character over the limit and one text exactly at it: 5000 become 4000, and 4000 lose
    // nothing.
    EXPECT_EQ(redactedActivityLogText(std::string(5000, 'x'), kHome), std::string(4000, 'x'));
    EXPECT_EQ(redactedActivityLogText(std::string(4000, 'x'), kHome), std::string(4000, 'x'));
    // "e" with a combining acute accent is one character of two code points.
    const std::string accented = "e\xCC\x81";
    // Each accented letter takes three bytes, so the expected text has 12000 bytes. A limit
    // counted in bytes or code points would cut much earlier, and could part a letter from its
    // accent.
    EXPECT_EQ(redactedActivityLogText(repeated(accented, 4001), kHome), repeated(accented, 4000));
    // Redaction happens before the cut, so a secret across the cut is never half kept.
    auto text = std::string(3990, 'x') + " " + hexDigits(96);
    // After 3990 letters and a space, nine characters are left, which hold "<private-". Were the
    // cut made first, nine hex digits would remain, too few for any rule, and they would be
    // written out.
    EXPECT_EQ(redactedActivityLogText(text, kHome), std::string(3990, 'x') + " <private-");
    // Bytes that are not UTF-8 come out as replacement characters.
    EXPECT_EQ(redactedActivityLogText("a\xFF"
                                      "b",
                                      kHome),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(ActivityLogLine, RoundTripsAndReadsWhatOtherWritersMayWrite)
{
    // recordedAt is written as seconds since 978'307'200 in Unix time, the start of 2001 in UTC.
    // This entry lies 1000.5 seconds after it; the half has an exact binary form, so the number
    // prints short.
    TessellariumActivityLogEntry entry{*UUID::fromString("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"),
                                       std::chrono::system_clock::from_time_t(978'307'200 + 1'000) + 500ms,
                                       "Zira", TessellariumActivityLogEntryKind::error, "Path \"a/b\"\nnext"};
    auto line = encodeActivityLogLine(entry);
    ASSERT_TRUE(line);
    // The exact bytes matter: keys in alphabetical order, the UUID in capitals, the quote and line
    // break escaped, and the slash left as it is.
    EXPECT_EQ(*line,
              R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","kind":"Error","message":"Path \"a/b\"\nnext",)"
              R"("recordedAt":1000.5,"source":"Zira"})");
    EXPECT_EQ(decodeActivityLogLine(*line), entry);

    // The same kind of entry with its keys in another order, an escaped slash, a whole number for
    // the time and a UUID in small letters; the reader must not insist on the writer's own form.
    auto reordered = decodeActivityLogLine(
        R"({"source":"a\/b","recordedAt":1000,"message":"m","kind":"Action","id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->source, "a/b");
    EXPECT_EQ(reordered->id, entry.id);
    EXPECT_EQ(reordered->kind, TessellariumActivityLogEntryKind::action);

    // Each line fails for a different reason: a missing key, an unknown kind, a time given as
    // text, a bad UUID, a time out of range, a source that is a number, a value that is no object,
    // and a line broken off midway. Each must give no entry instead of one with defaults filled
    // in.
    const char* rejected[] = {
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","recordedAt":1,"source":"s","kind":"Action"})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","recordedAt":1,"source":"s","kind":"Warning","message":"m"})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","recordedAt":"1","source":"s","kind":"Action","message":"m"})",
        R"({"id":"not-a-uuid","recordedAt":1,"source":"s","kind":"Action","message":"m"})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","recordedAt":1e300,"source":"s","kind":"Action","message":"m"})",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","recordedAt":1,"source":7,"kind":"Action","message":"m"})",
        R"(["not an object"])",
        R"({"id":"0A1B2C3D-4E5F-4071-8293-A4B5)",
    };
    for (const char* line : rejected)
        EXPECT_FALSE(decodeActivityLogLine(line)) << line;
}

// Lines in the form the writer gives are read by hand, any other by the JSON library: for every line,
// whatever its form, the entry read is the one the library's reading gives (or none for both).
TEST(ActivityLogLine, ReadsEveryLineAsTheJsonLibraryReadsIt)
{
    // The reference reader that decodeActivityLogLine is held against. It takes the plain route
    // through the library, so the expected results follow from the line itself.
    const auto libraryEntry = [](const std::string& line) -> std::optional<TessellariumActivityLogEntry> {
        // With exceptions turned off, a text that is not JSON gives a discarded value, which is
        // not an object, so the next check turns it down too.
        const auto object = nlohmann::json::parse(line, nullptr, false);
        if (!object.is_object())
            return std::nullopt;
        // contains() has to come first: operator[] on a const object must not be called with a key
        // that is absent.
        for (const char* key : {"id", "kind", "message", "source"})
            if (!object.contains(key) || !object[key].is_string())
                return std::nullopt;
        if (!object.contains("recordedAt") || !object["recordedAt"].is_number())
            return std::nullopt;
        const auto id = UUID::fromString(object["id"].get<std::string>());
        const auto kind = activityLogEntryKind(object["kind"].get<std::string>());
        const double seconds = object["recordedAt"].get<double>();
        // These are the entry's own rules on top of JSON's. 1e300 and 12345678901234567890123 are
        // both valid JSON numbers, but they lie beyond 1e12 seconds and give no entry.
        if (!id || !kind || !std::isfinite(seconds) || std::fabs(seconds) > 1e12)
            return std::nullopt;
        // Moves the time from the 2001 reference back to Unix time and cuts it to the clock's
        // ticks: 1000.5 becomes 978'308'200.5 seconds.
        return TessellariumActivityLogEntry{
            *id,
            std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(seconds + 978'307'200.0))),
            object["source"].get<std::string>(), *kind, object["message"].get<std::string>()};
    };
    const std::string id = R"("id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9")";
    // Builds a line with the keys in the writer's order and pastes the values in as they are.
    // Callers bring their own quotes, which lets a row pass a bare number as the source or a
    // string that is never closed.
    const auto plain = [&](std::string_view kind, std::string_view message, std::string_view time,
                           std::string_view source) {
        return "{" + id + R"(,"kind":)" + std::string(kind) + R"(,"message":)" + std::string(message) +
               R"(,"recordedAt":)" + std::string(time) + R"(,"source":)" + std::string(source) + "}";
    };
    // No row states its result, since libraryEntry works it out. That is why "Warning" can stand
    // among the lines in the writer's form and still give no entry. Spaces around the object are
    // valid JSON, while an "x" after it is not. JSON also forbids 01, 1., +1 and .5, which the C
    // library's strtod accepts, so a reader by hand must check the number's form before it
    // converts it.
    const std::string lines[] = {
        // The writer's form.
        plain(R"("Action")", R"("Uploading /a/b.txt through renterd.")", "1000.5", R"("Engine")"),
        plain(R"("Error")", R"("quote \" and backslash \\")", "-86400", R"("")"),
        plain(R"("Warning")", R"("")", "0", R"("s")"),
        plain(R"("Action")", R"("m")", "-0", R"("s")"),
        plain(R"("Action")", R"("m")", "1.5e3", R"("s")"),
        plain(R"("Action")", R"("m")", "2E+2", R"("s")"),
        plain(R"("Action")", R"("m")", "820000000.123457", R"("s")"),
        plain(R"("Action")", R"("m")", "12345678901234567890123", R"("s")"),
        // The writer's order, but what only the library reads.
        plain(R"("Action")", R"("line\nbreak \/ \u00e9")", "1", R"("s")"),
        plain(R"("Action")", "\"caf\xc3\xa9\"", "1", R"("s")"),
        plain(R"("Action")", "\"broken \xc3 byte\"", "1", R"("s")"),
        plain(R"("Action")", "\"tab\tinside\"", "1", R"("s")"),
        plain(R"("Action")", R"("m")", "1", R"("s")") + " ",
        " " + plain(R"("Action")", R"("m")", "1", R"("s")"),
        // Not lines at all, or not entries.
        plain(R"("Action")", R"("m")", "1", R"("s")") + "x",
        plain(R"("Action")", R"("m")", "01", R"("s")"),
        plain(R"("Action")", R"("m")", "1.", R"("s")"),
        plain(R"("Action")", R"("m")", "-", R"("s")"),
        plain(R"("Action")", R"("m")", "1e", R"("s")"),
        plain(R"("Action")", R"("m")", "+1", R"("s")"),
        plain(R"("Action")", R"("m")", ".5", R"("s")"),
        plain(R"("Action")", R"("m")", "1e300", R"("s")"),
        plain(R"("Action")", R"("m")", R"("1")", R"("s")"),
        plain(R"("Action")", R"("m")", "1", "7"),
        plain(R"("Sometimes")", R"("m")", "1", R"("s")"),
        plain(R"("Action")", R"("m\q")", "1", R"("s")"),
        plain(R"("Action")", R"("unterminated)", "1", R"("s")"),
        R"({"id":"not-a-uuid","kind":"Action","message":"m","recordedAt":1,"source":"s"})",
        R"({"source":"a\/b","recordedAt":1000,"message":"m","kind":"Action","id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"})",
        "{" + id + R"(,"kind":"Action","message":"m","recordedAt":1})",
        "{" + id + R"(,"kind":"Action","message":"m","recordedAt":1,"source":"s","extra":2})",
    };
    int entries = 0;
    for (const auto& line : lines) {
        const auto expected = libraryEntry(line);
        // Compares two optionals, so a line that one reader accepts and the other refuses fails
        // just as two different entries do.
        EXPECT_EQ(decodeActivityLogLine(line), expected) << line;
        entries += expected ? 1 : 0;
    }
    // The table holds both: lines that are entries and lines that are not.
    EXPECT_GT(entries, 0);
    EXPECT_LT(entries, static_cast<int>(std::size(lines)));
}

// The line is written by hand for the usual texts and by the JSON library for the rest: for every kind
// of text and time both give the same bytes, and a text that is not UTF-8 gives no line either way.
TEST(ActivityLogLine, WritesTheBytesTheJsonLibraryWrites)
{
    // The reference writer: builds the object and lets the library format it. dump() sorts the
    // keys, so their order below has no effect on the bytes.
    const auto libraryLine = [](const TessellariumActivityLogEntry& entry) -> std::optional<std::string> {
        // The arithmetic shows in the digits. Near 978'307'200 neighbouring doubles are 2^-23
        // seconds apart, about 0.12 microseconds, so one microsecond after the reference does not
        // come out as exactly 0.000001. The writer must subtract in the same way to print the same
        // digits.
        const double seconds =
            std::chrono::duration<double>(entry.recordedAt.time_since_epoch()).count() - 978'307'200.0;
        const nlohmann::json object = {
            {"id", entry.id.uuidString()},  {"recordedAt", seconds},    {"source", entry.source},
            {"kind", rawValue(entry.kind)}, {"message", entry.message},
        };
        // With its default settings dump() throws on text that is not valid UTF-8; the catch turns
        // that into "no line".
        try {
            return object.dump();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    };
    // Covers what JSON must escape (quotes, backslashes and control characters below 0x20) and
    // what it need not, such as the slash and 0x7f. The fifth text gives its length, 17, because
    // it holds a zero byte at which a plain C string would end. Two texts are not valid UTF-8 and
    // must give no line.
    const std::string texts[] = {
        "",
        "Uploaded 3 files",
        R"(quote " and backslash \ and slash /)",
        "tab\tline\nreturn\rform\fback\b",
        std::string("nul \0 and \x01 and \x1f", 17),
        "delete \x7f stays",
        "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x92\xbe",
        "broken \xc3 byte",
        "lone \x80 continuation",
        std::string(5000, 'x'),
    };
    const auto reference = std::chrono::system_clock::from_time_t(978'307'200);
    // Picked for how their numbers print: zero, a half, a negative value, one far below 1, a large
    // one with a fraction, and the Unix epoch, which lies 978'307'200 seconds before the
    // reference.
    const std::chrono::system_clock::time_point times[] = {
        reference,
        reference + 1000ms + 500ms,
        reference - 86'400s,
        reference + std::chrono::microseconds(1),
        reference + 820'000'000s + std::chrono::microseconds(123'457),
        std::chrono::system_clock::from_time_t(0),
    };
    const auto id = *UUID::fromString("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
    int lines = 0;
    // Puts each text in the message and, in the second round, in the source as well, so both
    // fields go through the escaping. 10 texts, 2 sources and 6 times make 120 entries; the two
    // broken texts account for 24 that give no line.
    for (const auto& message : texts)
        for (const auto& source : {std::string("Engine"), message})
            for (const auto time : times) {
                const TessellariumActivityLogEntry entry{id, time, source,
                                                         TessellariumActivityLogEntryKind::action, message};
                const auto expected = libraryLine(entry);
                EXPECT_EQ(encodeActivityLogLine(entry), expected) << message << " / " << source;
                lines += expected ? 1 : 0;
            }
    // The table holds both kinds of text: lines that are written and texts that give none.
    EXPECT_GT(lines, 0);
    // Checks the refusal directly, without the library's answer as a go-between, and with the
    // other kind of entry.
    EXPECT_FALSE(encodeActivityLogLine(
        {id, reference, "Engine", TessellariumActivityLogEntryKind::error, "broken \xc3 byte"}));
}

// Gives each test a log file object whose folder does not exist yet, on a clock that moves only
// when told to. Helpers read the log back through the object's queue, or write it directly on disk
// to set up what an append or prune should find.
class ActivityLogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = temporary.path();
        // Two levels below the temporary folder and not created here, so the code under test has
        // to make the missing parents itself.
        folder = root / "Application Support" / "Diagnostics";
        file = std::make_unique<TessellariumActivityLogFile>(
            TessellariumActivityLogFile::Options{folder, std::string(kHome)});
    }
    // Ends the file object, and the work it still has, while the clock and the temporary folder
    // are in place.
    void TearDown() override { file.reset(); }

    fs::path location() const { return folder / TessellariumActivityLogFile::kFileName; }

    TessellariumActivityLogEntry entryAt(std::chrono::system_clock::time_point time, std::string message)
    {
        // Each entry gets a random ID, so two entries with the same message still differ.
        return {UUID::random(), time, "test", TessellariumActivityLogEntryKind::action, std::move(message)};
    }

    // Waits until the queue has done everything handed over so far.
    std::vector<std::string> fileLines()
    {
        file->activityLogFileQueue().sync([] {});
        std::vector<std::string> lines;
        // A log that does not exist gives no lines, as the stream fails to open and the loop ends
        // at once. Empty lines are counted, and so is a last line without a line break.
        std::ifstream stream(location());
        for (std::string line; std::getline(stream, line);)
            lines.push_back(line);
        return lines;
    }

    // Lines that cannot be decoded are passed over without a word, so a test that wants broken
    // lines gone from the disk must look at fileLines() too.
    std::vector<std::string> messagesInFile()
    {
        std::vector<std::string> messages;
        for (const auto& line : fileLines())
            if (auto entry = decodeActivityLogLine(line))
                messages.push_back(entry->message);
        return messages;
    }

    // Writes straight to disk, past the queue, the redaction and the checks an append makes, so it
    // can set up stale or oversized entries. It empties an existing file in place and does not
    // replace it. Each entry must be encodable, as the result is used unchecked; extra follows as
    // it is, for broken lines.
    void writeFile(const std::vector<TessellariumActivityLogEntry>& entries, std::string extra = {})
    {
        fs::create_directories(folder);
        std::ofstream stream(location(), std::ios::trunc | std::ios::binary);
        for (const auto& entry : entries)
            stream << *encodeActivityLogLine(entry) << '\n';
        stream << extra;
    }

    // Members are created in this order and destroyed in reverse, so the clock is in place before
    // the file object exists and outlives it.
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory temporary;
    fs::path root;
    fs::path folder;
    std::unique_ptr<TessellariumActivityLogFile> file;
};

TEST_F(ActivityLogFileTest, FirstAppendCreatesAnOwnerOnlyFileOfOneRedactedLine)
{
    // A prune with no log on disk gives an empty list and must not leave an empty log behind.
    EXPECT_TRUE(file->pruneActivityLogFile().empty());
    EXPECT_TRUE(fs::is_directory(folder)) << "the first prune makes the folder";
    EXPECT_FALSE(fs::exists(location()));

    auto entry = entryAt(now(), "Copied /home/alice/Pictures/cat.png for mallory@example.org");
    // The source is redacted like the message, while the ID must reach the file unchanged.
    entry.source = "/home/alice";
    file->persistActivityLogEntry(entry);
    auto lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    auto stored = decodeActivityLogLine(lines[0]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->message, "Copied <home><local-path> for <email-redacted>");
    EXPECT_EQ(stored->source, "<home>");
    EXPECT_EQ(stored->id, entry.id);

    struct stat info {};
    ASSERT_EQ(::stat(location().c_str(), &info), 0);
    // The mask also takes in the set-ID and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    file->persistActivityLogEntry(entryAt(now(), "second"));
    EXPECT_EQ(fileLines().size(), 2u);
    // Looks again after an append to an existing file, which must leave the mode as tight as the
    // creating one did.
    ASSERT_EQ(::stat(location().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Entries that come close together are appended together: every one lands once, each reporter's in
// its order, whether a read of the queue or the file's end comes first.
TEST_F(ActivityLogFileTest, EntriesReportedTogetherLandOnceEachInTheirOrder)
{
    for (const bool endsFirst : {false, true}) {
        SCOPED_TRACE(endsFirst ? "the file's end comes first" : "a read comes first");
        fs::remove(location());
        // Each pass starts with an object that has written nothing and has no file open from the
        // pass before.
        file = std::make_unique<TessellariumActivityLogFile>(
            TessellariumActivityLogFile::Options{folder, std::string(kHome)});
        constexpr int kReporters = 4;
        constexpr int kEach = 300;
        std::vector<std::thread> reporters;
        // The reporter's number is captured by value, because the loop changes r while the threads
        // start.
        for (int r = 0; r < kReporters; ++r)
            reporters.emplace_back([&, r] {
                for (int n = 0; n < kEach; ++n)
                    file->persistActivityLogEntry(
                        entryAt(now(), std::to_string(r) + ":" + std::to_string(n)));
            });
        // Every reporter must be done before the object is replaced below, since they call it
        // through the fixture's pointer.
        for (auto& reporter : reporters)
            reporter.join();
        // The new object is built before the assignment destroys the old one. The read that
        // follows syncs with the new queue alone, so entries still waiting must have been written
        // by the time the old object's destructor returned.
        if (endsFirst)
            file = std::make_unique<TessellariumActivityLogFile>(
                TessellariumActivityLogFile::Options{folder, std::string(kHome)});
        // The number expected next from each reporter. "0:0", "1:0", "0:1" passes, because
        // reporters may interleave; a lost, doubled or swapped entry of one reporter does not
        // match its counter.
        std::vector<int> next(kReporters, 0);
        int count = 0;
        for (const auto& message : messagesInFile()) {
            const auto colon = message.find(':');
            ASSERT_NE(colon, std::string::npos) << message;
            const int reporter = std::stoi(message.substr(0, colon));
            EXPECT_EQ(std::stoi(message.substr(colon + 1)), next[reporter]++) << message;
            ++count;
        }
        // Catches entries lost at a reporter's end, which the counters cannot notice. The 4 * 300
        // = 1200 lines stay below the 2000 that a prune keeps, so none may be missing for that
        // reason.
        EXPECT_EQ(count, kReporters * kEach);
    }
}

// Appends go to a file kept open between them; whatever happens to the file at its place in between,
// the next line lands in the file that is there then, never in one no longer reachable.
TEST_F(ActivityLogFileTest, AppendsFollowTheFileAtItsPlaceWhenItIsRemovedOrReplaced)
{
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> expected;
        // Set where the append itself has to create the file, as the mode is checked just for
        // those; a file put there by the test keeps the mode the test gave it.
        bool madeAnew = false;
    };
    const Case cases[] = {
        {"removed", [&] { fs::remove(location()); }, {"after"}, true},
        {"replaced by another file",
         [&] {
             writeFile({entryAt(now(), "replacement")});
             // writeFile truncates in place; a rename over the old file is the other way to replace it.
             fs::copy_file(location(), location().string() + ".new");
             // The rename puts a different file at the path while an open descriptor still refers
             // to the old one. Without noticing this, the next append would go to a file that has
             // no name any more.
             fs::rename(location().string() + ".new", location());
         },
         {"replacement", "after"}},
        {"left alone", [] {}, {"before", "after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(location());
        file = std::make_unique<TessellariumActivityLogFile>(
            TessellariumActivityLogFile::Options{folder, std::string(kHome)});
        file->persistActivityLogEntry(entryAt(now(), "before"));
        // Also a step the case needs: reading waits for the queue, so the first line has been
        // written before the file is changed under the object.
        ASSERT_EQ(messagesInFile(), std::vector<std::string>{"before"});
        c.change();
        file->persistActivityLogEntry(entryAt(now(), "after"));
        EXPECT_EQ(messagesInFile(), c.expected);
        if (c.madeAnew) {
            struct stat info {};
            ASSERT_EQ(::stat(location().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
    }
}

TEST_F(ActivityLogFileTest, PruneKeepsFortyEightHoursAndTheFutureAndDropsBrokenLines)
{
    // The manual clock stands still between here and the prune, so the entry of exactly 48 hours
    // is still exactly that old when it is judged.
    auto t = now();
    // The limit itself is kept and one second beyond it is dropped. An entry ahead of the clock is
    // kept as well.
    writeFile({entryAt(t - 48h - 1s, "too old"), entryAt(t - 48h, "exactly 48 hours"),
               entryAt(t + 1h, "from the future")},
              "{broken json\n\n");
    // Adds a good line behind the broken and the empty one, to show that reading goes on past
    // them. The mode is then loosened to 0644, which the prune must bring back to 0600.
    std::ofstream(location(), std::ios::app)
        << *encodeActivityLogLine(entryAt(t - 1min, "after the broken line")) << '\n';
    ::chmod(location().c_str(), 0644);

    auto kept = file->pruneActivityLogFile();
    std::vector<std::string> keptMessages;
    for (const auto& entry : kept)
        keptMessages.push_back(entry.message);
    // The order is that of the file, not of the times: the entry from the future comes before one
    // that is a minute old.
    const std::vector<std::string> expected{"exactly 48 hours", "from the future", "after the broken line"};
    EXPECT_EQ(keptMessages, expected);
    EXPECT_EQ(messagesInFile(), expected);
    EXPECT_EQ(fileLines().size(), 3u) << "the broken line is gone from the file";
    struct stat info {};
    ASSERT_EQ(::stat(location().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ActivityLogFileTest, PruneKeepsTheNewestTwoThousandLinesInOrder)
{
    std::vector<TessellariumActivityLogEntry> entries;
    // The times run from one hour ago to about 18 minutes ago, well within 48 hours, so the number
    // of lines is the only reason to drop any.
    for (int i = 0; i < 2500; ++i)
        entries.push_back(entryAt(now() - 1h + std::chrono::seconds(i), std::to_string(i)));
    writeFile(entries);
    auto kept = file->pruneActivityLogFile();
    ASSERT_EQ(kept.size(), 2000u);
    // 2500 - 2000 = 500 lines go from the front, so the first one kept is number 500.
    EXPECT_EQ(kept.front().message, "500");
    EXPECT_EQ(kept.back().message, "2499");
    auto inFile = messagesInFile();
    ASSERT_EQ(inFile.size(), 2000u);
    EXPECT_EQ(inFile.front(), "500");
    EXPECT_EQ(inFile.back(), "2499");
}

// The two thousand kept are the newest lines that stay, counted past broken, empty and too old lines
// among them, whether or not the file ends with a line break.
TEST_F(ActivityLogFileTest, PruneCountsTheNewestTwoThousandPastTheLinesItDrops)
{
    for (const bool endsWithBreak : {true, false}) {
        SCOPED_TRACE(endsWithBreak);
        std::string text;
        std::vector<std::string> expected;
        for (int i = 0; i < 3000; ++i) {
            // Every seventh entry is too old: 49 hours less at most 2999 seconds is still more
            // than 48 hours. That makes 429 of the 3000 and leaves 2571.
            const bool old = i % 7 == 3;
            text += *encodeActivityLogLine(entryAt(now() - (old ? 49h : 1h) + std::chrono::seconds(i), std::to_string(i)));
            // After every fifth entry the file gets a broken and an empty line, which must not use
            // up places among the 2000.
            text += i % 5 == 1 ? "\n{broken\n\n" : "\n";
            if (!old)
                expected.push_back(std::to_string(i));
        }
        // Takes the line break off entry 2999, so the file ends in the middle of a line. That
        // entry is a too old one (2999 % 7 = 3), so the newest kept is 2998 in both passes.
        if (!endsWithBreak)
            text.pop_back();
        // Drops the oldest 571 of the 2571 valid entries, so the last 2000 remain.
        expected.erase(expected.begin(), expected.end() - 2000);
        fs::create_directories(folder);
        std::ofstream(location(), std::ios::trunc | std::ios::binary) << text;

        std::vector<std::string> kept;
        for (const auto& entry : file->pruneActivityLogFile())
            kept.push_back(entry.message);
        EXPECT_EQ(kept, expected);
        EXPECT_EQ(messagesInFile(), expected);
    }
}

TEST_F(ActivityLogFileTest, AppendPrunesAfterThirtyMinutesFromTheLastPrune)
{
    // Sets the moment from which the thirty minutes count.
    file->pruneActivityLogFile(); // as when the store is created
    auto stale = entryAt(now() - 72h, "stale");
    // Written behind the object's back after that prune, so the stale line stays until the next
    // prune finds it.
    writeFile({stale});

    clock->advance(29min);
    file->persistActivityLogEntry(entryAt(now(), "at 29 minutes"));
    EXPECT_EQ(messagesInFile(), (std::vector<std::string>{"stale", "at 29 minutes"}));

    // 29 + 2 = 31 minutes since the first prune. The append at 29 minutes did not prune and so
    // must not have started the interval again.
    clock->advance(2min);
    file->persistActivityLogEntry(entryAt(now(), "at 31 minutes"));
    EXPECT_EQ(messagesInFile(), (std::vector<std::string>{"at 29 minutes", "at 31 minutes"}));
}

TEST_F(ActivityLogFileTest, AppendPrunesAtOnceOnlyWhenTheFileGrowsPastTwoMebibytes)
{
    // The first pass ends exactly at the threshold and the second one byte past it.
    for (std::uintmax_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        // Starts the thirty-minute interval afresh in each pass, so that no prune falls due by
        // time.
        file->pruneActivityLogFile();
        auto appended = entryAt(now(), "new");
        // The added one is the line break. Redaction leaves "new" and "test" as they are, so the
        // line that lands has the size measured here.
        auto appendedSize = encodeActivityLogLine(appended)->size() + 1;
        // One stale line padded so that the file ends exactly at the threshold (plus `extra`).
        auto stale = entryAt(now() - 72h, "");
        // Measured with an empty message; each "p" added below needs no escape and so adds one
        // byte. Stale line, padding and new line then come to the threshold plus extra. The
        // padding is far longer than redaction would allow, which works because writeFile skips
        // it.
        auto staleSize = encodeActivityLogLine(stale)->size() + 1;
        stale.message = std::string(
            TessellariumActivityLogFile::kPruneSizeThreshold + extra - appendedSize - staleSize, 'p');
        writeFile({stale});
        // One minute is well short of thirty, so a prune in this pass can come from the size
        // alone.
        clock->advance(1min);
        file->persistActivityLogEntry(appended);
        // Reading the messages waits for the append, so it has to come before the size is taken.
        auto messages = messagesInFile();
        if (extra == 0) {
            // Confirms the sum above; if the file were smaller, finding no prune would say nothing
            // about the threshold.
            ASSERT_EQ(fs::file_size(location()), TessellariumActivityLogFile::kPruneSizeThreshold);
            EXPECT_EQ(messages.size(), 2u) << "no prune at exactly 2 MiB";
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{"new"}) << "pruned at once past 2 MiB";
        }
    }
}

TEST_F(ActivityLogFileTest, UnreadableFileGivesNoEntriesAndIsLeftAlone)
{
    // Makes a folder under the log's own file name. The prune must neither fail outwards nor clear
    // it away to make room for a log.
    fs::create_directories(location()); // a folder where the file should be cannot be read as one
    EXPECT_TRUE(file->pruneActivityLogFile().empty());
    EXPECT_TRUE(fs::is_directory(location()));

    // No folder can be made: appends and prunes do nothing and report nothing.
    auto blocked = TessellariumActivityLogFile({root / "plain-file" / "Diagnostics", std::string(kHome)});
    // With a plain file where a parent folder is needed, creating the folder has to fail. It is
    // put there after the object was built, so the failure is met during the append and the prune.
    std::ofstream(root / "plain-file") << "x";
    // The entry is given up without an exception reaching the caller.
    blocked.persistActivityLogEntry(entryAt(now(), "lost"));
    EXPECT_TRUE(blocked.pruneActivityLogFile().empty());
}

TEST_F(ActivityLogFileTest, NeverWritesThroughALink)
{
    auto target = root / "elsewhere.txt";
    std::ofstream(target) << "untouched\n";
    fs::create_directories(folder);
    // The link stands where the log belongs and points to a file that exists, so an append that
    // followed it would show up in the target.
    fs::create_symlink(target, location());
    file->persistActivityLogEntry(entryAt(now(), "line"));
    // Waits until the append has been tried; without this the target could be read too early and
    // the test would pass without having checked anything.
    file->activityLogFileQueue().sync([] {});
    std::ifstream stream(target);
    std::stringstream content;
    content << stream.rdbuf();
    EXPECT_EQ(content.str(), "untouched\n");
}

} // namespace
} // namespace tess
