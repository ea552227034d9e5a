/*
 * Checks digests, message authentication, key derivation, key wrapping and AES-GCM against
 * published vectors, then checks the rules around them: refused lengths, tampering, moved or
 * finished hashes, sealing in place. Vectors are written as hex text, turned into bytes by the
 * helpers and compared as bytes or lower-case hex. Where no fixed answer exists, as with random
 * nonces, a test reads the nonce back out of the sealed bytes and seals again with it, so the two
 * forms must agree. Refusals are judged by the kind of CryptoError wherever the reason matters, by
 * the throw alone elsewhere. MD5 also has an outside reference in OpenSSL.
 */
#include "platform/base/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tess::crypto;

namespace {

// Bad hex in a test's own vector is recorded as a failure, and the test goes on with empty bytes
// instead of reading an empty optional.
Bytes hex(std::string_view text)
{
    auto bytes = bytesFromHex(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(Bytes{});
}

Bytes repeated(std::uint8_t byte, std::size_t count)
{
    // The parentheses matter: repeated(0x0b, 20) must be twenty bytes of 0x0b, while braces would
    // build a list of the two values 20 and 0x0b.
    return Bytes(count, byte);
}

// The digest by OpenSSL's own MD5, independent of the one under test.
Md5Digest openSslMd5(ByteView data)
{
    Md5Digest digest{};
    unsigned int length = 0;
    // An empty view may hold a null pointer, so the empty input is given the address of a real
    // byte together with length 0; the byte itself is not read.
    static const unsigned char empty = 0;
    EXPECT_EQ(EVP_Digest(data.empty() ? &empty : data.data(), data.size(), digest.data(), &length, EVP_md5(),
                         nullptr),
              1);
    EXPECT_EQ(length, digest.size());
    return digest;
}

// The bounds are int so that the end can be 0x100: range(0xb0, 0x100) runs up to and including
// 0xff. An eight-bit counter would wrap to 0 before it reached that end.
Bytes range(int first, int endExclusive)
{
    Bytes bytes;
    for (int value = first; value < endExclusive; ++value)
        bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

} // namespace

TEST(CryptoHex, EncodesLowerCaseAndDecodesBothCases)
{
    EXPECT_EQ(lowerHex(Bytes{0x00, 0x0a, 0xff, 0x10}), "000aff10");
    EXPECT_EQ(lowerHex(Bytes{}), "");
    EXPECT_EQ(bytesFromHex("000AfF10"), (Bytes{0x00, 0x0a, 0xff, 0x10}));
    // Empty text is valid and gives a present but empty value, which differs from the nullopt that
    // bad text gives.
    EXPECT_EQ(bytesFromHex(""), Bytes{});
    // The bad inputs are odd lengths, a wrong digit in the second place, wrong digits in both
    // places, and a leading space, which is not skipped.
    for (std::string_view bad : {"0", "abc", "0g", "zz", " 00"})
        EXPECT_FALSE(bytesFromHex(bad).has_value()) << bad;
}

TEST(CryptoSha256, MatchesFips180Vectors)
{
    struct Case {
        std::string message;
        const char* digest;
    };
    // The second message is 56 bytes long. Its padding needs one marker byte and eight length
    // bytes, 65 in all, so it spills into a second 64-byte block. The empty message is nothing but
    // padding.
    const Case cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const auto& c : cases) {
        // A failure prints the size and not the message, because one message is a million
        // characters long. The two calls also cover the text argument and the byte view.
        EXPECT_EQ(lowerHex(sha256(c.message)), c.digest) << c.message.size();
        EXPECT_EQ(sha256Hex(bytesOf(c.message)), c.digest);
    }
}

TEST(CryptoSha256, IncrementalHashingAgreesAcrossChunkBoundaries)
{
    // The million-'a' vector fed in uneven pieces that straddle the 64-byte block size.
    Sha256 hasher;
    // 999 leaves 39 over after whole 64-byte blocks. As 39 is odd, the start of successive chunks
    // passes through all 64 positions in a block before it repeats.
    const std::string chunk(999, 'a');
    std::size_t fed = 0;
    while (fed + chunk.size() <= 1'000'000) {
        hasher.update(chunk);
        fed += chunk.size();
    }
    // The loop feeds 1001 chunks, 999,999 bytes, and stops because another would overshoot. This
    // last call adds the one byte that is left.
    hasher.update(std::string(1'000'000 - fed, 'a'));
    EXPECT_EQ(lowerHex(hasher.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoMd5, MatchesRfc1321Vectors)
{
    struct Case {
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowerHex(md5(c.message)), c.digest) << c.message;
        // The reference is held to the published digests too, so that the next test can use it for
        // inputs that have no published digest.
        EXPECT_EQ(lowerHex(openSslMd5(bytesOf(c.message))), c.digest) << c.message;
        Md5 stream;
        stream.update(std::string_view(c.message));
        EXPECT_EQ(lowerHex(stream.finish()), c.digest) << c.message;
    }
}

// Every length around the block and padding edges, and a few large ones, against OpenSSL's MD5, fed
// whole and in uneven pieces.
TEST(CryptoMd5, IsTheStandardDigestHoweverTheStreamIsCut)
{
    Bytes bytes(3 * 1024 * 1024 + 77);
    // The seed is fixed so that a failing length fails again on the next run. Unsigned arithmetic
    // wraps by definition, and the top byte is taken because the low bits of such a generator
    // repeat after short periods.
    std::uint32_t seed = 0x9e3779b9u;
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    std::vector<std::size_t> lengths;
    // Lengths 0 to 200 cross three block ends (64, 128, 192) and the points where padding no
    // longer fits the last block: 55 to 56, 119 to 120 and 183 to 184.
    for (std::size_t length = 0; length <= 200; ++length)
        lengths.push_back(length);
    for (const std::size_t length : {4095ul, 4096ul, 65537ul, 262144ul, 1048576ul + 63, bytes.size()})
        lengths.push_back(length);
    // These lie just under, on and just over one block, plus tiny pieces that fill a block slowly
    // and large ones that hold many blocks.
    const std::size_t cuts[] = {1, 3, 63, 64, 65, 1000, 262144};
    for (const std::size_t length : lengths) {
        const ByteView input(bytes.data(), length);
        const Md5Digest expected = openSslMd5(input);
        EXPECT_EQ(md5(input), expected) << length;
        Md5 whole;
        whole.update(input);
        EXPECT_EQ(whole.finish(), expected) << length;
        for (const std::size_t cut : cuts) {
            // The test is for more than 4096, so 4095 and 4096 still go through all the cuts,
            // while the larger inputs start at a cut of 64.
            if (length > 4096 && cut < 64)
                continue; // byte-by-byte pieces of the large inputs add nothing but time
            Md5 pieces;
            // Uneven pieces: the cut, then one byte, then the cut again, and so on; the (pointer,
            // size) and the view forms in turn.
            std::size_t offset = 0;
            // With length 200 and cut 64 the pieces are 64, 1, 64, 1, 64, 1 and 5, so the single
            // bytes shift each later cut off the block boundary. With length 0 the loop does not
            // run, and finish is called on a hash that was never fed.
            for (bool odd = false; offset < length; odd = !odd) {
                const std::size_t take = std::min(odd ? std::size_t{1} : cut, length - offset);
                if (odd)
                    pieces.update(input.data() + offset, take);
                else
                    pieces.update(input.subspan(offset, take));
                offset += take;
            }
            EXPECT_EQ(pieces.finish(), expected) << length << " in pieces of " << cut;
        }
    }
}

// A hash starts from nothing whatever the hash before it did: finished, or abandoned half-way (an
// upload that failed). Empty pieces change nothing.
TEST(CryptoMd5, EachHashStartsAfreshOneAfterAnother)
{
    struct Step {
        std::vector<std::string> parts;
        bool finished;
        // Null for an abandoned step; it is read only when finished is true.
        const char* expected;
    };
    // The order is the point: the abandoned hash stands directly before the empty one, whose
    // digest would change if a single byte were left over from it.
    const Step steps[] = {
        {{"a", "bc"}, true, "900150983cd24fb0d6963f7d28e17f72"},
        {{"half of an upload"}, false, nullptr},
        {{}, true, "d41d8cd98f00b204e9800998ecf8427e"},
        {{"", "ab", "", "c", ""}, true, "900150983cd24fb0d6963f7d28e17f72"},
    };
    // Going round again also puts the first step after the last one, and gives state kept between
    // hashes many chances to show.
    for (int round = 0; round < 40; ++round) {
        for (const Step& step : steps) {
            // A new object for each step, destroyed at the end of the step. For the abandoned
            // upload that means destruction with bytes taken in and no finish.
            Md5 hash;
            for (const auto& part : step.parts)
                hash.update(part.data(), part.size());
            if (step.finished) {
                EXPECT_EQ(lowerHex(hash.finish()), step.expected) << round;
            }
        }
    }
}

// A move carries the hash on; the moved-from hash is ended, as a finished one is, and an ended hash
// refuses more bytes and a second digest rather than answering a wrong one.
TEST(CryptoMd5, MovesCarryTheHashOnAndFinishEndsIt)
{
    // The letters a, b and c are fed to three different objects, so this digest comes out only if
    // both moves keep what was hashed before them.
    const char* const abc = "900150983cd24fb0d6963f7d28e17f72";
    Md5 first;
    first.update(std::string_view("a"));
    Md5 moved(std::move(first));
    moved.update(std::string_view("b"));
    Md5 assigned;
    // These bytes must be dropped by the assignment below; if they stayed in the state, the final
    // digest would not be that of abc.
    assigned.update(std::string_view("something else"));
    assigned = std::move(moved);
    assigned.update(std::string_view("c"));
    EXPECT_EQ(lowerHex(assigned.finish()), abc);

    // Both calls are tried on the same object, so the refused update must leave it ended for
    // finish to refuse as well.
    const auto refused = [](Md5& hash, const char* what) {
        EXPECT_THROW(hash.update(std::string_view("x")), CryptoError) << what;
        EXPECT_THROW(hash.finish(), CryptoError) << what;
    };
    // Using the moved-from objects here is deliberate: their state after a move is part of what
    // the class promises, and it is the same as after finish.
    refused(first, "moved from by construction");
    refused(moved, "moved from by assignment");
    refused(assigned, "finished");

    // Assigning a fresh hash to an ended one makes it usable again.
    first = Md5();
    first.update(std::string_view("abc"));
    EXPECT_EQ(lowerHex(first.finish()), abc);
}

TEST(CryptoHmac, MatchesRfc4231Vectors)
{
    struct Case {
        const char* name;
        Bytes key;
        Bytes data;
        const char* mac; // test case 5 publishes only the first 128 bits
    };
    // Keys run from 4 bytes to 131. Those of 131 are longer than SHA-256's 64-byte block, so HMAC
    // hashes them first and uses the digest as the key; the shorter ones are padded to the block
    // instead.
    const Case cases[] = {
        {"1", repeated(0x0b, 20), toBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", toBytes("Jefe"), toBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", repeated(0xaa, 20), repeated(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", range(1, 26), repeated(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"5", repeated(0x0c, 20), toBytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"6", repeated(0xaa, 131), toBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", repeated(0xaa, 131),
         toBytes("This is a test using a larger than block-size key and a larger than block-size data. The "
                 "key needs "
                 "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        const std::string expected = c.mac;
        // The result is cut to the length of the expected text: 32 hex digits, or 16 bytes, for
        // case 5, and all 64 digits for the others.
        EXPECT_EQ(lowerHex(hmacSha256(c.key, c.data)).substr(0, expected.size()), expected)
            << "case " << c.name;
    }
}

TEST(CryptoHkdf, MatchesRfc5869Vectors)
{
    struct Case {
        const char* name;
        Bytes ikm;
        Bytes salt;
        Bytes info;
        std::size_t length;
        const char* okm;
    };
    // Output is made in 32-byte blocks and cut to the length asked for: 42 takes one block and 10
    // bytes of a second, 82 takes two and 18 bytes of a third. Case 3 leaves out both salt and
    // info.
    const Case cases[] = {
        {"1", repeated(0x0b, 22), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3"
         "275600c"
         "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"3",
         repeated(0x0b, 22),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lowerHex(hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm) << "case " << c.name;
}

TEST(CryptoHkdf, RefusesMoreThan255Blocks)
{
    // HKDF numbers its blocks with one byte starting at 1, so 255 blocks of 32 bytes, 8160 in all,
    // is the most it can give. One byte more would need block 256.
    EXPECT_EQ(hkdfSha256(repeated(1, 32), {}, {}, 8160).size(), 8160u);
    // Caught by hand because EXPECT_THROW checks the type but not the kind. FAIL leaves the test
    // at once, so a missing throw cannot pass unseen.
    try {
        hkdfSha256(repeated(1, 32), {}, {}, 8161);
        FAIL() << "an over-long output was derived";
    } catch (const CryptoError& error) {
        EXPECT_EQ(error.kind(), CryptoError::Kind::invalidInputLength);
    }
}

TEST(CryptoKeyWrap, MatchesRfc3394VectorsWithA256BitKek)
{
    const Bytes kek = range(0x00, 0x20);
    struct Case {
        const char* keyData;
        const char* wrapped;
    };
    // Keys of 16, 24 and 32 bytes wrap to 24, 32 and 40, since wrapping adds one 8-byte integrity
    // block.
    const Case cases[] = {
        {"00112233445566778899AABBCCDDEEFF", "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"00112233445566778899AABBCCDDEEFF0001020304050607",
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const auto& c : cases) {
        // Compared as bytes, not as text, because these vectors are in upper case and lowerHex
        // would never match them.
        EXPECT_EQ(aesKeyWrap(kek, hex(c.keyData)), hex(c.wrapped)) << c.keyData;
        EXPECT_EQ(aesKeyUnwrap(kek, hex(c.wrapped)), hex(c.keyData)) << c.wrapped;
    }
}

TEST(CryptoKeyWrap, UnwrapRefusesTamperingAndWrongKeys)
{
    const Bytes kek = range(0x00, 0x20);
    // 40 bytes: the 8-byte integrity block, then a 32-byte key in four blocks of 8. The variants
    // below each change one bit or the length, starting from this valid value.
    const Bytes wrapped =
        hex("28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    Bytes otherKek = kek;
    otherKek[31] ^= 0x01;
    Bytes flippedFirst = wrapped;
    flippedFirst[0] ^= 0x80;
    Bytes flippedLast = wrapped;
    flippedLast.back() ^= 0x01;

    struct Case {
        const char* name;
        Bytes kek;
        Bytes wrapped;
        CryptoError::Kind kind;
    };
    // A changed bit anywhere spreads through the unwrapping rounds, so the integrity value no
    // longer comes out right, and the wrong key looks the same as changed data. Wrong lengths have
    // their own kinds: 39 bytes is not a multiple of 8, and 16 is a multiple but below the
    // smallest wrapping, 24.
    const Case cases[] = {
        {"wrong kek", otherKek, wrapped, CryptoError::Kind::integrityCheckFailed},
        {"flipped integrity value", kek, flippedFirst, CryptoError::Kind::integrityCheckFailed},
        {"flipped key block", kek, flippedLast, CryptoError::Kind::integrityCheckFailed},
        {"not a multiple of 8", kek, Bytes(wrapped.begin(), wrapped.end() - 1),
         CryptoError::Kind::invalidInputLength},
        {"too short", kek, Bytes(wrapped.begin(), wrapped.begin() + 16),
         CryptoError::Kind::invalidInputLength},
        {"kek of 20 bytes", Bytes(20, 1), wrapped, CryptoError::Kind::invalidKeyLength},
    };
    for (const auto& c : cases) {
        try {
            aesKeyUnwrap(c.kek, c.wrapped);
            // ADD_FAILURE records the miss and lets the remaining cases run, where FAIL would end
            // the test.
            ADD_FAILURE() << c.name << ": unwrapped";
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
        }
    }
}

TEST(CryptoGcm, MatchesNistVectorsWith256BitKeys)
{
    const char* key15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const char* plain =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b1"
        "6aedf5aa0de657ba637b391aafd255";
    // The first 60 bytes of the 64 above. It ends 12 bytes into a 16-byte block, so the last block
    // is a partial one.
    const char* plain60 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
        "b16aedf5aa0de657ba637b39";
    const char* aad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
    struct Case {
        const char* name;
        // An owning string, unlike the other fields, because two cases build their key from a
        // temporary that a plain pointer would outlive.
        std::string key;
        const char* nonce;
        const char* plaintext;
        const char* aad;
        const char* ciphertext;
        const char* tag;
    };
    // The nonces are 12, 8 and 60 bytes long. GCM uses a 12-byte nonce directly in its counter
    // block and hashes other lengths into one, so the last two cases take a different path from
    // the first four.
    const Case cases[] = {
        {"13", std::string(64, '0'), "000000000000000000000000", "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"14", std::string(64, '0'), "000000000000000000000000", "00000000000000000000000000000000", "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {"15", key15, "cafebabefacedbaddecaf888", plain, "",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f"
         "61e6393ba7"
         "a0abcc9f662898015ad",
         "b094dac5d93471bdec1a502270e3cc6c"},
        {"16", key15, "cafebabefacedbaddecaf888", plain60, aad,
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f"
         "61e6393ba7"
         "a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
        {"17 (64-bit nonce)", key15, "cafebabefacedbad", plain60, aad,
         "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862a"
         "c430e64abe"
         "499f47c9b1f",
         "3a337dbf46a792c45e454913fe2ea8f2"},
        {"18 (480-bit nonce)", key15,
         "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416a"
         "edbf5a0de"
         "6a57a637b39b",
         plain60, aad,
         "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea24"
         "18997200ef"
         "82e44ae7e3f",
         "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
    };
    for (const auto& c : cases) {
        const auto box = aes256GcmSeal(hex(c.key), hex(c.nonce), hex(c.plaintext), hex(c.aad));
        EXPECT_EQ(lowerHex(box.ciphertext), c.ciphertext) << "case " << c.name;
        EXPECT_EQ(lowerHex(box.tag), c.tag) << "case " << c.name;
        // The box carries its own nonce and tag, so opening needs just the key and the same
        // additional data.
        EXPECT_EQ(aes256GcmOpen(hex(c.key), box, hex(c.aad)), hex(c.plaintext)) << "case " << c.name;
    }
}

TEST(CryptoGcm, OpenRefusesAnythingThatFailsAuthentication)
{
    const Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const AesGcmSealedBox good{hex("cafebabefacedbaddecaf888"),
                               hex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e485"
                                   "90dbb3da7b08b1056828838c5f61e"
                                   "6393ba7a0abcc9f662"),
                               {}};
    AesGcmSealedBox withTag = good;
    const Bytes tag = hex("76fc6ece0f4e1768cddf8853bb2d551b");
    // The tag already has its full size inside the box, so the bytes are copied over it and
    // nothing has to be resized.
    std::copy(tag.begin(), tag.end(), withTag.tag.begin());
    // The unchanged box must open first. Otherwise the refusals below could come from a mistake in
    // the vector and would prove nothing.
    ASSERT_NO_THROW(aes256GcmOpen(key, withTag, aad));

    auto flipTag = withTag;
    flipTag.tag[15] ^= 0x01;
    auto flipCipher = withTag;
    flipCipher.ciphertext[0] ^= 0x01;
    auto flipNonce = withTag;
    flipNonce.nonce[11] ^= 0x01;
    auto truncated = withTag;
    // Leaves 59 of the 60 bytes. The ciphertext length goes into the tag, so a shorter text fails
    // even though the bytes that remain are right.
    truncated.ciphertext.pop_back();
    Bytes otherKey = key;
    otherKey[0] ^= 0x01;
    Bytes otherAad = aad;
    otherAad.back() ^= 0x01;

    struct Case {
        const char* name;
        Bytes key;
        AesGcmSealedBox box;
        Bytes aad;
    };
    const Case cases[] = {
        {"flipped tag", key, flipTag, aad},
        {"flipped ciphertext", key, flipCipher, aad},
        {"flipped nonce", key, flipNonce, aad},
        {"truncated ciphertext", key, truncated, aad},
        {"wrong key", otherKey, withTag, aad},
        {"changed additional data", key, withTag, otherAad},
        {"missing additional data", key, withTag, {}},
    };
    for (const auto& c : cases) {
        try {
            aes256GcmOpen(c.key, c.box, c.aad);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const CryptoError& error) {
            // One kind for all seven cases: the caller learns that authentication failed, not
            // which part was wrong.
            EXPECT_EQ(error.kind(), CryptoError::Kind::authenticationFailed) << c.name;
        }
    }
}

TEST(CryptoGcm, RefusesKeysOtherThan256BitsAndEmptyNonces)
{
    struct Case {
        Bytes key;
        Bytes nonce;
        CryptoError::Kind kind;
    };
    // 16 bytes is a valid AES key size but not a 256-bit one, so it is refused like the odd size
    // of 33. Of nonces, just the empty one is tried here; 8 and 60 bytes are accepted in the
    // vector test.
    const Case cases[] = {
        {Bytes(16, 0), Bytes(12, 0), CryptoError::Kind::invalidKeyLength},
        {Bytes(33, 0), Bytes(12, 0), CryptoError::Kind::invalidKeyLength},
        {Bytes(32, 0), Bytes{}, CryptoError::Kind::invalidNonceLength},
    };
    for (const auto& c : cases) {
        try {
            aes256GcmSeal(c.key, c.nonce, toBytes("x"));
            ADD_FAILURE() << "sealed with key " << c.key.size() << " nonce " << c.nonce.size();
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
    }
}

TEST(CryptoGcm, CombinedFormRoundTripsWithARandomNonce)
{
    const Bytes key = randomBytes(32);
    const Bytes message = toBytes("settings bundle");
    const auto box = aes256GcmSealWithRandomNonce(key, message);
    ASSERT_EQ(box.nonce.size(), kGcmStandardNonceByteCount);
    const Bytes combined = box.combined();
    // Nonce, ciphertext, tag: 12 + 15 + 16 = 43 bytes. GCM adds no padding, so the ciphertext is
    // as long as the message.
    ASSERT_EQ(combined.size(), 12 + message.size() + 16);
    EXPECT_EQ(AesGcmSealedBox::fromCombined(combined), box);
    EXPECT_EQ(aes256GcmOpen(key, AesGcmSealedBox::fromCombined(combined)), message);
    // 27 bytes is one short of the 28 that a nonce and a tag need before there is any ciphertext.
    EXPECT_THROW(AesGcmSealedBox::fromCombined(Bytes(27, 0)), CryptoError);
}

TEST(CryptoGcm, TheDirectCombinedFormIsTheBoxesCombinedForm)
{
    const Bytes key = randomBytes(32);
    const Bytes message = toBytes("recovery bundle stream");
    const Bytes combined = aes256GcmSealCombinedWithRandomNonce(key, message);
    ASSERT_EQ(combined.size(), 12 + message.size() + 16);
    // The same bytes the box of that nonce gives, and each form opens the other's.
    const auto box = AesGcmSealedBox::fromCombined(combined);
    // For a given key, nonce and message the result is fixed, so sealing again with the nonce that
    // was drawn must give identical bytes.
    EXPECT_EQ(aes256GcmSeal(key, box.nonce, message).combined(), combined);
    EXPECT_EQ(aes256GcmOpenCombined(key, combined), message);
    EXPECT_EQ(aes256GcmOpenCombined(key, aes256GcmSealWithRandomNonce(key, message).combined()), message);
    // An empty message is still sealed, to 28 bytes of nonce and tag, and opens to empty bytes
    // without an error.
    EXPECT_EQ(aes256GcmOpenCombined(key, aes256GcmSealCombinedWithRandomNonce(key, {})), Bytes{});
    auto flipped = combined;
    // Index 14 is the third ciphertext byte, after the 12-byte nonce, so neither the nonce nor the
    // tag is touched.
    flipped[14] ^= 1;
    EXPECT_THROW(aes256GcmOpenCombined(key, flipped), CryptoError);
    EXPECT_THROW(aes256GcmOpenCombined(key, Bytes(27, 0)), CryptoError);

    // Sealed in place: room for the nonce, then the plaintext, becomes the combined form.
    Bytes buffer(12, 0);
    buffer.insert(buffer.end(), message.begin(), message.end());
    // The call fills the first 12 bytes with the nonce, encrypts the 22 after them and appends the
    // tag, so the buffer grows from 34 to 50 bytes. A caller that left out the 12 bytes of room
    // would lose the start of its message.
    aes256GcmSealCombinedInPlaceWithRandomNonce(key, buffer);
    ASSERT_EQ(buffer.size(), combined.size());
    EXPECT_EQ(aes256GcmSeal(key, AesGcmSealedBox::fromCombined(buffer).nonce, message).combined(), buffer);
    EXPECT_EQ(aes256GcmOpenCombined(key, buffer), message);
}

TEST(CryptoGcm, APlaintextSealedInPiecesIsTheOneShotCombinedFormAndOpensWhereItLies)
{
    const Bytes key = randomBytes(32);
    // Pieces of every size around the cipher's 16-byte block, so that a piece that ends inside a
    // block carries its key stream on into the next.
    const Bytes message = range(0, 256);
    for (const std::size_t pieceSize :
         {std::size_t(1), std::size_t(7), std::size_t(16), std::size_t(33), std::size_t(256)}) {
        // The sealer has its nonce from construction on, so the nonce can be written out before
        // the first piece is sealed.
        Aes256GcmCombinedSealer sealer(key);
        Bytes combined(sealer.nonce().begin(), sealer.nonce().end());
        ASSERT_EQ(combined.size(), kGcmStandardNonceByteCount);
        for (std::size_t offset = 0; offset < message.size(); offset += pieceSize) {
            // The end is held to the message size: in pieces of 33, the eighth starts at 231 and
            // holds just the last 25 bytes.
            Bytes piece(message.begin() + static_cast<std::ptrdiff_t>(offset),
                        message.begin() +
                            static_cast<std::ptrdiff_t>(std::min(message.size(), offset + pieceSize)));
            sealer.sealInPlace(piece);
            combined.insert(combined.end(), piece.begin(), piece.end());
        }
        // The tag covers all the pieces, so it exists only after the last of them and goes at the
        // end.
        const auto tag = sealer.finish();
        combined.insert(combined.end(), tag.begin(), tag.end());
        // The bytes the one-shot seal of that nonce gives, and the one-shot open takes them.
        EXPECT_EQ(aes256GcmSeal(key, AesGcmSealedBox::fromCombined(combined).nonce, message).combined(),
                  combined)
            << pieceSize;
        EXPECT_EQ(aes256GcmOpenCombined(key, combined), message);
        // After finish the sealer takes no more bytes. The refusal must also leave the byte it was
        // given alone, since combined is copied and opened right after this.
        EXPECT_THROW(sealer.sealInPlace(std::span<std::uint8_t>(combined).first(1)), CryptoError);

        // Opened where it lies: the view is the plaintext, inside the buffer after the nonce.
        Bytes inPlace = combined;
        // The result is a view into inPlace, so it is valid only as long as that buffer lives and
        // is not resized.
        const auto opened = aes256GcmOpenCombinedInPlace(key, inPlace);
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), message);
        EXPECT_EQ(opened.data(), inPlace.data() + kGcmStandardNonceByteCount);
    }
    // With no pieces at all, nonce and tag alone must still form a valid combined box for the
    // empty message.
    Aes256GcmCombinedSealer empty(key);
    Bytes nothing(empty.nonce().begin(), empty.nonce().end());
    const auto emptyTag = empty.finish();
    nothing.insert(nothing.end(), emptyTag.begin(), emptyTag.end());
    EXPECT_EQ(aes256GcmOpenCombined(key, nothing), Bytes{});
    // A wrong key size is refused by the constructor, before a nonce can be read or a piece
    // sealed.
    EXPECT_THROW(Aes256GcmCombinedSealer(Bytes(16, 0)), CryptoError);

    // A box that fails its tag leaves nothing of the plaintext behind in the buffer.
    Bytes tampered = aes256GcmSealCombinedWithRandomNonce(key, message);
    // Byte 20 is the ninth ciphertext byte, so the tag no longer matches.
    tampered[20] ^= 1;
    EXPECT_THROW(aes256GcmOpenCombinedInPlace(key, tampered), CryptoError);
    // The part between the 12-byte nonce and the 16-byte tag must be all zeros. The message holds
    // just one zero byte among its 256, so plaintext left in place could not pass for a wiped
    // buffer.
    EXPECT_EQ(Bytes(tampered.begin() + 12, tampered.end() - 16), Bytes(message.size(), 0));
    Bytes shortBox(27, 0);
    EXPECT_THROW(aes256GcmOpenCombinedInPlace(key, shortBox), CryptoError);
    // The key that sealed this box is a temporary and already gone, so the box is well formed but
    // cannot match the key used to open it.
    Bytes wrongKey = aes256GcmSealCombinedWithRandomNonce(randomBytes(32), message);
    EXPECT_THROW(aes256GcmOpenCombinedInPlace(key, wrongKey), CryptoError);
}

TEST(CryptoRandom, FillsTheRequestedCountWithDifferingBytes)
{
    EXPECT_TRUE(randomBytes(0).empty());
    const Bytes a = randomBytes(32);
    const Bytes b = randomBytes(32);
    ASSERT_EQ(a.size(), 32u);
    // Two equal 256-bit draws mean the source is broken, not unlucky.
    EXPECT_NE(a, b);
    // A buffer that was sized but never filled would be all zeros.
    EXPECT_NE(a, Bytes(32, 0));
}

TEST(CryptoCompare, ConstantTimeEqualComparesContentAndLength)
{
    EXPECT_TRUE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
    // The shorter value is a prefix of the longer one, so comparing just the bytes they share
    // would wrongly call them equal.
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2}));
}
