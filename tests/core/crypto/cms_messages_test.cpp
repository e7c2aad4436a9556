// CMS messages against the openssl tool in both directions, and what each
// failure does to the module state.
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <cstring>
#include <string>
#include <vector>

#include <viro/core_crypto.h>

#include "crypto_fixtures.hpp"

namespace {

using namespace viro::test::crypto;

// Locks each blob in this file apart from the legacy one in the _tmsSign test, which has a
// 20-character password of its own.
constexpr const char* kPassword = "a-password-of-26-character";

// The module's functions take int32_t lengths. The longest buffers here are envelopes of a little
// over 16 MiB, far below the limit of that type, so the cast loses nothing.
int32_t len(const std::string& bytes) { return static_cast<int32_t>(bytes.size()); }

// The bytes are a std::string because contents may hold zero bytes and carry their own length. The
// name only labels a failure through SCOPED_TRACE.
struct Payload {
    const char* name;
    std::string bytes;
};

// Contents that go wrong in different ways: nothing at all, bytes at which a C string would end,
// line ends that a text conversion would rewrite, and a size whose length field needs three bytes
// (262144 is above 65535). The zero bytes need the explicit count 4, since a plain literal would
// stop at the first of them.
std::vector<Payload> payloads() {
    return {
        {"empty", ""},
        {"zero bytes", std::string("\0\0a\0", 4)},
        {"CR LF and lone LF", "line one\r\nline two\nline three\r\n"},
        {"256 KiB of binary", binaryPayload(256 * 1024)},
    };
}

struct Signed {
    int type;
    bool detached;
};

// Decodes only as far as needed to name the outer content type. Bytes that do not decode give
// NID_undef, which differs from both types the tests expect, so a bad message fails the caller's
// comparison without a separate check.
Signed inspect(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    CMS_ContentInfo* message = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    if (message == nullptr) return {NID_undef, false};
    // Both values are copied out before the free, because CMS_get0_type returns a pointer into the
    // message. Comparing with 1 turns an error result of CMS_is_detached into false.
    Signed s{OBJ_obj2nid(CMS_get0_type(message)), CMS_is_detached(message) == 1};
    CMS_ContentInfo_free(message);
    return s;
}

// Runs its tests once for each key kind. SetUp builds an identity and its blob but loads nothing,
// so a test that needs the module's key, certificate and recipients has to call load() first.
class CmsMessages : public FreshModule, public testing::WithParamInterface<KeyKind> {
protected:
    // The base class has to run first: it resets the module's global state, so that nothing loaded
    // by an earlier test can make this one pass.
    void SetUp() override {
        FreshModule::SetUp();
        id = fixtures.identity(GetParam());
        blob = fixtures.pkcs12(id, kPassword, Pkcs12Kind::Modern);
    }

    // A failing ASSERT returns from this helper only; the test that called it carries on with its
    // next statement.
    void load() {
        _parseCertificate(blob.data(), len(blob), kPassword);
        ASSERT_NE(key, nullptr);
    }

    // The tool's verdict on a signed message: status 0 and the embedded
    // content, checked against the signer's certificate as the only trust.
    ToolResult verify(const std::string& message) {
        // With -binary the tool leaves line ends alone, so its output can be compared with the
        // payload byte for byte. The signer's certificate can serve as the CA file because the
        // fixtures sign it with its own key.
        return fixtures.openssl("cms -verify -inform DER -binary -in IN -out OUT -CAfile " + id.certFile.string(),
                                message);
    }

    // Opens a message with the key and certificate files alone, so the verdict does not depend on
    // what the module has loaded at that moment.
    ToolResult decryptWithTool(const std::string& message) {
        return fixtures.openssl("cms -decrypt -inform DER -binary -in IN -out OUT -recip " + id.certFile.string() +
                                    " -inkey " + id.keyFile.string(),
                                message);
    }

    // Owns the temporary directory that id.certFile and id.keyFile point into, so those paths hold
    // for as long as the test object lives.
    CryptoFixtures fixtures;
    Identity id;
    std::string blob;
};

// Takes each payload along three routes: from the loaded recipients to the tool and back into the
// module, from a certificate given with the call to the tool, and from the tool into the module.
TEST_P(CmsMessages, EncryptedMessagesOpenWithTheToolAndBack) {
    load();
    for (const auto& payload : payloads()) {
        SCOPED_TRACE(payload.name);
        const std::string envelope = take(_encrypt(payload.bytes.data(), len(payload.bytes)));
        ASSERT_FALSE(envelope.empty());
        EXPECT_EQ(inspect(envelope).type, NID_pkcs7_enveloped);
        const ToolResult opened = decryptWithTool(envelope);
        EXPECT_EQ(opened.status, 0) << opened.diagnostics;
        EXPECT_EQ(opened.output, payload.bytes);
        EXPECT_EQ(take(_decrypt(envelope.data(), len(envelope))), payload.bytes);

        // The recipient comes from the DER bytes in the call here, so the tool's success shows
        // that those bytes were used to address the message.
        const std::string forCert =
            take(_encryptWithCert(payload.bytes.data(), len(payload.bytes), id.certDer.data(), len(id.certDer)));
        ASSERT_FALSE(forCert.empty());
        const ToolResult openedForCert = decryptWithTool(forCert);
        EXPECT_EQ(openedForCert.status, 0) << openedForCert.diagnostics;
        EXPECT_EQ(openedForCert.output, payload.bytes);

        const ToolResult sealed = fixtures.openssl(
            "cms -encrypt -aes256 -binary -outform DER -in IN -out OUT " + id.certFile.string(), payload.bytes);
        ASSERT_EQ(sealed.status, 0) << sealed.diagnostics;
        std::string opened2;
        // take() returns an empty string for a null block as well, so for the empty payload the
        // comparison below would also hold after a refusal. The silent stderr tells the two apart,
        // since a refusal prints a line there.
        const Captured c = capture([&] { opened2 = take(_decrypt(sealed.output.data(), len(sealed.output))); });
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(opened2, payload.bytes);
    }
}

// Decryption reads the ciphertext where the caller holds it when the message
// is DER; messages in other encodings (indefinite lengths as streaming
// encoders write them), other content types and contents with four-byte
// lengths must open the same.
TEST_P(CmsMessages, StreamedAndLargeMessagesOpenAsWell) {
    load();
    const std::string small = binaryPayload(70 * 1024);
    const ToolResult streamed = fixtures.openssl(
        "cms -encrypt -aes256 -binary -stream -outform DER -in IN -out OUT " + id.certFile.string(), small);
    ASSERT_EQ(streamed.status, 0) << streamed.diagnostics;
    // Guards the read of index 1 below. Byte 0 is the tag of the outer SEQUENCE and byte 1 its
    // length, where 0x80 announces an indefinite length; without that check the test could pass on
    // an ordinary DER message.
    ASSERT_GE(streamed.output.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(streamed.output[1]), 0x80) << "not indefinite-length";
    EXPECT_EQ(take(_decrypt(streamed.output.data(), len(streamed.output))), small);

    // Authenticated enveloped data is decoded whole, and its tag is checked.
    const ToolResult authenticated = fixtures.openssl(
        "cms -encrypt -aes-256-gcm -binary -outform DER -in IN -out OUT " + id.certFile.string(), small);
    ASSERT_EQ(authenticated.status, 0) << authenticated.diagnostics;
    EXPECT_EQ(take(_decrypt(authenticated.output.data(), len(authenticated.output))), small);
    std::string forged = authenticated.output;
    forged.back() ^= 0x01;  // the last byte of the tag, which ends the message
    MemoryStruct notAuthentic{};
    capture([&] { notAuthentic = _decrypt(forged.data(), len(forged)); });
    EXPECT_EQ(notAuthentic.memory, nullptr);

    // 16777216 + 37 bytes is above 16777215, the largest length that three bytes can hold, so the
    // content needs a four-byte length field.
    const std::string large = binaryPayload((16 << 20) + 37);
    const std::string envelope = take(_encrypt(large.data(), len(large)));
    ASSERT_GT(envelope.size(), large.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a mismatch.
    EXPECT_TRUE(take(_decrypt(envelope.data(), len(envelope))) == large);
    std::string flipped = envelope;
    // Index size - 17 is the last byte of the ciphertext block before the final one, and in CBC
    // mode a flipped bit there flips the same bit of the final plaintext byte. 37 bytes leave 5 in
    // the last block, so the padding is eleven bytes of 0x0b; the last one becomes 0x2b, or 43,
    // more than a block of 16 can hold.
    flipped[flipped.size() - 17] ^= 0x20;  // breaks the padding of the last block
    MemoryStruct refused{};
    const Captured c = capture([&] { refused = _decrypt(flipped.data(), len(flipped)); });
    EXPECT_EQ(refused.memory, nullptr);
    EXPECT_TRUE(startsWith(c.err, "Error Decrypting Data\n")) << c.err;
}

// The ciphertext is written straight into the result block between the
// bytes around it, so the message must be exactly what OpenSSL's encoder
// writes for it, whatever width the length fields take: payload sizes step
// across 128, 256 and 65536 bytes of content and of each enclosing element.
TEST_P(CmsMessages, EncryptedMessagesAreTheEncodersOwnBytesAtEveryLengthWidth) {
    load();
    std::vector<std::size_t> sizes;
    // Gives 43 sizes from 0 to 294. As 7 shares no factor with the block size of 16, they reach
    // every remainder and with it every padding length.
    for (std::size_t n = 0; n < 300; n += 7) sizes.push_back(n);
    // These sizes are whole blocks, so padding adds a full 16 bytes. A payload of 65504 makes
    // 65520 bytes of ciphertext, which fits two length bytes, and the next one, 65520, makes
    // 65536, which needs three. The enclosing elements are longer and cross that limit at smaller
    // payloads.
    for (std::size_t n = 65536 - 512; n <= 65536 + 16; n += 16) sizes.push_back(n);
    // 16777176 bytes are padded to 16777184, 31 below the three-byte limit of 16777215; the
    // recipient data around them takes the outer elements past it.
    sizes.push_back((16u << 20) - 40);  // content in three length bytes, the rest in four
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string payload = binaryPayload(size);
        const std::string envelope = take(_encrypt(payload.data(), len(payload)));
        ASSERT_FALSE(envelope.empty());
        const auto* cursor = reinterpret_cast<const unsigned char*>(envelope.data());
        CMS_ContentInfo* decoded = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(envelope.size()));
        ASSERT_NE(decoded, nullptr);
        // The decoder moves the cursor to the end of what it consumed, so this shows that the
        // result block holds the message and nothing after it.
        EXPECT_EQ(cursor, reinterpret_cast<const unsigned char*>(envelope.data()) + envelope.size());
        // A null pointer makes i2d_CMS_ContentInfo allocate the buffer itself, which is why
        // OPENSSL_free releases it below.
        unsigned char* again = nullptr;
        const int size2 = i2d_CMS_ContentInfo(decoded, &again);
        // The order of the conditions matters: memcmp runs only once the encoder has succeeded and
        // the lengths agree, so it never reads a null or shorter buffer. The verdict is kept in a
        // variable so that both objects are freed before it is reported.
        const bool same = size2 >= 0 && static_cast<std::size_t>(size2) == envelope.size() &&
                          std::memcmp(again, envelope.data(), envelope.size()) == 0;
        OPENSSL_free(again);
        CMS_ContentInfo_free(decoded);
        EXPECT_TRUE(same);
        EXPECT_TRUE(take(_decrypt(envelope.data(), len(envelope))) == payload);
    }
    const ToolResult opened = decryptWithTool(take(_encrypt("across the tool", 15)));
    EXPECT_EQ(opened.output, "across the tool") << opened.diagnostics;
}

// Signs each payload twice, with the identity loaded in the module and with one that _tmsSign
// opens from the blob in the call, and holds both messages to the same checks.
TEST_P(CmsMessages, SignedMessagesEmbedTheContentAndVerifyWithTheTool) {
    load();
    for (const auto& payload : payloads()) {
        SCOPED_TRACE(payload.name);
        const std::string fromModule = take(_sign(payload.bytes.data(), len(payload.bytes)));
        const std::string fromBlob =
            take(_tmsSign(payload.bytes.data(), len(payload.bytes), blob.data(), len(blob), kPassword));
        for (const auto& message : {fromModule, fromBlob}) {
            ASSERT_FALSE(message.empty());
            const Signed s = inspect(message);
            EXPECT_EQ(s.type, NID_pkcs7_signed);
            // An embedded content has to be present even for the empty payload, where a missing
            // content and an empty one are different encodings.
            EXPECT_FALSE(s.detached);
            const ToolResult verified = verify(message);
            EXPECT_EQ(verified.status, 0) << verified.diagnostics;
            EXPECT_EQ(verified.output, payload.bytes);
        }
    }
}

// The lambda supplies the suffix of the test names, which googletest requires to be unique. A
// further key kind in the list would also be called Ec here, so the two have to change together.
INSTANTIATE_TEST_SUITE_P(Keys, CmsMessages, testing::Values(KeyKind::Rsa, KeyKind::Ec),
                         [](const auto& info) { return info.param == KeyKind::Rsa ? "Rsa" : "Ec"; });

class CmsFailures : public FreshModule {};
class CmsFlags : public FreshModule {};

// Walks through the states in order: nothing loaded, a full identity, the key alone after a
// failure, and the full identity again after a reload. Each step relies on what the one before
// left behind.
TEST_F(CmsFailures, EncryptWithoutRecipientsFailsAndAFailedEncryptEmptiesCertAndRecipients) {
    CryptoFixtures fixtures;
    const Identity id = fixtures.identity(KeyKind::Ec);
    const std::string blob = fixtures.pkcs12(id, kPassword, Pkcs12Kind::Modern);

    MemoryStruct result{};
    Captured c = capture([&] { result = _encrypt("x", 1); });
    EXPECT_EQ(result.memory, nullptr);
    EXPECT_EQ(result.size, 0u);
    EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n")) << c.err;
    EXPECT_EQ(c.out, "");

    _parseCertificate(blob.data(), len(blob), kPassword);
    // Kept only for comparing addresses later; the module still owns the key.
    EVP_PKEY* loadedKey = key;
    // The recipients are loaded this time, so it is the negative length that makes the call fail.
    c = capture([&] { result = _encrypt("x", -2); });
    EXPECT_EQ(result.memory, nullptr);
    EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n"));
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(recips, nullptr);
    EXPECT_EQ(key, loadedKey);

    // The arguments are good, but the failure before has emptied the recipients, so the call fails
    // as it did with nothing loaded.
    c = capture([&] { result = _encrypt("x", 1); });
    EXPECT_EQ(result.memory, nullptr);
    // The key alone still opens what was sent to it.
    const std::string message = take(_encryptWithCert("kept", 4, id.certDer.data(), len(id.certDer)));
    EXPECT_EQ(take(_decrypt(message.data(), len(message))), "kept");

    // Loading the blob again is enough to recover; no reset of the module is needed after a failed
    // encryption.
    _parseCertificate(blob.data(), len(blob), kPassword);
    EXPECT_FALSE(take(_encrypt("x", 1)).empty());
}

TEST_F(CmsFailures, EncryptWithCertRefusesBytesThatAreNoCertificate) {
    CryptoFixtures fixtures;
    const Identity id = fixtures.identity(KeyKind::Rsa);
    const std::string blob = fixtures.pkcs12(id, kPassword, Pkcs12Kind::Modern);
    _parseCertificate(blob.data(), len(blob), kPassword);
    // The three addresses are compared after each refused input. Equal pointers show that the call
    // neither released nor replaced what was loaded.
    EVP_PKEY* const k = key;
    X509* const c0 = cert;
    STACK_OF(X509)* const r = recips;

    // The outer SEQUENCE still announces the full length, so the decoder runs out of bytes ten
    // short of the end.
    const std::string truncated = id.certDer.substr(0, id.certDer.size() - 10);
    struct Input {
        const char* what;
        const void* data;
        int32_t length;
    };
    // The last three entries part pointer from length: a good pointer with a length of 0 or -1,
    // then a null pointer with a plausible length, so one argument at a time is the cause of the
    // refusal.
    const Input inputs[] = {
        {"text", "not a certificate", 17},
        {"truncated certificate", truncated.data(), len(truncated)},
        {"PEM instead of DER", id.certPem.data(), len(id.certPem)},
        {"no bytes", id.certDer.data(), 0},
        {"negative length", id.certDer.data(), -1},
        {"null pointer", nullptr, 10},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.what);
        MemoryStruct result{};
        const Captured c = capture([&] { result = _encryptWithCert("x", 1, input.data, input.length); });
        EXPECT_EQ(result.memory, nullptr);
        // The first line for a refused certificate is longer than the plain one of _encrypt, and
        // the line end in the prefix pins it in full. What follows it is left open.
        EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data | 18B3C6E9-810B-469A-9CF3-475847E2C73D\n")) << c.err;
        EXPECT_EQ(key, k);
        EXPECT_EQ(cert, c0);
        EXPECT_EQ(recips, r);
    }
}

// Tries a foreign message before a key is loaded, then a row of bad messages with a key in place,
// and ends by opening a good one.
TEST_F(CmsFailures, DecryptRefusesForeignAndMalformedMessagesWithoutTouchingTheModule) {
    CryptoFixtures fixtures;
    const Identity mine = fixtures.identity(KeyKind::Rsa);
    const Identity other = fixtures.identity(KeyKind::Rsa);
    const std::string blob = fixtures.pkcs12(mine, kPassword, Pkcs12Kind::Modern);

    // Encrypting to a given certificate works with nothing loaded, which lets the first refusal
    // below be tested on a module without a key.
    const std::string forOther = take(_encryptWithCert("secret", 6, other.certDer.data(), len(other.certDer)));
    ASSERT_FALSE(forOther.empty());
    Captured c = capture([&] { EXPECT_EQ(take(_decrypt(forOther.data(), len(forOther))), ""); });
    EXPECT_TRUE(startsWith(c.err, "Error Decrypting Data\n")) << "without a key";

    _parseCertificate(blob.data(), len(blob), kPassword);
    EVP_PKEY* const k = key;
    X509* const c0 = cert;
    STACK_OF(X509)* const r = recips;
    const std::string mineMessage = take(_encrypt("payload", 7));
    const std::string signedMessage = take(_sign("payload", 7));
    // A message ends with its ciphertext. With 16 content bytes the last
    // block is all padding (0x10); changing the block before it turns the
    // final padding byte into 0x30, which no valid padding has.
    std::string badPadding = take(_encrypt("sixteen bytes!!!", 16));
    // Keeps the index below in range: size - 17 would wrap around for a shorter message.
    ASSERT_GT(badPadding.size(), 17u);
    badPadding[badPadding.size() - 17] ^= 0x20;
    // The inputs fail at different stages: no recipient entry fits the key, the encoding ends 20
    // bytes early, the content type is wrong, or only the last block turns out bad. The caller
    // still sees the same first line and an empty record each time.
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"for another certificate", forOther},
        {"truncated", mineMessage.substr(0, mineMessage.size() - 20)},
        {"signed, not enveloped", signedMessage},
        {"padding broken", badPadding},
        {"garbage", "\x30\x03\x02\x01\x00"},
        {"empty", ""},
    };
    for (const auto& [what, message] : inputs) {
        SCOPED_TRACE(what);
        MemoryStruct result{};
        c = capture([&] { result = _decrypt(message.data(), len(message)); });
        EXPECT_EQ(result.memory, nullptr);
        EXPECT_EQ(result.size, 0u);
        EXPECT_TRUE(startsWith(c.err, "Error Decrypting Data\n")) << c.err;
        EXPECT_EQ(key, k);
        EXPECT_EQ(cert, c0);
        EXPECT_EQ(recips, r);
    }
    // Equal pointers do not show that the objects still work, so the loaded key has to open its
    // own message once more.
    EXPECT_EQ(take(_decrypt(mineMessage.data(), len(mineMessage))), "payload");
}

// A content key that does not unwrap is replaced by a random one, so such a
// message fails where a broken padding fails, with the same diagnostics, and
// an attacker learns nothing about the key wrap from the answer. (With the
// random key the padding may happen to look valid; what comes out is then
// never the content.)
TEST_F(CmsFailures, ACorruptKeyWrapFailsLikeABrokenPadding) {
    CryptoFixtures fixtures;
    // The key has to be RSA: the search for the wrapped key below relies on its length of 256
    // bytes.
    const Identity mine = fixtures.identity(KeyKind::Rsa);
    const std::string blob = fixtures.pkcs12(mine, kPassword, Pkcs12Kind::Modern);
    _parseCertificate(blob.data(), len(blob), kPassword);
    const std::string content = "sixteen bytes!!!";

    std::string badPadding = take(_encrypt(content.data(), len(content)));
    badPadding[badPadding.size() - 17] ^= 0x20;
    MemoryStruct refused{};
    const Captured paddingFailure = capture([&] { refused = _decrypt(badPadding.data(), len(badPadding)); });
    ASSERT_EQ(refused.memory, nullptr);

    std::string badWrap = take(_encrypt(content.data(), len(content)));
    // The wrapped key is the 256-byte string of the RSA-2048 recipient.
    const std::size_t wrapped = badWrap.find(std::string("\x04\x82\x01\x00", 4));
    ASSERT_NE(wrapped, std::string::npos);
    // Skips the four header bytes and changes one bit of byte 100 of the wrapped key. The lengths
    // stay as they were, so the message still decodes and the fault shows only at the unwrapping.
    badWrap[wrapped + 4 + 100] ^= 0x01;
    MemoryStruct opened{};
    const Captured wrapFailure = capture([&] { opened = _decrypt(badWrap.data(), len(badWrap)); });
    // Both outcomes are legitimate, because the random key differs from run to run. A refusal must
    // match the padding failure in both streams; an accepted message must not give the content.
    if (opened.memory == nullptr) {
        EXPECT_EQ(wrapFailure.err, paddingFailure.err);
        EXPECT_EQ(wrapFailure.out, paddingFailure.out);
    } else {
        EXPECT_NE(take(opened), content);
    }
}

// Bytes after a message are not part of it; the message opens as before.
TEST_F(CmsFailures, BytesAfterAMessageAreIgnored) {
    CryptoFixtures fixtures;
    const Identity mine = fixtures.identity(KeyKind::Rsa);
    const std::string blob = fixtures.pkcs12(mine, kPassword, Pkcs12Kind::Modern);
    _parseCertificate(blob.data(), len(blob), kPassword);
    // The ten extra bytes start with 0x30 0x80, as a second message of indefinite length would, so
    // a decoder that read on would find something to parse.
    const std::string followed = take(_encrypt("payload", 7)) + std::string("\x30\x80trailing", 10);
    EXPECT_EQ(take(_decrypt(followed.data(), len(followed))), "payload");
}

// Brings the module into a state where key and certificate belong to different identities, and
// then checks which of the three objects survive the failed signature.
TEST_F(CmsFailures, AFailedSignReleasesOnlyTheCertificate) {
    CryptoFixtures fixtures;
    const Identity first = fixtures.identity(KeyKind::Ec);
    const Identity second = fixtures.identity(KeyKind::Ec);
    const std::string firstBlob = fixtures.pkcs12(first, kPassword, Pkcs12Kind::Modern);
    const std::string secondBlob = fixtures.pkcs12(second, kPassword, Pkcs12Kind::Modern);

    MemoryStruct result{};
    Captured c = capture([&] { result = _sign("x", 1); });
    EXPECT_EQ(result.memory, nullptr);
    EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n")) << "nothing loaded";

    // The second blob's key with the first certificate: they do not match.
    _parseCertificate(firstBlob.data(), len(firstBlob), kPassword);
    // Called for its effect on the module's key. The returned block belongs to the caller and is
    // not needed, so it is freed at once.
    std::free(_getCert(secondBlob.data(), len(secondBlob), kPassword).memory);
    EVP_PKEY* const k = key;
    STACK_OF(X509)* const r = recips;
    c = capture([&] { result = _sign("x", 1); });
    EXPECT_EQ(result.memory, nullptr);
    EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n"));
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(key, k);
    EXPECT_EQ(recips, r);
    // The list kept its own certificate.
    const std::string message = take(_encrypt("after", 5));
    const ToolResult opened = fixtures.openssl("cms -decrypt -inform DER -binary -in IN -out OUT -recip " +
                                                   first.certFile.string() + " -inkey " + first.keyFile.string(),
                                               message);
    EXPECT_EQ(opened.output, "after") << opened.diagnostics;

    c = capture([&] { result = _sign("x", 1); });
    EXPECT_EQ(result.memory, nullptr) << "no certificate any more";
}

// The password given is the right one without its last character, so a comparison that stopped
// early or cut the password short would accept it.
TEST_F(CmsFailures, TmsSignWithAWrongPasswordKeepsTheLoadedIdentity) {
    CryptoFixtures fixtures;
    const Identity id = fixtures.identity(KeyKind::Rsa);
    const std::string legacy = fixtures.pkcs12(id, "twenty-characters-20", Pkcs12Kind::Legacy);
    const std::string modern = fixtures.pkcs12(id, kPassword, Pkcs12Kind::Modern);
    _parseCertificate(modern.data(), len(modern), kPassword);
    EVP_PKEY* const k = key;
    X509* const c0 = cert;
    STACK_OF(X509)* const r = recips;

    MemoryStruct result{};
    const Captured c = capture([&] { result = _tmsSign("x", 1, legacy.data(), len(legacy), "twenty-characters-2"); });
    EXPECT_EQ(result.memory, nullptr);
    // The two streams report different layers: the refused blob on stdout and the failed signature
    // on stderr.
    EXPECT_EQ(c.out, "Error verifying PKCS#12 file\n");
    EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n"));
    EXPECT_EQ(key, k);
    EXPECT_EQ(cert, c0);
    EXPECT_EQ(recips, r);
    // The same blob signs with the full password, so the refusal above was due to the password and
    // not to the legacy encryption.
    EXPECT_FALSE(take(_tmsSign("x", 1, legacy.data(), len(legacy), "twenty-characters-20")).empty());
}

// flags is a global that the calls read when they run, so the test sets it before one call and
// puts it back before the next. A value left over would change the result of the opposite
// direction.
TEST_F(CmsFlags, EveryCallUsesTheModuleFlags) {
    CryptoFixtures fixtures;
    const Identity id = fixtures.identity(KeyKind::Ec);
    const std::string blob = fixtures.pkcs12(id, kPassword, Pkcs12Kind::Modern);
    _parseCertificate(blob.data(), len(blob), kPassword);
    // The steps below put CMS_BINARY back as the normal value, which is only right if the module
    // starts with it.
    ASSERT_EQ(flags, CMS_BINARY);

    // Without CMS_BINARY the content is taken as text: line feeds become CR LF.
    flags = 0;
    const std::string text = take(_encryptWithCert("a\nb", 3, id.certDer.data(), len(id.certDer)));
    // Restored before decrypting, so that the CR LF seen below can only come from the encryption.
    flags = CMS_BINARY;
    EXPECT_EQ(take(_decrypt(text.data(), len(text))), "a\r\nb");
    const std::string binary = take(_encrypt("a\nb", 3));
    EXPECT_EQ(take(_decrypt(binary.data(), len(binary))), "a\nb");

    // CMS_TEXT adds a MIME header on the way in and strips it on the way out.
    flags = CMS_TEXT;
    // CMS_BINARY is absent here, so the line feed is converted in addition to the header being
    // added.
    const std::string mime = take(_encrypt("a\nb", 3));
    EXPECT_EQ(take(_decrypt(mime.data(), len(mime))), "a\r\nb");
    flags = CMS_BINARY;
    // The same message read as binary shows what was really encrypted: the header, an empty line
    // and the converted text.
    EXPECT_EQ(take(_decrypt(mime.data(), len(mime))), "Content-Type: text/plain\r\n\r\na\r\nb");

    flags = CMS_BINARY | CMS_DETACHED;
    const std::string detached = take(_sign("content", 7));
    flags = CMS_BINARY;
    EXPECT_TRUE(inspect(detached).detached);
}

}  // namespace
