#include "CompressionTestSupport.h"

#include "platform/compression/CompressionError.h"
#include "platform/compression/Lzfse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

// Everything here is driven by the index of the vector folder, so another set of vectors in the same
// form runs through the same checks unchanged.

namespace {

using namespace tess::compression;
using namespace tess::compression::lzfse;
using namespace tess::compression::testing;

std::string sha256Hex(const Bytes& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

class LzfseVectors : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = lzfseVectorsDirectory();
        const Bytes index = readFile(dir_ / "index.json");
        cases_ = nlohmann::json::parse(index.begin(), index.end()).at("cases");
        ASSERT_FALSE(cases_.empty()) << "no cases in " << (dir_ / "index.json");
    }

    Bytes read(const nlohmann::json& c, const char* key) const
    {
        return readFile(dir_ / c.at(key).get<std::string>());
    }

    std::filesystem::path dir_;
    nlohmann::json cases_;
};

TEST_F(LzfseVectors, EveryStreamDecodesToItsPlainFile)
{
    for (const auto& c : cases_) {
        if (!c.contains("plain"))
            continue;
        SCOPED_TRACE(c.at("name").get<std::string>());
        const Bytes plain = read(c, "plain");
        ASSERT_EQ(plain.size(), c.at("plainSize").get<std::size_t>());
        ASSERT_EQ(sha256Hex(plain), c.at("plainSHA256").get<std::string>());
        const Bytes decoded = lzfseDecode(read(c, "compressed"));
        EXPECT_EQ(decoded.size(), plain.size());
        EXPECT_TRUE(decoded == plain);
    }
}

TEST_F(LzfseVectors, DamagedStreamsAreRefusedOrDecodedWithinBounds)
{
    for (const auto& c : cases_) {
        if (!c.contains("mustFail"))
            continue;
        SCOPED_TRACE(c.at("name").get<std::string>());
        const Bytes compressed = read(c, "compressed");
        if (c.at("mustFail").get<bool>()) {
            EXPECT_THROW(lzfseDecode(compressed), CompressionError);
            continue;
        }
        // Damage the format cannot detect: decoding may succeed or fail, but only with our error, and
        // (under the sanitizer build) without touching memory it does not own.
        try {
            const Bytes decoded = lzfseDecode(compressed);
            if (c.contains("plain")) {
                EXPECT_EQ(decoded.size(), read(c, "plain").size());
            }
        } catch (const CompressionError&) {
        }
    }
}

TEST_F(LzfseVectors, EveryStreamDecodesAlikeThroughProcessAllAndProcess)
{
    // The decoder decodes ahead only as far as the room it is given: the bytes, and for a damaged
    // stream the error, must not depend on that room nor on the way the pieces are taken.
    for (const auto& c : cases_) {
        SCOPED_TRACE(c.at("name").get<std::string>());
        const Bytes compressed = read(c, "compressed");
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{262144}}) {
            SCOPED_TRACE(piece);
            const DecodeOutcome all = decodeThroughProcessAll(compressed, piece);
            EXPECT_TRUE(all == decodeThroughProcess(compressed, piece));
            if (c.value("mustFail", false)) {
                EXPECT_TRUE(all.failure.has_value());
            } else if (c.contains("plain") && !c.contains("mustFail")) {
                EXPECT_TRUE(all.bytes == read(c, "plain"));
            }
        }
    }
}

TEST_F(LzfseVectors, OurEncoderRoundTripsEveryPlainFileAtOrBelowTheReferenceSize)
{
    for (const auto& c : cases_) {
        if (!c.contains("plain"))
            continue;
        const auto name = c.at("name").get<std::string>();
        SCOPED_TRACE(name);
        const Bytes plain = read(c, "plain");
        const Bytes encoded = lzfseEncode(plain);
        EXPECT_TRUE(lzfseDecode(encoded) == plain);

        // Above 4 KiB never larger than the reference encoder; its LZVN blocks of real text, code, JSON
        // and binaries within 2% of its size.
        const auto reference = c.at("compressedSize").get<double>();
        if (plain.size() > 4096) {
            EXPECT_LE(static_cast<double>(encoded.size()), reference)
                << "ours " << encoded.size() << ", reference " << reference;
        }
        if (name.rfind("lzvn-", 0) == 0) {
            EXPECT_EQ(lzfseBlocks(encoded).front().magic, kLzvnMagic);
            EXPECT_LE(static_cast<double>(encoded.size()), reference * 1.02)
                << "ours " << encoded.size() << ", reference " << reference;
        }
        // Never more than the input plus the headers of the blocks that carry it.
        std::size_t headers = 0;
        for (const BlockInfo& b : lzfseBlocks(encoded))
            headers += b.headerBytes;
        EXPECT_LE(encoded.size(), plain.size() + headers);
    }
}

} // namespace
