/*
 * Sends tables of HTTP requests to a running daemon and compares status, body and headers with
 * what each row expects. runTable sends each row through send three times: without credentials,
 * with wrong ones, and then with the right ones. The rows share one daemon and its state, so their
 * order is part of the test: a bucket made by one row serves the rows after it. The first table
 * needs nothing beforehand, while the later ones are built from IDs the daemon has handed out by
 * then. A second test starts a daemon with the autopilot off and checks what remains of its
 * routes.
 */
#include "DaemonTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tess::localdaemon::test;

namespace {

// One request and its expected answer. The last two members have defaults, so a row that sends no
// range ends after contains.
struct RouteCase {
    std::string method;
    std::string path;
    std::string body; // sent as is ("" = none)
    int status;
    // An empty string is found in every body, so such a row checks the status and headers alone.
    std::string contains;          // in the response body
    std::string range = {};        // a Range header to send ("" = none)
    // Compared on every answer: when empty, the response must carry no Content-Range, since a
    // missing header reads as an empty string.
    std::string contentRange = {}; // the Content-Range expected back ("" = none)
};

// Turns a row into a client call. The result converts to false when no answer arrived, so callers
// check it before they use the response.
httplib::Result send(httplib::Client& client, const RouteCase& c)
{
    // Object and part uploads are raw bytes, the other bodies JSON. The type matters only for
    // POST, PUT and PATCH, as the GET and DELETE calls here send no body.
    const std::string type =
        c.path.find("/api/worker/object/") == 0 || c.path.find("/api/worker/multipart/") == 0
            ? "application/octet-stream"
            : "application/json";
    // Comes before the method is looked at: a row with a range goes out as a GET without a body,
    // whatever its method says.
    if (!c.range.empty())
        return client.Get(c.path, httplib::Headers{{"Range", c.range}});
    if (c.method == "GET")
        return client.Get(c.path);
    if (c.method == "POST")
        return client.Post(c.path, c.body, type);
    if (c.method == "PUT")
        return client.Put(c.path, c.body, type);
    if (c.method == "DELETE")
        return client.Delete(c.path);
    // The last resort for the methods not matched above, so a misspelled method in a row would go
    // out as PATCH.
    return client.Patch(c.path, c.body, type);
}

// Runs the rows in order against one daemon. An ASSERT that fails returns from this function only,
// skipping the remaining rows while the calling test continues.
void runTable(DaemonProcess& daemon, const std::vector<RouteCase>& cases)
{
    // The default client carries the daemon's credentials; client(false) comes without them. The
    // three clients are made once and serve the whole table.
    auto client = daemon.client();
    auto anonymous = daemon.client(false);
    auto wrong = daemon.client(false);
    wrong->set_tcp_nodelay(true);
    // A well-formed login with the wrong name and password must be refused just like no login at
    // all.
    wrong->set_basic_auth("someone", "not-the-password");
    for (const RouteCase& c : cases) {
        // Adds the row to each failure message inside this iteration; without it a failure would
        // point only at the shared check below.
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        // Every API route refuses a request without the password before it looks at anything else.
        for (httplib::Client* refused : {anonymous.get(), wrong.get()}) {
            // The refused requests go first, which also shows that they change nothing: had one of
            // them created the bucket, the authorized row expecting 200 would get 409. Rows for
            // unknown paths and wrong methods must get 401 here too, not their 404 or 405.
            auto res = send(*refused, c);
            // Without an answer there is no response to dereference in the next checks.
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 401);
            EXPECT_EQ(res->body, "Unauthorized\n");
        }
        auto res = send(*client, c);
        ASSERT_TRUE(res);
        // The body is printed on a mismatch because the daemon's error text tells which check
        // refused the request.
        EXPECT_EQ(res->status, c.status) << res->body;
        EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
        // A range applies to the object's bytes only, never to an error's text.
        EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange);
        // A row that expects 206 must give its contentRange, because the numbers are cut from the
        // expected text and not from the response.
        if (res->status == 206) {
            const auto dash = c.contentRange.find('-');
            const auto slash = c.contentRange.find('/');
            // The number starts at position 6, after "bytes ". For "bytes 0-10239/10240" the dash
            // is at 7 and the slash at 13, so first is "0", last is the 5 characters "10239", and
            // the body must have 10239 - 0 + 1 = 10240 bytes.
            const std::uint64_t first = std::stoull(c.contentRange.substr(6, dash - 6));
            const std::uint64_t last = std::stoull(c.contentRange.substr(dash + 1, slash - dash - 1));
            // Both ends of a range are included, hence the 1: 10239-10239 is a single byte.
            EXPECT_EQ(res->body.size(), last - first + 1);
        }
        if (res->status >= 400) {
            // Errors are plain text on all the routes, including those whose good answers are
            // JSON.
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        } else if (!res->body.empty() && c.path.rfind("/api/worker/object/", 0) != 0) {
            // Checked only for good answers with a body. Object reads are left out because their
            // content type belongs to the object, not to the route.
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        }
    }
}

// An ID in the right form, 64 hex characters, that names nothing in this daemon. It gets past
// parsing and reaches the lookup, so contract and account rows expect 404 for it, where "zz" gets
// 400.
const std::string kZeros(64, '0');

// Works through one daemon from an empty state to imported objects and archived contracts, in
// three tables with checks between them. Each table relies on what the earlier ones left behind,
// so moving rows or tables can change the answers.
TEST(Routes, EveryRouteAnswersItsGoodRequestItsErrorsAndRefusesStrangers)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    // Kept as text rather than as a Json value, so that a variant can change one field and leave
    // the rest byte for byte the same. Prices are strings of digits, while leeway, validity and
    // expiry are plain numbers.
    const std::string validGouging =
        R"({"maxRPCPrice":"1000000000000000000000","maxContractPrice":"15000000000000000000000000",)"
        R"("maxDownloadPrice":"3000000000000000000000000000","maxUploadPrice":"3000000000000000000000000000",)"
        R"("maxStoragePrice":"1000000000000","hostBlockHeightLeeway":6,"minPriceTableValidity":300000,)"
        R"("minAccountExpiry":86400000,"minMaxEphemeralAccountBalance":"1000000000000000000000000"})";
    std::string lowLeeway = validGouging;
    // 25 is the length of the field with its one-digit value. The result still decodes, so its 400
    // has to come from the check of the value, with the message about updating the settings.
    lowLeeway.replace(lowLeeway.find("\"hostBlockHeightLeeway\":6"), 25, "\"hostBlockHeightLeeway\":2");
    std::string numericPrice = validGouging;
    // The searched text includes both quotes, 13 digits plus 2, so it matches maxStoragePrice
    // alone and not the start of a longer price. Without the quotes the price is a JSON number,
    // which fails already at decoding.
    numericPrice.replace(numericPrice.find("\"1000000000000\""), 15, "1000000000000");

    // Many rows lean on earlier ones. The trigger answers false until a row enables the autopilot,
    // and the bucket answers 404 until it is created, then 409 to a second creation. Rows with bad
    // settings are followed by a good one, so the daemon goes on with usable values: the accepted
    // upload settings keep the soft limit at 4294967296, and the last bandwidth row sets both
    // rates back to 0. The limit 9223372036854775807 is the largest signed 64-bit integer; a
    // listing must take it without overflowing and still report that nothing more follows.
    runTable(
        daemon,
        {
            {"GET", "/api/bus/state", "", 200, "\"commit\""},
            {"GET", "/api/bus/consensus/state", "", 200, "\"synced\": true"},
            {"GET", "/api/bus/wallet", "", 200, "\"scanHeight\""},
            {"GET", "/api/bus/syncer/peers", "", 200, "[]"},
            {"POST", "/api/bus/syncer/connect", "\"1.2.3.4:9981\"", 200, ""},
            {"POST", "/api/bus/syncer/connect", "{\"address\":1}", 400, "couldn't decode request type"},
            {"POST", "/api/bus/syncer/connect", "\"not an address\"", 500, "couldn't connect to peer"},
            {"GET", "/api/bus/syncer/peers", "", 200, "1.2.3.4:9981"},
            {"GET", "/api/bus/autopilot", "", 200, "\"renewWindow\": 2016"},
            {"PUT", "/api/bus/autopilot", "{}", 400, "request body is empty"},
            {"PUT", "/api/bus/autopilot", "{\"contracts\":{\"period\":0,\"renewWindow\":1}}", 400, "period"},
            {"PUT", "/api/bus/autopilot", "{\"hosts\":{\"minProtocolVersion\":\"one\"}}", 400,
             "protocol version"},
            {"PUT", "/api/bus/autopilot", "[1]", 400, "couldn't decode request type"},
            {"PUT", "/api/bus/autopilot", "{\"contract\":{\"amount\":7,\"prune\":false}}", 200, ""},
            {"GET", "/api/bus/autopilot", "", 200, "\"amount\": 7"},
            {"GET", "/api/autopilot/state", "", 200, "\"enabled\": false"},
            {"POST", "/api/autopilot/trigger", "{\"forceScan\":true}", 200, "\"triggered\": false"},
            {"PUT", "/api/bus/autopilot", "{\"enabled\":true}", 200, ""},
            {"GET", "/api/autopilot/state", "", 200, "\"enabled\": true"},
            {"POST", "/api/autopilot/trigger", "{\"forceScan\":true}", 200, "\"triggered\": true"},
            {"POST", "/api/autopilot/trigger", "{\"forceScan\":\"yes\"}", 400, "forceScan"},
            {"POST", "/api/autopilot/config/evaluate", "{\"gougingSettings\":" + validGouging + "}", 200,
             "\"usable\": 50"},
            {"POST", "/api/autopilot/config/evaluate", "{\"gougingSettings\":{\"maxStoragePrice\":\"1\"}}",
             200, "\"usable\": 0"},
            {"POST", "/api/autopilot/config/evaluate", "[]", 400, "couldn't decode request type"},
            {"GET", "/api/bus/settings/gouging", "", 200, "\"maxStoragePrice\""},
            {"PUT", "/api/bus/settings/gouging", lowLeeway, 400, "couldn't update gouging settings, error:"},
            {"PUT", "/api/bus/settings/gouging", numericPrice, 400, "couldn't decode request type"},
            {"PUT", "/api/bus/settings/gouging", validGouging, 200, ""},
            {"GET", "/api/bus/settings/upload", "", 200, "\"slabBufferMaxSizeSoft\": 4294967296"},
            {"PUT", "/api/bus/settings/upload",
             "{\"packing\":{\"enabled\":true,\"slabBufferMaxSizeSoft\":1},\"redundancy\":{\"minShards\":0,"
             "\"totalShards\":3}}",
             400, "couldn't update upload settings"},
            {"PUT", "/api/bus/settings/upload",
             "{\"packing\":{\"enabled\":true,\"slabBufferMaxSizeSoft\":1},\"redundancy\":{\"minShards\":10,"
             "\"totalShards\":256}}",
             400, "couldn't update upload settings"},
            {"PUT", "/api/bus/settings/upload",
             "{\"packing\":{\"enabled\":true,\"slabBufferMaxSizeSoft\":0},\"redundancy\":{\"minShards\":10,"
             "\"totalShards\":30}}",
             400, "couldn't update upload settings"},
            {"PUT", "/api/bus/settings/upload",
             "{\"packing\":{\"enabled\":true,\"slabBufferMaxSizeSoft\":4294967296},\"redundancy\":{"
             "\"minShards\":10,"
             "\"totalShards\":30}}",
             200, ""},
            {"GET", "/api/bus/params/upload", "", 200, "\"RedundancySettings\""},
            {"GET", "/api/bus/contracts?filtermode=active", "", 200, "\"v2\": true"},
            {"GET", "/api/bus/contracts?filtermode=bogus", "", 400, "invalid filter mode"},
            {"GET", "/api/bus/contracts/prunable", "", 200, "\"contracts\": []"},
            {"GET", "/api/bus/contract/zz/revision", "", 400, "couldn't parse param"},
            {"GET", "/api/bus/contract/" + kZeros + "/revision", "", 404, "couldn't find contract"},
            {"POST", "/api/bus/contract/" + kZeros + "/prune", "{\"timeout\":45000}", 404,
             "couldn't find contract"},
            {"GET", "/api/bus/host/nokey", "", 400, "couldn't parse param"},
            {"GET", "/api/bus/host/ed25519:" + kZeros, "", 404, "host doesn't exist in hostdb"},
            {"GET", "/api/bus/bucket/tessellarium", "", 404, "bucket not found"},
            {"POST", "/api/bus/buckets", "{\"name\":\"tessellarium\"}", 200, ""},
            {"POST", "/api/bus/buckets", "{\"name\":\"tessellarium\"}", 409, "bucket already exists"},
            {"POST", "/api/bus/buckets", "{\"name\":\"Bad_Name\"}", 400, "invalid bucket name"},
            {"GET", "/api/bus/bucket/tessellarium", "", 200, "\"publicReadAccess\": false"},
            {"GET", "/api/bus/buckets", "", 200, "\"tessellarium\""},
            {"GET", "/api/bus/object/missing?bucket=tessellarium", "", 404, "object not found"},
            {"GET", "/api/bus/object/x", "", 400, "'bucket' parameter is required"},
            {"GET", "/api/bus/object/x?bucket=tessellarium&onlymetadata=maybe", "", 400,
             "invalid form value \"onlymetadata\""},
            {"PUT", "/api/bus/object/x", "{\"object\":{}}", 400, "bucket"},
            {"GET", "/api/bus/objects/?bucket=tessellarium&limit=abc", "", 400,
             "invalid form value \"limit\""},
            {"GET", "/api/bus/objects/?bucket=tessellarium", "", 200, "\"hasMore\": false"},
            {"GET", "/api/bus/objects/?bucket=tessellarium&limit=9223372036854775807", "", 200,
             "\"hasMore\": false"},
            {"POST", "/api/bus/objects/rename",
             "{\"bucket\":\"tessellarium\",\"from\":\"/a\",\"to\":\"/b\",\"mode\":\"x\"}", 400,
             "invalid mode"},
            {"GET", "/api/bus/stats/objects?bucket=tessellarium", "", 200, "\"numObjects\": 0"},
            {"GET", "/api/bus/stats/objects?bucket=nope", "", 500, "bucket not found"},
            {"GET", "/api/bus/slabbuffers", "", 200, "[]"},
            {"POST", "/api/bus/multipart/create", "{\"bucket\":\"nope\",\"key\":\"/a\"}", 500,
             "bucket not found"},
            {"POST", "/api/bus/multipart/listparts",
             "{\"bucket\":\"tessellarium\",\"key\":\"/a\",\"uploadID\":\"" + kZeros + "\"}", 200,
             "\"parts\": []"},
            {"POST", "/api/bus/multipart/listparts",
             "{\"bucket\":\"tessellarium\",\"key\":\"/a\",\"uploadID\":\"" + kZeros +
                 "\",\"limit\":9223372036854775807}",
             200, "\"hasMore\": false"},
            {"POST", "/api/bus/multipart/complete",
             "{\"bucket\":\"tessellarium\",\"key\":\"/a\",\"uploadID\":\"" + kZeros + "\",\"parts\":[]}", 500,
             "multipart upload not found"},
            {"POST", "/api/bus/multipart/complete",
             "{\"bucket\":\"tessellarium\",\"key\":\"/a\",\"uploadID\":\"" + kZeros +
                 "\",\"parts\":[{\"partNumber\":2,\"eTag\":\"a\"},{\"partNumber\":1,\"eTag\":\"b\"}]}",
             500, "not sorted"},
            {"POST", "/api/bus/multipart/abort",
             "{\"bucket\":\"tessellarium\",\"key\":\"/a\",\"uploadID\":\"" + kZeros + "\"}", 500,
             "multipart upload not found"},
            {"PUT", "/api/worker/object/x", "abc", 400, "'bucket' parameter is required"},
            {"PUT", "/api/worker/object/x?bucket=nope", "abc", 404, "bucket not found"},
            {"PUT", "/api/worker/object/x?bucket=tessellarium&minshards=0&totalshards=3", "abc", 400,
             "invalid redundancy"},
            {"GET", "/api/worker/object/missing?bucket=tessellarium", "", 404, "object not found"},
            {"DELETE", "/api/worker/object/missing?bucket=tessellarium", "", 404, "object not found"},
            {"PUT", "/api/worker/multipart/x?bucket=tessellarium", "abc", 400, "upload id not specified"},
            {"PUT", "/api/worker/multipart/x?bucket=tessellarium&uploadid=" + kZeros + "&partnumber=1", "abc",
             404, "multipart upload not found"},
            {"GET", "/api/worker/accounts", "", 200, "\"requiresSync\""},
            {"POST", "/api/worker/account/zz/resetdrift", "{}", 400, "couldn't parse param"},
            {"POST", "/api/worker/account/" + kZeros + "/resetdrift", "{}", 404, "account not found"},
            {"GET", "/api/worker/memory", "", 200, "\"available\""},
            {"GET", "/api/worker/stats/uploads", "", 200, "\"avgSlabUploadSpeedMbps\""},
            {"GET", "/api/worker/stats/downloads", "", 200, "\"avgDownloadSpeedMbps\""},
            {"GET", "/api/worker/settings/bandwidth", "", 200, "\"downloadBytesTransferred\""},
            {"PUT", "/api/worker/settings/bandwidth",
             "{\"uploadBytesPerSecond\":1000000,\"downloadBytesPerSecond\":2000000,\"paused\":false}", 200,
             "\"downloadBytesPerSecond\": 2000000"},
            {"PUT", "/api/worker/settings/bandwidth", "{\"uploadBytesPerSecond\":\"fast\"}", 400,
             "couldn't decode request type"},
            {"PUT", "/api/worker/settings/bandwidth",
             "{\"uploadBytesPerSecond\":0,\"downloadBytesPerSecond\":0,\"paused\":false}", 200,
             "\"paused\": false"},
            {"GET", "/api/bus/nope", "", 404, "404 page not found"},
            {"POST", "/api/bus/state", "{}", 405, "Method Not Allowed"},
            {"PATCH", "/api/worker/accounts", "{}", 405, "Method Not Allowed"},
        });

    // Routes that need identifiers the daemon made.
    const Json contracts = daemon.getJson("/api/bus/contracts?filtermode=active");
    // The same 50 that the evaluation row counts as usable hosts. It is an ASSERT because the
    // elements 0, 1 and 2 are used below, and the count after archiving is measured against it.
    ASSERT_EQ(contracts.size(), 50U);
    // The listed ID comes without the "fcid:" prefix. Paths and object records take it in this
    // form, whereas the archive route wants the prefix added.
    const std::string fcid = contracts[0]["id"];
    const std::string hostKey = contracts[0]["hostKey"];
    const std::string account = daemon.getJson("/api/worker/accounts")[0]["id"];
    // Needs the bucket from the first table. The upload stays open through the second table, whose
    // last row aborts it.
    const Json created = Json::parse(
        daemon.post("/api/bus/multipart/create", Json{{"bucket", "tessellarium"}, {"key", "/mp"}})->body);
    // Three rows use it: a part refused for its encryption settings, an abort under another key,
    // and the abort that succeeds.
    const std::string uploadId = created["uploadID"];
    // Has the form of a sector root, but no sector was uploaded for it. The bus stores the record
    // without fetching the data, and the test reads back only the record, not the object's
    // content.
    const std::string root(64, 'a');
    // A complete request to store an object: one slab with a single shard on a real host and
    // contract, of which the object takes 5 bytes from offset 0. The host and contract must be
    // ones the daemon knows, which is why the text is put together here and not written as a
    // constant.
    const std::string record =
        "{\"bucket\":\"tessellarium\",\"contractSet\":\"\",\"eTag\":\"e\",\"mimeType\":\"text/plain\","
        "\"metadata\":{},\"object\":{\"encryptionKey\":\"skey:" +
        std::string(64, '1') + "\",\"slabs\":[{\"slab\":{\"encryptionKey\":\"key:" + std::string(64, '2') +
        "\",\"minShards\":1,\"shards\":[{\"root\":\"" + root + "\",\"contracts\":{\"" + hostKey + "\":[\"" +
        fcid + "\"]}}]},\"offset\":0,\"length\":5}]}}";
    // The same record with an empty contracts map, so that its only shard names no host. It
    // decodes well and fails when stored, hence 500 and not 400.
    Json hostlessRecord = Json::parse(record);
    hostlessRecord["object"]["slabs"][0]["slab"]["shards"][0]["contracts"] = Json::object();
    const std::string hostless = hostlessRecord.dump();
    Json negativeRecord = Json::parse(record);
    // Here the decoding itself fails, hence 400. The row after it asks for the object and expects
    // 404, so a refused record must leave nothing behind.
    negativeRecord["object"]["slabs"][0]["length"] = -5;
    const std::string negativeLength = negativeRecord.dump();
    // The hostless record is tried under the key "imported" before the good one, so the good one
    // must succeed on a key that failed earlier. On the 10240-byte object, "bytes=-20000" asks for
    // more than there is and gets all of it, "bytes=10239-" gets the last byte, and "bytes=10240-"
    // starts just past the end and is refused. The renamed object is read under its new key before
    // it is deleted. The abort with the key "/other" must leave the upload open, or the abort with
    // the right key would not get 200.
    runTable(
        daemon,
        {
            {"GET", "/api/bus/contract/" + fcid + "/revision", "", 200, "\"capacity\": 0"},
            {"POST", "/api/bus/contract/" + fcid + "/prune", "{\"timeout\":45000}", 200, "\"pruned\": 0"},
            {"GET", "/api/bus/host/" + hostKey, "", 200, "\"storagePrice\""},
            {"POST", "/api/worker/account/" + account + "/resetdrift", "{}", 200, ""},
            {"PUT", "/api/worker/multipart/mp?bucket=tessellarium&uploadid=" + uploadId + "&partnumber=1",
             "abc", 400, "invalid multipart encryption settings"},
            {"PUT", "/api/bus/object/imported", hostless, 500,
             "couldn't store object: missing hosts for slab 0"},
            {"PUT", "/api/bus/object/imported", record, 200, ""},
            {"PUT", "/api/bus/object/negative", negativeLength, 400, "cannot unmarshal number -5"},
            {"GET", "/api/bus/object/negative?bucket=tessellarium", "", 404, "object not found"},
            // Ranges on a 10,240-byte object: the end is clamped, an empty suffix is refused, and an
            // error never carries a Content-Range.
            {"PUT", "/api/worker/object/ranged?bucket=tessellarium", std::string(10240, 'r'), 200, ""},
            {"GET", "/api/worker/object/ranged?bucket=tessellarium", "", 206, "rrr", "bytes=0-99999",
             "bytes 0-10239/10240"},
            {"GET", "/api/worker/object/ranged?bucket=tessellarium", "", 206, "r", "bytes=10239-",
             "bytes 10239-10239/10240"},
            {"GET", "/api/worker/object/ranged?bucket=tessellarium", "", 206, "rrr", "bytes=-20000",
             "bytes 0-10239/10240"},
            {"GET", "/api/worker/object/ranged?bucket=tessellarium", "", 400, "range out of bounds",
             "bytes=-0"},
            {"GET", "/api/worker/object/ranged?bucket=tessellarium", "", 400, "range out of bounds",
             "bytes=10240-"},
            // A range with neither number (the HTTP library passes it on; other malformed ranges it
            // refuses itself).
            {"GET", "/api/worker/object/ranged?bucket=tessellarium", "", 400, "invalid range", "bytes=-"},

            {"GET", "/api/worker/object/missing?bucket=tessellarium", "", 404, "object not found",
             "bytes=0-0"},
            // Keys with line breaks are stored, read, described, renamed to and deleted like any other.
            {"PUT", "/api/worker/object/line%0Afeed?bucket=tessellarium", "lf", 200, ""},
            {"GET", "/api/worker/object/line%0Afeed?bucket=tessellarium", "", 200, "lf"},
            {"GET", "/api/bus/object/line%0Afeed?bucket=tessellarium", "", 200, "\"key\": \"/line\\nfeed\""},
            {"POST", "/api/bus/objects/rename",
             "{\"bucket\":\"tessellarium\",\"from\":\"/line\\nfeed\",\"to\":\"/carriage\\rreturn\",\"mode\":"
             "\"single\"}",
             200, ""},
            {"GET", "/api/worker/object/carriage%0Dreturn?bucket=tessellarium", "", 200, "lf"},
            {"GET", "/api/worker/pinned/carriage%0Dreturn?bucket=tessellarium", "", 200, "\"slabs\""},
            {"DELETE", "/api/worker/object/carriage%0Dreturn?bucket=tessellarium", "", 200, ""},
            {"GET", "/api/bus/object/carriage%0Dreturn?bucket=tessellarium", "", 404, "object not found"},
            {"GET", "/api/bus/object/imported?bucket=tessellarium", "", 200, "\"" + fcid + "\""},
            {"POST", "/api/bus/multipart/abort",
             "{\"bucket\":\"tessellarium\",\"key\":\"/other\",\"uploadID\":\"" + uploadId + "\"}", 500,
             "mismatch"},
            {"POST", "/api/bus/multipart/abort",
             "{\"bucket\":\"tessellarium\",\"key\":\"/mp\",\"uploadID\":\"" + uploadId + "\"}", 200, ""},
        });
    // An archived contract leaves the active list for the archived one; a request naming an ID the
    // daemon does not know, or one without its prefix, archives nothing.
    const std::string archived = contracts[1]["id"];
    // Contracts 1 and 2 are used here, leaving 0 alone: the imported object's shard names that
    // one, and the last check expects to find it there.
    const std::string stillActive = contracts[2]["id"];
    // The third request names one known contract and one unknown. It must fail as a whole, so the
    // known one has to stay active although its own entry is valid.
    runTable(daemon,
             {
                 {"POST", "/api/bus/contracts/archive", "[1]", 400, "couldn't decode request type"},
                 {"POST", "/api/bus/contracts/archive", "{\"" + archived + "\":\"removed\"}", 400,
                  "invalid contract id"},
                 {"POST", "/api/bus/contracts/archive",
                  "{\"fcid:" + stillActive + "\":\"removed\",\"fcid:" + kZeros + "\":\"removed\"}", 500,
                  "contract not found"},
                 {"POST", "/api/bus/contracts/archive", "{\"fcid:" + archived + "\":\"removed\"}", 200, ""},
                 {"GET", "/api/bus/contracts?filtermode=archived", "", 200, "\"" + archived + "\""},
             });
    const Json stillListed = daemon.getJson("/api/bus/contracts?filtermode=active");
    // 50 less the one archived. A count of 48 would mean that the refused request had archived its
    // known contract after all.
    EXPECT_EQ(stillListed.size(), 49U);
    // The count alone would not tell which contract left the list.
    EXPECT_TRUE(std::none_of(stillListed.begin(), stillListed.end(),
                             [&](const Json& c) { return c["id"] == archived; }));
    // A request line past the HTTP library's limit is refused, before any authentication, with a body
    // that says so.
    auto tooLong = daemon.get("/api/bus/object/" + std::string(9000, 'k') + "?bucket=tessellarium");
    // Sent outside runTable, which expects 401 for clients without credentials; here the length is
    // refused before the login is looked at.
    ASSERT_TRUE(tooLong);
    EXPECT_EQ(tooLong->status, 414);
    EXPECT_EQ(tooLong->body, "414 Request URI Too Long\n");
    // The imported record keeps its keys and size.
    const Json imported = daemon.getJson("/api/bus/object/imported?bucket=tessellarium");
    // The record sent no size of its own; 5 is the length of its only slab slice.
    EXPECT_EQ(imported["size"], 5);
    EXPECT_EQ(imported["encryptionKey"], "skey:" + std::string(64, '1'));
    // The contract is still listed under its host, so storing the record kept the link between
    // shard, host and contract.
    EXPECT_EQ(imported["slabs"][0]["slab"]["shards"][0]["contracts"][hostKey][0], fcid);
}

// Shows what a daemon without the autopilot answers: its own routes are gone, while the bus route
// for its settings stays.
TEST(Routes, AutopilotRoutesAreNotMountedWhenTheAutopilotIsOff)
{
    TemporaryDirectory dir;
    DaemonProcess::Settings settings = DaemonProcess::Settings::in(dir.path());
    // Set before the daemon is constructed, since the constructor takes the settings.
    settings.autopilotEnabled = false;
    DaemonProcess daemon(settings);
    // Both kinds of client must get the same 404. A 401 for the one without credentials would mean
    // that the path is still handled as an API route.
    for (bool authenticated : {false, true}) {
        auto res = daemon.client(authenticated)->Get("/api/autopilot/state");
        // rfind with position 0 matches only at the start of the body, so this checks that the
        // answer is a page and not the plain error text of the API.
        EXPECT_EQ(res->status, 404);
        // The web interface's page, as a client of the real daemon sees it.
        EXPECT_EQ(res->body.rfind("<!DOCTYPE html>", 0), 0u);
        EXPECT_NE(res->body.find("404 page not found"), std::string::npos);
    }
    // The bus still keeps the autopilot document, but nothing forms contracts.
    EXPECT_EQ(daemon.put("/api/bus/autopilot", Json{{"enabled", true}})->status, 200);
    // In the other test the active list holds 50 contracts after the same setting was stored; here
    // the list must stay an empty array, not null or an error.
    EXPECT_EQ(daemon.getJson("/api/bus/contracts"), Json::array());
}

} // namespace
