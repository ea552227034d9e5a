// Buckets, object records, listings, renames, statistics and the bus side of multipart uploads.
#include "local-daemon/DaemonCore.h"
#include "platform/base/AsciiText.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "platform/base/TextPattern.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

namespace tess::localdaemon {

namespace {

// No listing can hold more rows than this; larger limits mean "all of them".
constexpr std::int64_t kMaxListLimit = std::numeric_limits<std::int64_t>::max() - 1;

constexpr const char* kMetadataColumns =
    "b.name, o.object_id, o.size, o.etag, o.health, o.created_at, o.mime_type";

// A slice's offset or length: the daemon decodes both as 32-bit unsigned numbers, so a negative or
// fractional value is refused rather than wrapped into a huge size.
std::uint64_t sliceField(const Json& entry, const char* name)
{
    if (!entry.contains(name) || entry[name].is_null())
        return 0;
    const Json& v = entry[name];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFULL)
        throw std::invalid_argument(std::string("json: cannot unmarshal number ") + v.dump() +
                                    " into Go struct field SlabSlice.object.slabs." + name +
                                    " of type uint32");
    return v.get<std::uint64_t>();
}

std::string requireString(const Json& body, const char* key, const std::string& type)
{
    if (!body.contains(key) || body[key].is_null())
        return {};
    if (!body[key].is_string())
        throw ApiError(400, "couldn't decode request type (" + type + "): json: cannot unmarshal " +
                                std::string(body[key].type_name()) + " into field " + key +
                                " of type string");
    return body[key].get<std::string>();
}

void requireObject(const Json& body, const std::string& type)
{
    if (!body.is_object())
        throw ApiError(400, "couldn't decode request type (" + type + "): json: cannot unmarshal " +
                                std::string(body.type_name()) + " into Go value of type " + type);
}

std::string guessMimeType(const std::string& key)
{
    static const std::map<std::string, std::string> types = {{".json", "application/json"},
                                                             {".txt", "text/plain; charset=utf-8"},
                                                             {".html", "text/html; charset=utf-8"},
                                                             {".htm", "text/html; charset=utf-8"},
                                                             {".css", "text/css; charset=utf-8"},
                                                             {".js", "text/javascript; charset=utf-8"},
                                                             {".xml", "text/xml; charset=utf-8"},
                                                             {".png", "image/png"},
                                                             {".jpg", "image/jpeg"},
                                                             {".jpeg", "image/jpeg"},
                                                             {".gif", "image/gif"},
                                                             {".svg", "image/svg+xml"},
                                                             {".pdf", "application/pdf"},
                                                             {".zip", "application/zip"},
                                                             {".gz", "application/gzip"},
                                                             {".wasm", "application/wasm"}};
    const auto slash = key.find_last_of('/');
    const auto dot = key.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    const std::string ext = asciiLowercased(key.substr(dot));
    auto it = types.find(ext);
    return it == types.end() ? std::string() : it->second;
}

} // namespace

std::string mimeTypeForKey(const std::string& key)
{
    return guessMimeType(key);
}

std::optional<std::int64_t> DaemonCore::bucketId(const std::string& bucket)
{
    if (auto row = db_.one("SELECT id FROM buckets WHERE name = ?", bucket))
        return (*row)[0].asInt();
    return std::nullopt;
}

Json DaemonCore::bucket(const std::string& name)
{
    auto row = db_.one("SELECT created_at, name, policy FROM buckets WHERE name = ?", name);
    if (!row)
        throw ApiError(404, "bucket not found");
    Json policy = Json{{"publicReadAccess", false}};
    try {
        policy = Json::parse((*row)[2].asText());
    } catch (const Json::exception&) {
    }
    return Json{{"createdAt", formatInternetDate(parseSqlTime((*row)[0].asText()).value_or(TimePoint{}))},
                {"name", (*row)[1].asText()},
                {"policy", policy}};
}

std::string DaemonCore::bucketText(const std::string& name,
                                   const std::function<std::string(const Json&)>& render)
{
    // A bucket that does not exist throws and is never kept.
    return bucketTexts_.get(db_.watchedChanges(bucketTablesGroup_), name,
                            [&] { return render(bucket(name)); });
}

Json DaemonCore::buckets()
{
    Json list = Json::array();
    for (const auto& row : db_.q("SELECT name FROM buckets ORDER BY name"))
        list.push_back(bucket(row[0].asText()));
    return list;
}

void DaemonCore::createBucket(const Json& body)
{
    const std::string type = "api.BucketCreateRequest";
    requireObject(body, type);
    const std::string name = requireString(body, "name", type);
    bool publicRead = false;
    if (body.contains("policy") && body["policy"].is_object() &&
        body["policy"].contains("publicReadAccess")) {
        if (!body["policy"]["publicReadAccess"].is_boolean())
            throw ApiError(400, "couldn't decode request type (" + type + "): invalid policy");
        publicRead = body["policy"]["publicReadAccess"].get<bool>();
    }
    static const TextPattern pattern(R"(^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$)");
    if (!pattern.matches(name) || name.rfind("xn--", 0) == 0 ||
        (name.size() >= 8 && name.substr(name.size() - 8) == "-s3alias"))
        throw ApiError(400, "invalid bucket name: \"" + name + "\"");
    Database::Transaction tx(db_);
    if (bucketId(name))
        throw ApiError(409, "bucket already exists");
    db_.q("INSERT INTO buckets (created_at, policy, name) VALUES (?, ?, ?)", sqlTime(nowSeconds()),
          Json{{"publicReadAccess", publicRead}}.dump(), name);
    tx.commit();
}

namespace {

// The text of a JSON answer as the daemon's other answers have it (keys in order, two spaces a level,
// a newline at the end), written straight from the rows: an object record names every shard of every
// slab, and building a value tree of it first cost more than all its queries.
class AnswerText {
public:
    // Room for a small object's whole answer, which would otherwise grow through five copies.
    AnswerText() { text_.reserve(512); }
    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    // Each member's key, in the order of the tree's keys.
    void key(std::string_view name)
    {
        item();
        quoted(name);
        text_ += ": ";
        pendingValue_ = true;
    }
    void string(std::string_view value)
    {
        item();
        quoted(value);
    }
    void integer(std::int64_t value)
    {
        item();
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        text_.append(digits, end);
    }
    void number(double value)
    {
        item();
        // Nearly every health is whole: its text is the tree's, without building a value for it.
        if (value == 1.0)
            text_ += "1.0";
        else
            text_ += Json(value).dump();
    }
    void boolean(bool value)
    {
        item();
        text_ += value ? "true" : "false";
    }
    void null()
    {
        item();
        text_ += "null";
    }
    std::string finish()
    {
        text_ += '\n';
        return std::move(text_);
    }
    // Where the text ends now; what was written since such a mark, as a value in the same place, is
    // what `value` writes again.
    std::size_t mark() const { return text_.size(); }
    std::string_view since(std::size_t mark) const { return std::string_view(text_).substr(mark); }
    // A value written before (see since) at the same depth, after a key.
    void value(std::string_view text)
    {
        item();
        text_ += text;
    }

    // How many objects and arrays are open where the text ends.
    std::size_t depth() const { return firsts_.size(); }
    // The next element of the array being written, as text that the caller lays out itself at the
    // array's depth (a listing's rows, all of one layout): `write` is handed the text's end to append to
    // and the string writer of the other members.
    template <class F> void element(F&& write)
    {
        item();
        write(text_, [this](std::string_view value) { quoted(value); });
    }

private:
    // A string as the tree's text has it: most are plain ASCII and go as they are.
    void quoted(std::string_view value)
    {
        // Keys, hex keys and roots make up most of a record: a test of each byte without a branch, which
        // the compiler makes into one of many bytes at a time, and one append.
        bool plain = true;
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            plain &= (byte >= 0x20) & (byte <= 0x7e) & (byte != '"') & (byte != '\\');
        }
        if (plain) {
            const std::size_t at = text_.size();
            text_.resize(at + value.size() + 2);
            char* out = text_.data() + at;
            out[0] = '"';
            std::memcpy(out + 1, value.data(), value.size());
            out[value.size() + 1] = '"';
        } else {
            text_ += Json(std::string(value)).dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    }
    // Where a value goes: after its key, or as the next element of the array it is in.
    void item()
    {
        if (pendingValue_) {
            pendingValue_ = false;
            return;
        }
        if (firsts_.empty())
            return;
        text_ += firsts_.back() ? "\n" : ",\n";
        firsts_.back() = false;
        text_.append(2 * firsts_.size(), ' ');
    }
    void open(char bracket)
    {
        item();
        text_ += bracket;
        firsts_.push_back(true);
    }
    void close(char bracket)
    {
        const bool empty = firsts_.back();
        firsts_.pop_back();
        if (!empty) {
            text_ += '\n';
            text_.append(2 * firsts_.size(), ' ');
        }
        text_ += bracket;
    }

    std::string text_;
    std::vector<bool> firsts_;
    bool pendingValue_ = false;
};

} // namespace

namespace {

// An object's answer up to its size, in the order of its keys; `encryptionKey` only in a whole record.
void writeObjectFields(AnswerText& out, const DaemonCore::ObjectMetadataFields& fields,
                       const std::optional<std::string>& encryptionKey)
{
    out.beginObject();
    out.key("bucket");
    out.string(fields.bucket);
    if (!fields.etag.empty()) {
        out.key("eTag");
        out.string(fields.etag);
    }
    if (encryptionKey) {
        out.key("encryptionKey");
        out.string(*encryptionKey);
    }
    out.key("health");
    out.number(fields.health);
    out.key("key");
    out.string(fields.key);
    if (!fields.metadata.empty()) {
        out.key("metadata");
        out.beginObject();
        for (const auto& [name, value] : fields.metadata) {
            out.key(name);
            out.string(value);
        }
        out.endObject();
    }
    if (!fields.mimeType.empty()) {
        out.key("mimeType");
        out.string(fields.mimeType);
    }
    out.key("modTime");
    // Uploads committed within one second share their time: each thread keeps the last one it wrote.
    thread_local std::string lastCreatedAt;
    thread_local std::string lastModTime;
    if (lastModTime.empty() || fields.createdAt != lastCreatedAt) {
        lastModTime = formatInternetDate(parseSqlTime(fields.createdAt).value_or(TimePoint{}));
        lastCreatedAt = fields.createdAt;
    }
    out.string(lastModTime);
    out.key("size");
    out.integer(fields.size);
}

} // namespace

void DaemonCore::rememberCommittedObject(ObjectMetadataFields fields, std::uint64_t at)
{
    AnswerText out;
    writeObjectFields(out, fields, std::nullopt);
    out.endObject();
    CommittedObjectAnswer answer{std::move(fields.bucket), std::move(fields.key), out.finish(), at};
    std::lock_guard guard(committedObjectMutex_);
    committedObject_ = std::move(answer);
}

std::optional<std::string> DaemonCore::keptCommittedObjectAnswer(const std::string& bucket,
                                                                 const std::string& key)
{
    // The count is read before the kept answer: a commit that lands after it is one a snapshot begun
    // now would not hold either.
    const std::uint64_t at = db_.committedChanges(objectTablesGroup_);
    std::lock_guard guard(committedObjectMutex_);
    if (committedObject_ && committedObject_->at == at && committedObject_->key == key &&
        committedObject_->bucket == bucket)
        return committedObject_->text;
    return std::nullopt;
}

std::string DaemonCore::objectAnswer(const std::string& bucket, const std::string& key, bool onlyMetadata)
{
    if (onlyMetadata)
        if (auto kept = keptCommittedObjectAnswer(bucket, key))
            return std::move(*kept);
    // A record with its slabs takes several statements: one snapshot for all of them, read beside the
    // writes and beside the other records a backup reads at once. The object's row and its metadata
    // come in one statement, all a metadata read needs (and so no transaction around it).
    std::optional<Database::Snapshot> snapshot;
    if (onlyMetadata)
        snapshot.emplace(db_, Database::Snapshot::OneStatement{});
    else
        snapshot.emplace(db_);
    Database::Snapshot& read = *snapshot;
    static const std::string objectSql =
        std::string("SELECT ") + kMetadataColumns +
        ", o.id, o.key, m.key, m.value FROM objects o JOIN buckets b ON b.id "
        "= o.db_bucket_id LEFT JOIN object_user_metadata m ON "
        "m.db_object_id = o.id WHERE b.name = ? AND o.object_id = ? "
        "ORDER BY m.id";
    const auto rows = read.q(objectSql, bucket, key);
    if (rows.empty())
        throw ApiError(404, "object not found");
    // columns: bucket name, object_id, size, etag, health, created_at, mime_type, id, key, then one
    // metadata entry's key and value (null without metadata)
    const auto& r = rows.front();
    const std::int64_t objectRow = r[7].asInt();
    ObjectMetadataFields fields{r[0].asText(),      r[1].asText(), r[2].asInt(),  r[3].asText(),
                                r[4].asDouble(1.0), r[5].asText(), r[6].asText(), {}};
    // A later value of the same key replaces an earlier one, as in a map.
    for (const auto& m : rows)
        if (!m[9].isNull())
            fields.metadata[m[9].asText()] = m[10].asText();

    AnswerText out;
    std::optional<std::string> encryptionKey;
    if (!onlyMetadata) {
        const Blob objectKey = r[8].asBlob();
        encryptionKey = objectKey.size() == 33 ? objectKeyText(objectKey) : "key:" + std::string(64, '0');
    }
    writeObjectFields(out, fields, encryptionKey);
    if (onlyMetadata) {
        out.endObject();
        return out.finish();
    }
    const auto slices = read.q("SELECT sl.offset, sl.length, s.id, s.key, s.min_shards, s.health, "
                               "s.db_buffered_slab_id FROM slices sl JOIN slabs s ON s.id = sl.db_slab_id "
                               "WHERE sl.db_object_id = ? ORDER BY sl.object_index",
                               objectRow);
    // Every change to the shards' tables that this count includes is in the snapshot.
    const std::uint64_t shardsAt = read.changesBefore(shardTablesGroup_);
    // The "shards" array of a slab, from its rows; kept as text for the next record that names it.
    auto writeShards = [&](std::int64_t slabRow) {
        const std::size_t shardsStart = out.mark();
        // One statement for the slab's sectors and their contracts, in place of one more statement per
        // sector. Left joins all the way, so that the plan follows the slab's own sectors: a sector
        // whose contract (or the contract's host) is gone still comes, with nulls that count for
        // nothing.
        out.beginArray();
        std::optional<std::int64_t> sectorId;
        // The shard's contracts by host, in the order they came; written with the hosts in order.
        std::vector<std::pair<std::string, std::string>> contracts;
        std::string root;
        auto closeShard = [&] {
            if (!sectorId)
                return;
            std::stable_sort(contracts.begin(), contracts.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            out.beginObject();
            out.key("contracts");
            out.beginObject();
            for (std::size_t i = 0; i < contracts.size(); ++i) {
                if (i == 0 || contracts[i].first != contracts[i - 1].first) {
                    if (i != 0)
                        out.endArray();
                    out.key(contracts[i].first);
                    out.beginArray();
                }
                out.string(contracts[i].second);
            }
            if (!contracts.empty())
                out.endArray();
            out.endObject();
            out.key("root");
            out.string(root);
            out.endObject();
        };
        for (const auto& sector : read.q("SELECT s.id, s.root, c.host_key, c.fcid, h.id FROM sectors s "
                                         "LEFT JOIN contract_sectors cs ON cs.db_sector_id = s.id "
                                         "LEFT JOIN contracts c ON c.id = cs.db_contract_id "
                                         "LEFT JOIN hosts h ON h.public_key = c.host_key "
                                         "WHERE s.db_slab_id = ? ORDER BY s.slab_index, c.id",
                                         slabRow)) {
            if (!sectorId || *sectorId != sector[0].asInt()) {
                closeShard();
                sectorId = sector[0].asInt();
                contracts.clear();
                root = crypto::lowerHex(sector[1].asBlob());
            }
            if (sector[4].isNull())
                continue;
            contracts.emplace_back("ed25519:" + crypto::lowerHex(sector[2].asBlob()),
                                   crypto::lowerHex(sector[3].asBlob()));
        }
        closeShard();
        out.endArray();
        shardTexts_.keep(shardsAt, slabRow, std::string(out.since(shardsStart)));
    };
    if (!slices.empty()) {
        out.key("slabs");
        out.beginArray();
    }
    for (const auto& slice : slices) {
        out.beginObject();
        out.key("length");
        out.integer(slice[1].asInt());
        out.key("offset");
        out.integer(slice[0].asInt());
        out.key("slab");
        out.beginObject();
        out.key("encryptionKey");
        out.string(objectKeyText(slice[3].asBlob()));
        out.key("health");
        out.number(slice[5].asDouble(1.0));
        out.key("minShards");
        out.integer(slice[4].asInt());
        if (slice[6].isNull()) {
            out.key("shards");
            const std::int64_t slabRow = slice[2].asInt();
            // A slab's shards are the same text in every record of an object packed into it (an
            // object's record is read several times in a backup, and most small objects share a few
            // slabs): written once from the rows, then again from the text until one of the tables
            // it was read from changes. A snapshot newer than the kept texts starts them over; one
            // older than them reads its own rows.
            if (!shardTexts_.use(shardsAt, slabRow, [&](const std::string& text) { out.value(text); }))
                writeShards(slabRow);
        }
        out.endObject();
        out.endObject();
    }
    if (!slices.empty())
        out.endArray();
    out.endObject();
    return out.finish();
}

void DaemonCore::putObjectRecord(const std::string& key, const Json& body)
{
    const std::string type = "api.AddObjectRequest";
    requireObject(body, type);
    const std::string bucketName = requireString(body, "bucket", type);
    if (bucketName.empty())
        throw ApiError(400, "bucket name can't be empty");
    const Json object = body.value("object", Json::object());
    if (!object.is_object())
        throw ApiError(400, "couldn't decode request type (" + type + "): invalid object");
    const std::string etag = requireString(body, "eTag", type);
    const std::string mime = requireString(body, "mimeType", type);
    std::optional<Key256> objectKey;
    if (object.contains("encryptionKey") && !object["encryptionKey"].is_null()) {
        if (!object["encryptionKey"].is_string() ||
            !(objectKey = parseKeyText(object["encryptionKey"].get<std::string>())))
            throw ApiError(400, "couldn't decode request type (" + type + "): invalid encryption key");
    }
    struct ImportShard {
        Hash256 root{};
        std::vector<std::pair<PublicKey, Blob>> contracts;
    };
    struct ImportSlice {
        Key256 key{};
        std::uint8_t keyType = 1;
        int minShards = 0;
        std::vector<ImportShard> shards;
        std::uint64_t offset = 0, length = 0;
    };
    std::vector<ImportSlice> slices;
    const Json slabs = object.value("slabs", Json::array());
    if (!slabs.is_array() && !slabs.is_null())
        throw ApiError(400, "couldn't decode request type (" + type + "): invalid slabs");
    for (const auto& entry : slabs.is_array() ? slabs : Json::array()) {
        try {
            ImportSlice s;
            const Json& slab = entry.at("slab");
            const std::string keyText = slab.at("encryptionKey").get<std::string>();
            const auto key = parseKeyText(keyText);
            if (!key)
                throw std::invalid_argument("invalid slab key");
            s.key = *key;
            s.keyType = keyText.rfind("skey:", 0) == 0 ? 2 : 1;
            s.minShards = slab.value("minShards", 0);
            s.offset = sliceField(entry, "offset");
            s.length = sliceField(entry, "length");
            for (const auto& shard : slab.value("shards", Json::array())) {
                ImportShard is;
                const auto root = fromHex(shard.at("root").get<std::string>());
                if (root.size() != 32)
                    throw std::invalid_argument("invalid root");
                std::memcpy(is.root.data(), root.data(), 32);
                const Json contracts = shard.value("contracts", Json::object());
                for (auto it = contracts.begin(); it != contracts.end(); ++it) {
                    std::string host = it.key();
                    if (host.rfind("ed25519:", 0) == 0)
                        host = host.substr(8);
                    const auto hostBytes = fromHex(host);
                    if (hostBytes.size() != 32)
                        throw std::invalid_argument("invalid host key");
                    PublicKey hk{};
                    std::memcpy(hk.data(), hostBytes.data(), 32);
                    for (const auto& fcid : it.value())
                        is.contracts.emplace_back(hk, fromHex(fcid.get<std::string>()));
                    if (it.value().empty())
                        is.contracts.emplace_back(hk, Blob{});
                }
                s.shards.push_back(std::move(is));
            }
            slices.push_back(std::move(s));
        } catch (const ApiError&) {
            throw;
        } catch (const std::exception& e) {
            throw ApiError(400, "couldn't decode request type (" + type + "): " + e.what());
        }
    }
    for (std::size_t i = 0; i < slices.size(); ++i)
        for (const auto& shard : slices[i].shards)
            if (shard.contracts.empty())
                throw ApiError(500, "couldn't store object: missing hosts for slab " + std::to_string(i));
    Database::Transaction tx(db_);
    const auto bucket = bucketId(bucketName);
    if (!bucket)
        throw ApiError(500, "couldn't store object: bucket not found");
    db_.q("DELETE FROM objects WHERE db_bucket_id = ? AND object_id = ?", *bucket, key);
    std::uint64_t size = 0;
    for (const auto& s : slices)
        size += s.length;
    db_.q("INSERT INTO objects (created_at, db_bucket_id, object_id, key, health, size, mime_type, etag) "
          "VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
          sqlTime(nowSeconds()), *bucket, key, objectKey ? keyBlob(2, *objectKey) : Blob(33, 0),
          static_cast<std::int64_t>(size), mime, etag);
    const std::int64_t objectRow = db_.lastInsertId();
    std::int64_t objectIndex = 0;
    for (const auto& s : slices) {
        const Blob slabKey = keyBlob(s.keyType, s.key);
        std::int64_t slabId = 0;
        if (auto existing = db_.one("SELECT id FROM slabs WHERE key = ?", slabKey)) {
            slabId = (*existing)[0].asInt();
        } else {
            db_.q("INSERT INTO slabs (created_at, health, health_valid_until, key, min_shards, total_shards) "
                  "VALUES (?, 1, 0, ?, ?, ?)",
                  sqlTime(nowSeconds()), slabKey, s.minShards, static_cast<std::int64_t>(s.shards.size()));
            slabId = db_.lastInsertId();
            for (std::size_t i = 0; i < s.shards.size(); ++i) {
                const Blob root(s.shards[i].root.begin(), s.shards[i].root.end());
                std::int64_t sectorId = 0;
                if (auto sector = db_.one("SELECT id FROM sectors WHERE root = ?", root)) {
                    sectorId = (*sector)[0].asInt();
                } else {
                    db_.q(
                        "INSERT INTO sectors (created_at, db_slab_id, slab_index, root) VALUES (?, ?, ?, ?)",
                        sqlTime(nowSeconds()), slabId, static_cast<std::int64_t>(i), root);
                    sectorId = db_.lastInsertId();
                }
                for (const auto& [host, fcid] : s.shards[i].contracts) {
                    if (auto contract = db_.one("SELECT id FROM contracts WHERE fcid = ?", fcid))
                        db_.q("INSERT OR IGNORE INTO contract_sectors (db_sector_id, db_contract_id) VALUES "
                              "(?, ?)",
                              sectorId, (*contract)[0].asInt());
                    else if (!fcid.empty())
                        log_.warn("bus", "skipping unknown contract while storing object",
                                  Json{{"fcid", crypto::lowerHex(fcid)}}.dump());
                    if (auto hostRow = db_.one("SELECT id FROM hosts WHERE public_key = ?",
                                               Blob(host.begin(), host.end())))
                        db_.q("INSERT OR IGNORE INTO host_sectors (updated_at, db_sector_id, db_host_id) "
                              "VALUES (?, ?, ?)",
                              sqlTime(nowSeconds()), sectorId, (*hostRow)[0].asInt());
                }
            }
        }
        db_.q("INSERT INTO slices (created_at, db_object_id, object_index, db_slab_id, offset, length) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              sqlTime(nowSeconds()), objectRow, objectIndex++, slabId, static_cast<std::int64_t>(s.offset),
              static_cast<std::int64_t>(s.length));
    }
    const Json metadata = body.value("metadata", Json::object());
    if (metadata.is_object())
        for (auto it = metadata.begin(); it != metadata.end(); ++it)
            if (it.value().is_string())
                db_.q("INSERT INTO object_user_metadata (created_at, db_object_id, key, value) VALUES (?, ?, "
                      "?, ?)",
                      sqlTime(nowSeconds()), objectRow, it.key(), it.value().get<std::string>());
    tx.commit();
    removeOrphanedSlabs();
}

std::string DaemonCore::listObjectsText(const std::string& prefix, const std::string& bucket,
                                        std::int64_t limit, const std::string& marker,
                                        const std::string& sortDir, const std::string& substring)
{
    if (!sortDir.empty() && sortDir != "asc" && sortDir != "desc")
        throw ApiError(400, "invalid sortDir '" + sortDir + "'");
    const bool descending = sortDir == "desc";
    // One bucket's objects come in key order from its own index, without the join to the buckets'
    // names for each of them nor the sort by that name: the bucket's row is looked up once (?5).
    const bool oneBucket = !bucket.empty();
    // A prefix of ASCII characters is a range of keys in byte order, [prefix, the prefix with its last
    // byte raised by one): the index finds where it starts and ends, and no row's key is cut out and
    // compared. A key starts with such a prefix exactly when its first characters, as substr counts
    // them, are those bytes. Any other prefix is compared by characters, as before (?6 is then unused).
    const bool asciiPrefix = !prefix.empty() && std::all_of(prefix.begin(), prefix.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    });
    std::string prefixEnd;
    if (asciiPrefix) {
        prefixEnd = prefix;
        prefixEnd.back() = static_cast<char>(prefixEnd.back() + 1);
    }
    // A marker inside that range is one of its two bounds: SQLite seeks the index to one lower (or
    // upper) bound and tests any other row by row, so with both the prefix's and the marker's, a page
    // far into a large bucket read every key before its marker, and a whole listing cost the square
    // of its pages. Of the two, the bound that implies the other is the one the statement is given
    // (keys compare as their bytes, as std::string compares them); the marker's own test is then the
    // range's (?4 stays bound but unread).
    std::string lowerBound = prefix;
    std::string upperBound = prefixEnd;
    bool lowerIsStrict = false;
    const bool markerIsBound = asciiPrefix && !marker.empty();
    if (markerIsBound) {
        if (!descending && marker >= prefix) {
            lowerBound = marker;
            lowerIsStrict = true;
        } else if (descending && marker <= prefixEnd) {
            upperBound = marker;
        }
    }
    std::string sql = std::string("SELECT ") +
                      (oneBucket ? "?2, o.object_id, o.size, o.etag, o.health, o.created_at, o.mime_type "
                                   "FROM objects o WHERE o.db_bucket_id = ?5 AND "
                                 : "b.name, o.object_id, o.size, o.etag, o.health, o.created_at, o.mime_type "
                                   "FROM objects o JOIN buckets b ON b.id = o.db_bucket_id WHERE ?2 = '' AND "
                                   "?5 = 0 AND ") +
                      (!asciiPrefix   ? "substr(o.object_id, 1, length(?1)) = ?1 AND ?6 = ''"
                       : lowerIsStrict ? "o.object_id > ?1 AND o.object_id < ?6"
                                       : "o.object_id >= ?1 AND o.object_id < ?6") +
                      " AND (?3 = '' OR instr(o.object_id, ?3) > 0)";
    if (marker.empty())
        sql += " AND ?4 = ''";
    else if (!markerIsBound)
        sql += descending ? " AND o.object_id < ?4" : " AND o.object_id > ?4";
    if (oneBucket)
        sql += descending ? " ORDER BY o.object_id DESC" : " ORDER BY o.object_id ASC";
    else
        sql +=
            descending ? " ORDER BY o.object_id DESC, b.name DESC" : " ORDER BY o.object_id ASC, b.name ASC";
    // limit + 1 rows tell whether more follow; the largest limit still fits once one is added.
    if (limit >= 0)
        sql += " LIMIT " + std::to_string(std::min<std::int64_t>(limit, kMaxListLimit) + 1);
    // The objects are written as their rows are read (each row's values in the buffers of the one
    // before), not collected first: a listing pages through every object under a prefix, and a copy of
    // each value on the way cost more than its statement. Their array is written on its own, at the
    // place it takes in the answer, since the members before it (whether more follow, and the last
    // key) are known only once the rows are read.
    AnswerText list;
    list.beginObject();
    list.key("objects");
    const std::size_t objectsStart = list.mark();
    std::size_t listed = 0;
    bool hasMore = false;
    std::string lastKey;
    // Objects stored within the same second share their time's text: each stored time is read and
    // written once per listing, not once per object.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> modTimes;
    // Most objects have the same health: its text is made once per run of equal values.
    double health = 0;
    std::string healthText;
    // Every object has the same members at the same depth: their keys, with the separators and the
    // indentation before them, are made once per listing and each row's text is appended between them,
    // as the member-by-member writer would have laid it out.
    struct RowLayout {
        std::string bucket, eTag, health, key, mimeType, modTime, size, end;
    };
    std::optional<RowLayout> layout;
    // Each row's columns are read where SQLite holds them, each text written out before the next one is
    // read.
    auto writeObject = [&](const DbColumns& row) {
        if (limit >= 0 && listed == static_cast<std::size_t>(limit)) {
            hasMore = true;
            return;
        }
        if (listed++ == 0) {
            list.beginArray();
            const std::size_t depth = list.depth();
            const std::string inner = "\n" + std::string(2 * (depth + 1), ' ');
            const auto member = [&](const char* name, bool first) {
                return (first ? "" : ",") + inner + "\"" + name + "\": ";
            };
            layout = RowLayout{"{" + member("bucket", true), member("eTag", false),
                               member("health", false),      member("key", false),
                               member("mimeType", false),    member("modTime", false),
                               member("size", false),        "\n" + std::string(2 * depth, ' ') + "}"};
        }
        // columns: bucket name, object_id, size, etag, health, created_at, mime_type; keys in order
        const double rowHealth = row.real(4, 1.0);
        if (healthText.empty() || std::memcmp(&rowHealth, &health, sizeof health) != 0) {
            health = rowHealth;
            healthText = Json(health).dump();
        }
        const std::string_view stored = row.text(5);
        auto modTime = modTimes.find(stored);
        if (modTime == modTimes.end())
            modTime = modTimes.emplace(stored, formatInternetDate(parseSqlTime(stored).value_or(TimePoint{})))
                          .first;
        list.element([&](std::string& text, const auto& quoted) {
            text += layout->bucket;
            quoted(row.text(0));
            if (const std::string_view etag = row.text(3); !etag.empty()) {
                text += layout->eTag;
                quoted(etag);
            }
            text += layout->health;
            text += healthText;
            text += layout->key;
            lastKey = row.text(1);
            quoted(lastKey);
            if (const std::string_view mime = row.text(6); !mime.empty()) {
                text += layout->mimeType;
                quoted(mime);
            }
            text += layout->modTime;
            quoted(modTime->second);
            text += layout->size;
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, row.integer(2)).ptr;
            text.append(digits, end);
            text += layout->end;
        });
    };
    // A listing reads many rows: from a snapshot, so that the writes it would hold up (a backup's next
    // object among them) go on beside it.
    {
        Database::Snapshot read(db_);
        std::int64_t bucketRow = 0;
        const auto found = oneBucket ? read.one("SELECT id FROM buckets WHERE name = ?", bucket)
                                     : std::optional<DbRow>(DbRow{});
        if (found) {
            if (oneBucket)
                bucketRow = (*found)[0].asInt();
            read.eachColumns(sql, writeObject, lowerBound, bucket, substring, marker, bucketRow, upperBound);
        }
    }
    if (listed > 0)
        list.endArray();
    else
        list.null();
    AnswerText out;
    out.beginObject();
    out.key("hasMore");
    out.boolean(hasMore);
    out.key("nextMarker");
    out.string(hasMore ? lastKey : std::string());
    out.key("objects");
    out.value(list.since(objectsStart));
    out.endObject();
    return out.finish();
}

void DaemonCore::renameObjects(const Json& body)
{
    const std::string type = "api.ObjectsRenameRequest";
    requireObject(body, type);
    const std::string bucketName = requireString(body, "bucket", type);
    const std::string from = requireString(body, "from", type);
    const std::string to = requireString(body, "to", type);
    const std::string mode = requireString(body, "mode", type);
    bool force = false;
    if (body.contains("force") && !body["force"].is_null()) {
        if (!body["force"].is_boolean())
            throw ApiError(400, "couldn't decode request type (" + type + "): invalid force");
        force = body["force"].get<bool>();
    }
    if (bucketName.empty())
        throw ApiError(400, "bucket name can't be empty");
    auto endsWithSlash = [](const std::string& s) { return !s.empty() && s.back() == '/'; };
    if (mode == "single") {
        if (endsWithSlash(from) || endsWithSlash(to))
            throw ApiError(400, "can't rename dirs with mode single");
    } else if (mode == "multi") {
        if (!endsWithSlash(from) || !endsWithSlash(to))
            throw ApiError(400, "can't rename file with mode multi");
    } else {
        throw ApiError(400, "invalid mode");
    }
    Database::Transaction tx(db_);
    const auto bucket = bucketId(bucketName);
    if (!bucket)
        throw ApiError(500, "couldn't rename object: bucket not found");
    std::vector<std::pair<std::int64_t, std::string>> moves;
    if (mode == "single") {
        auto row = db_.one("SELECT id FROM objects WHERE db_bucket_id = ? AND object_id = ?", *bucket, from);
        if (!row)
            throw ApiError(500, "couldn't rename object: object not found");
        moves.emplace_back((*row)[0].asInt(), to);
    } else {
        for (const auto& row : db_.q("SELECT id, object_id FROM objects WHERE db_bucket_id = ? AND "
                                     "substr(object_id, 1, length(?2)) = ?2",
                                     *bucket, from))
            moves.emplace_back(row[0].asInt(), to + row[1].asText().substr(from.size()));
        if (moves.empty())
            throw ApiError(500, "couldn't rename objects: object not found");
    }
    for (const auto& [id, target] : moves) {
        if (auto existing =
                db_.one("SELECT id FROM objects WHERE db_bucket_id = ? AND object_id = ?", *bucket, target)) {
            if ((*existing)[0].asInt() == id)
                continue;
            if (!force)
                throw ApiError(500, std::string("couldn't rename object") + (mode == "multi" ? "s" : "") +
                                        ": object already exists");
            db_.q("DELETE FROM objects WHERE id = ?", (*existing)[0].asInt());
        }
        db_.q("UPDATE objects SET object_id = ? WHERE id = ?", target, id);
    }
    tx.commit();
    removeOrphanedSlabs();
}

DaemonCore::ObjectTotals DaemonCore::objectTotals(Database::Snapshot& read, std::int64_t bucketRow)
{
    // Rows are added in the order of their ids (one writer, ids that only grow, commits in order), so
    // a snapshot that holds a kept total's last row holds every row the total counted, as it counted
    // them, unless one of them changed or went since: then the count of changed and removed rows
    // moved, and every row is read again. A snapshot older than the kept total (without its last row)
    // reads every row too, so that the answer stays one snapshot's.
    const std::uint64_t removals = read.changesBefore(objectRemovalsGroup_);
    std::optional<ObjectTotals> kept;
    {
        std::lock_guard guard(objectTotalsMutex_);
        if (auto it = objectTotals_.find(bucketRow);
            it != objectTotals_.end() && it->second.removals == removals)
            kept = it->second;
    }
    // The totals of `from` with the rows after its last one added; none when the snapshot lacks that row.
    auto addedTo = [&](ObjectTotals from) -> std::optional<ObjectTotals> {
        const auto added = read.one("SELECT COUNT(*), MIN(health), COALESCE(SUM(size), 0), MAX(id), "
                                    "EXISTS (SELECT 1 FROM objects WHERE id = ?2) FROM objects WHERE id > ?2 "
                                    "AND (?1 = 0 OR db_bucket_id = ?1)",
                                    bucketRow, from.lastRow);
        if (from.lastRow != 0 && (*added)[4].asInt() == 0)
            return std::nullopt;
        from.count += (*added)[0].asInt();
        if (!(*added)[1].isNull()) {
            const double health = (*added)[1].asDouble();
            from.minHealth = std::min(health, from.minHealth.value_or(health));
        }
        from.size += (*added)[2].asInt();
        if (!(*added)[3].isNull())
            from.lastRow = (*added)[3].asInt();
        return from;
    };
    ObjectTotals none;
    none.removals = removals;
    std::optional<ObjectTotals> totals = kept ? addedTo(*kept) : std::nullopt;
    // The snapshot holds every change the count before it counts, and none after it only where no row
    // was changed or removed since that count was read (not even in a transaction still open): only
    // then are the snapshot's rows up to a kept total's last one those the total counted, and its own
    // totals worth keeping.
    const bool settled = db_.watchedChanges(objectRemovalsGroup_) == removals;
    if (!totals || !settled)
        totals = addedTo(none);
    if (settled) {
        std::lock_guard guard(objectTotalsMutex_);
        objectTotals_[bucketRow] = *totals;
    }
    return *totals;
}

Json DaemonCore::objectStats(const std::string& bucket)
{
    // Totals over every object, all from one snapshot, as they were all read under the lock before:
    // the writes go on beside them.
    Database::Snapshot read(db_);
    std::int64_t bucketRow = 0;
    if (!bucket.empty()) {
        auto id = read.one("SELECT id FROM buckets WHERE name = ?", bucket);
        if (!id)
            throw ApiError(500, "couldn't get objects stats: bucket not found");
        bucketRow = (*id)[0].asInt();
    }
    const ObjectTotals objects = objectTotals(read, bucketRow);
    auto uploads =
        read.one("SELECT COUNT(*) FROM multipart_uploads WHERE (?1 = 0 OR db_bucket_id = ?1)", bucketRow);
    auto parts = read.one("SELECT COALESCE(SUM(p.size), 0) FROM multipart_parts p JOIN multipart_uploads u "
                          "ON u.id = p.db_multipart_upload_id WHERE (?1 = 0 OR u.db_bucket_id = ?1)",
                          bucketRow);
    // Each slab asks its own slices (through their index) for one of the bucket's objects, and stops at
    // the first: slabs are few beside the objects, where collecting the slab of every object's slice
    // first read every slice and every object on each call. The join to the objects stays: a slice
    // whose object was deleted without the cascade (foreign keys off, as in a sqlite3 session) does not
    // count.
    auto sectors =
        read.one("SELECT COALESCE(SUM(s.total_shards), 0) FROM slabs s WHERE s.db_buffered_slab_id IS NULL "
                 "AND EXISTS (SELECT 1 FROM slices sl JOIN objects o ON o.id = sl.db_object_id WHERE "
                 "sl.db_slab_id = s.id AND (?1 = 0 OR o.db_bucket_id = ?1))",
                 bucketRow);
    auto uploaded = read.one("SELECT COALESCE(SUM(size), 0) FROM contracts WHERE archival_reason IS NULL");
    return Json{{"numObjects", objects.count},
                {"numUnfinishedObjects", (*uploads)[0].asInt()},
                {"minHealth", objects.minHealth.value_or(1.0)},
                {"totalObjectsSize", objects.size},
                {"totalUnfinishedObjectsSize", (*parts)[0].asInt()},
                {"totalSectorsSize", static_cast<std::uint64_t>((*sectors)[0].asInt()) * kSectorSize},
                {"totalUploadedSize", (*uploaded)[0].asInt()}};
}

void DaemonCore::watchForOrphanedSlabs()
{
    // Every slice that goes (deleted, replaced, or with its object or part) names the one slab that may
    // have lost its last user; only those slabs are checked afterwards. The table and trigger live in
    // this connection's temporary schema, so the stored layout stays the daemon's.
    db_.execScript("CREATE TEMP TABLE IF NOT EXISTS orphan_candidates (slab_id INTEGER PRIMARY KEY);"
                   "CREATE TEMP TRIGGER IF NOT EXISTS slices_left_slab AFTER DELETE ON main.slices "
                   "BEGIN INSERT OR IGNORE INTO orphan_candidates (slab_id) VALUES (OLD.db_slab_id); END;");
    // Slices removed while the daemon was stopped (the program edits the database itself) are found once.
    db_.q("DELETE FROM slabs WHERE db_buffered_slab_id IS NULL AND NOT EXISTS "
          "(SELECT 1 FROM slices WHERE slices.db_slab_id = slabs.id)");
}

void DaemonCore::removeOrphanedSlabs()
{
    auto lock = db_.lock();
    db_.q("DELETE FROM slabs WHERE id IN (SELECT slab_id FROM orphan_candidates) AND "
          "db_buffered_slab_id IS NULL AND NOT EXISTS (SELECT 1 FROM slices WHERE slices.db_slab_id = "
          "slabs.id)");
    db_.q("DELETE FROM orphan_candidates");
}

void DaemonCore::deleteObject(const std::string& bucket, const std::string& key)
{
    Database::Transaction tx(db_);
    auto row = db_.one("SELECT o.id FROM objects o JOIN buckets b ON b.id = o.db_bucket_id "
                       "WHERE b.name = ? AND o.object_id = ?",
                       bucket, key);
    if (!row)
        throw ApiError(404, "object not found");
    db_.q("DELETE FROM objects WHERE id = ?", (*row)[0].asInt());
    // The slabs left without slices go in the same commit: one commit per delete instead of two.
    removeOrphanedSlabs();
    tx.commit();
}

// ---------------------------------------------------------------------------------------------------
// Multipart on the bus

Json DaemonCore::multipartCreate(const Json& body)
{
    const std::string type = "api.MultipartCreateRequest";
    requireObject(body, type);
    const std::string bucketName = requireString(body, "bucket", type);
    const std::string key = requireString(body, "key", type);
    std::string mime = requireString(body, "mimeType", type);
    bool disableEncryption = false;
    if (body.contains("disableClientSideEncryption") && body["disableClientSideEncryption"].is_boolean())
        disableEncryption = body["disableClientSideEncryption"].get<bool>();
    if (mime.empty())
        mime = guessMimeType(key);
    if (mime.empty())
        mime = "application/octet-stream";
    Database::Transaction tx(db_);
    const auto bucket = bucketId(bucketName);
    if (!bucket)
        throw ApiError(500, "couldn't create multipart upload: bucket not found");
    const std::string uploadId = crypto::lowerHex(randomKey());
    db_.q("INSERT INTO multipart_uploads (created_at, key, upload_id, object_id, db_bucket_id, mime_type) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          sqlTime(nowSeconds()),
          disableEncryption ? Database::Arg(DbNull{}) : Database::Arg(keyBlob(2, randomKey())), uploadId, key,
          *bucket, mime);
    const std::int64_t uploadRow = db_.lastInsertId();
    const Json metadata = body.value("metadata", Json::object());
    if (metadata.is_object())
        for (auto it = metadata.begin(); it != metadata.end(); ++it)
            if (it.value().is_string())
                db_.q("INSERT INTO object_user_metadata (created_at, db_multipart_upload_id, key, value) "
                      "VALUES (?, ?, ?, ?)",
                      sqlTime(nowSeconds()), uploadRow, it.key(), it.value().get<std::string>());
    tx.commit();
    return Json{{"uploadID", uploadId}};
}

Json DaemonCore::multipartListParts(const Json& body)
{
    const std::string type = "api.MultipartListPartsRequest";
    requireObject(body, type);
    const std::string bucketName = requireString(body, "bucket", type);
    const std::string key = requireString(body, "key", type);
    const std::string uploadId = requireString(body, "uploadID", type);
    std::int64_t marker = 0, limit = 0;
    if (body.contains("partNumberMarker") && !body["partNumberMarker"].is_null()) {
        if (!body["partNumberMarker"].is_number_integer())
            throw ApiError(400, "couldn't decode request type (" + type + "): invalid partNumberMarker");
        marker = body["partNumberMarker"].get<std::int64_t>();
    }
    if (body.contains("limit") && !body["limit"].is_null()) {
        if (!body["limit"].is_number_integer())
            throw ApiError(400, "couldn't decode request type (" + type + "): invalid limit");
        limit = body["limit"].get<std::int64_t>();
    }
    std::string sql =
        "SELECT p.part_number, p.created_at, p.etag, p.size FROM multipart_parts p "
        "JOIN multipart_uploads u ON u.id = p.db_multipart_upload_id JOIN buckets b ON b.id = u.db_bucket_id "
        "WHERE u.upload_id = ? AND u.object_id = ? AND b.name = ? AND p.part_number > ? "
        "ORDER BY p.part_number";
    if (limit > 0)
        sql += " LIMIT " + std::to_string(std::min<std::int64_t>(limit, kMaxListLimit) + 1);
    auto rows = db_.q(sql, uploadId, key, bucketName, marker);
    bool hasMore = false;
    if (limit > 0 && rows.size() > static_cast<std::size_t>(limit)) {
        hasMore = true;
        rows.resize(static_cast<std::size_t>(limit));
    }
    // Always an array: the program's decoder refuses null here.
    Json parts = Json::array();
    for (const auto& row : rows)
        parts.push_back(
            Json{{"partNumber", row[0].asInt()},
                 {"lastModified", formatInternetDate(parseSqlTime(row[1].asText()).value_or(TimePoint{}))},
                 {"eTag", row[2].asText()},
                 {"size", row[3].asInt()}});
    return Json{{"hasMore", hasMore}, {"nextMarker", hasMore ? rows.back()[0].asInt() : 0}, {"parts", parts}};
}

Json DaemonCore::multipartComplete(const Json& body)
{
    const std::string type = "api.MultipartCompleteRequest";
    requireObject(body, type);
    const std::string bucketName = requireString(body, "bucket", type);
    const std::string key = requireString(body, "key", type);
    const std::string uploadId = requireString(body, "uploadID", type);
    const Json requested = body.value("parts", Json::array());
    if (!requested.is_array())
        throw ApiError(400, "couldn't decode request type (" + type + "): invalid parts");
    std::int64_t previous = 0;
    // Each listed part number with the ETag it must have (quotes are dropped): the object is made of these.
    std::vector<std::pair<std::int64_t, std::string>> listed;
    for (const auto& part : requested) {
        if (!part.is_object() || !part.contains("partNumber") || !part["partNumber"].is_number_integer() ||
            (part.contains("eTag") && !part["eTag"].is_string()))
            throw ApiError(400, "couldn't decode request type (" + type + "): invalid part");
        const std::int64_t number = part["partNumber"].get<std::int64_t>();
        std::string tag = part.value("eTag", std::string());
        while (!tag.empty() && tag.front() == '"')
            tag.erase(tag.begin());
        while (!tag.empty() && tag.back() == '"')
            tag.pop_back();
        listed.emplace_back(number, std::move(tag));
        if (number == previous)
            throw ApiError(500, "couldn't complete multipart upload: duplicate part number " +
                                    std::to_string(number));
        if (number < previous)
            throw ApiError(500, "couldn't complete multipart upload: provided parts are not sorted");
        previous = number;
    }
    std::string etag;
    {
        Database::Transaction tx(db_);
        auto upload =
            db_.one("SELECT u.id, u.object_id, b.name, u.key, u.mime_type, u.db_bucket_id FROM "
                    "multipart_uploads u JOIN buckets b ON b.id = u.db_bucket_id WHERE u.upload_id = ?",
                    uploadId);
        if (!upload)
            throw ApiError(500, "couldn't complete multipart upload: multipart upload not found");
        if ((*upload)[1].asText() != key)
            throw ApiError(500, "couldn't complete multipart upload: object id mismatch");
        if ((*upload)[2].asText() != bucketName)
            throw ApiError(500, "couldn't complete multipart upload: bucket name mismatch");
        const std::int64_t uploadRow = (*upload)[0].asInt();
        const std::int64_t bucket = (*upload)[5].asInt();
        // The object is made of exactly the listed parts, each with the ETag it was stored with; parts
        // not listed go with the upload.
        std::vector<DbRow> parts;
        for (const auto& [number, tag] : listed) {
            auto part = db_.one("SELECT id, etag, size FROM multipart_parts WHERE db_multipart_upload_id = ? "
                                "AND part_number = ?",
                                uploadRow, number);
            if (!part || (*part)[1].asText() != tag)
                throw ApiError(500, "couldn't complete multipart upload: multipart upload part not found");
            parts.push_back(*part);
        }
        Blake2b256Stream hasher;
        std::uint64_t size = 0;
        for (const auto& p : parts) {
            const std::string partTag = p[1].asText();
            hasher.update(partTag.data(), partTag.size());
            size += static_cast<std::uint64_t>(p[2].asInt());
        }
        etag = crypto::lowerHex(hasher.finish());
        db_.q("DELETE FROM objects WHERE db_bucket_id = ? AND object_id = ?", bucket, key);
        db_.q("INSERT INTO objects (created_at, db_bucket_id, object_id, key, health, size, mime_type, etag) "
              "VALUES (?, ?, ?, ?, 1, ?, ?, ?)",
              sqlTime(nowSeconds()), bucket, key, (*upload)[3].isNull() ? Blob(33, 0) : (*upload)[3].asBlob(),
              static_cast<std::int64_t>(size), (*upload)[4].asText(), etag);
        const std::int64_t objectRow = db_.lastInsertId();
        std::int64_t objectIndex = 0;
        for (const auto& p : parts)
            for (const auto& slice :
                 db_.q("SELECT id FROM slices WHERE db_multipart_part_id = ? ORDER BY object_index",
                       p[0].asInt()))
                db_.q("UPDATE slices SET db_object_id = ?, db_multipart_part_id = NULL, object_index = ? "
                      "WHERE id = ?",
                      objectRow, objectIndex++, slice[0].asInt());
        db_.q("UPDATE object_user_metadata SET db_object_id = ?, db_multipart_upload_id = NULL "
              "WHERE db_multipart_upload_id = ?",
              objectRow, uploadRow);
        const Json metadata = body.value("metadata", Json::object());
        if (metadata.is_object())
            for (auto it = metadata.begin(); it != metadata.end(); ++it)
                if (it.value().is_string())
                    db_.q("INSERT INTO object_user_metadata (created_at, db_object_id, key, value) VALUES "
                          "(?, ?, ?, ?)",
                          sqlTime(nowSeconds()), objectRow, it.key(), it.value().get<std::string>());
        db_.q("DELETE FROM multipart_uploads WHERE id = ?", uploadRow);
        tx.commit();
    }
    removeOrphanedSlabs();
    return Json{{"eTag", etag}};
}

void DaemonCore::multipartAbort(const Json& body)
{
    const std::string type = "api.MultipartAbortRequest";
    requireObject(body, type);
    const std::string bucketName = requireString(body, "bucket", type);
    const std::string key = requireString(body, "key", type);
    const std::string uploadId = requireString(body, "uploadID", type);
    {
        Database::Transaction tx(db_);
        auto upload = db_.one("SELECT u.id, u.object_id, b.name FROM multipart_uploads u JOIN buckets b "
                              "ON b.id = u.db_bucket_id WHERE u.upload_id = ?",
                              uploadId);
        if (!upload)
            throw ApiError(500, "couldn't abort multipart upload: multipart upload not found");
        if ((*upload)[1].asText() != key)
            throw ApiError(500, "couldn't abort multipart upload: object id mismatch");
        if ((*upload)[2].asText() != bucketName)
            throw ApiError(500, "couldn't abort multipart upload: bucket name mismatch");
        db_.q("DELETE FROM multipart_uploads WHERE id = ?", (*upload)[0].asInt());
        tx.commit();
    }
    removeOrphanedSlabs();
}

} // namespace tess::localdaemon
