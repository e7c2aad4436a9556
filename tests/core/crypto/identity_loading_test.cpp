// Loading identities from PKCS#12 blobs and PEM files, extracting and
// checking certificates, and what each failure does to the module state.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include <viro/core_crypto.h>

#include "core/crypto/module_state.hpp"
#include "crypto_fixtures.hpp"

namespace {

using namespace viro::test::crypto;

// Exercises the entry points that open PKCS#12 blobs and PEM files, and checks what each outcome
// leaves in the globals key, cert and recips. Blobs go through _parseCertificate, _getCert,
// _validateCertificate and _tmsSign, with console output captured to tell which stage failed. A
// blob that fails the password check leaves the globals alone; a later failure clears key and
// certificate in _parseCertificate, but the key alone in _getCert. The recipient list survives
// these failures. Snapshots compare addresses, so tests that need the contents as well encode the
// certificate with derOf.
struct ModuleState {
    EVP_PKEY* key;
    X509* cert;
    STACK_OF(X509) * recips;
    bool operator==(const ModuleState&) const = default;
};

// The snapshot takes no reference on the objects. Once a later load has replaced them, its
// pointers are good for comparison only.
ModuleState moduleState() { return {key, cert, recips}; }

// With a null output pointer i2d_X509 allocates the buffer itself, so it has to be released with
// OPENSSL_free. A failed encoding gives an empty string, which matches no real certificate.
std::string derOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(size > 0 ? size : 0));
    OPENSSL_free(der);
    return bytes;
}

int32_t len(const std::string& bytes) { return static_cast<int32_t>(bytes.size()); }

// Passwords of the lengths that matter: shorter than, exactly and longer than
// 20 characters.
const std::string kPassword12 = "p4ss-w0rd-12";
const std::string kPassword20 = "twenty-characters-20";
const std::string kPassword32 = "thirty-two-characters-long-pw-32";

class Pkcs12Opening : public FreshModule {};

// The module is reset once for the whole test, not for each row, so from the second row on every
// load also has to replace the identity of the row before.
TEST_F(Pkcs12Opening, EveryPathOpensModernAndLegacyBlobsWithAnyPasswordLength) {
    CryptoFixtures fixtures;
    struct Row {
        KeyKind keyKind;
        Pkcs12Kind kind;
        std::string password;
    };
    // Legacy rows come first: the first blob this process opens uses RC2, so
    // the older algorithms must be available without any earlier signing.
    const std::vector<Row> rows = {
        {KeyKind::Rsa, Pkcs12Kind::Legacy, kPassword12}, {KeyKind::Ec, Pkcs12Kind::Legacy, kPassword20},
        {KeyKind::Rsa, Pkcs12Kind::Legacy, kPassword32}, {KeyKind::Ec, Pkcs12Kind::Modern, kPassword12},
        {KeyKind::Rsa, Pkcs12Kind::Modern, kPassword20}, {KeyKind::Ec, Pkcs12Kind::Modern, kPassword32},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.kind == Pkcs12Kind::Legacy ? "legacy" : "modern") << " blob, "
                                        << (row.keyKind == KeyKind::Rsa ? "RSA" : "EC") << " key, "
                                        << row.password.size() << "-character password");
        const Identity id = fixtures.identity(row.keyKind);
        const std::string blob = fixtures.pkcs12(id, row.password, row.kind);
        const char* password = row.password.c_str();

        const Captured loading = capture([&] { _parseCertificate(blob.data(), len(blob), password); });
        EXPECT_EQ(loading.out, "");
        EXPECT_EQ(loading.err, "");
        // These are fatal assertions because the lines below hand the pointers to OpenSSL.
        ASSERT_NE(key, nullptr);
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(derOf(cert), id.certDer);
        ASSERT_NE(recips, nullptr);
        // The count stays at one on the second and later rows too, which shows that a load
        // replaces the recipient list instead of adding to it.
        ASSERT_EQ(sk_X509_num(recips), 1);
        EXPECT_EQ(X509_cmp(sk_X509_value(recips, 0), cert), 0);

        std::string extracted;
        // The call runs inside a void lambda, so its result leaves through a captured variable;
        // take() also frees the block.
        const Captured getting = capture([&] { extracted = take(_getCert(blob.data(), len(blob), password)); });
        EXPECT_EQ(extracted, id.certDer);
        EXPECT_EQ(getting.out + getting.err, "");

        EXPECT_TRUE(_validateCertificate(blob.data(), len(blob), password));

        std::string signedMessage;
        // Signing gets the blob and password directly and has to open them itself. Only a
        // non-empty result and silent streams are required here; the signature is not verified.
        const Captured signing = capture(
            [&] { signedMessage = take(_tmsSign("data", 4, blob.data(), len(blob), password)); });
        EXPECT_FALSE(signedMessage.empty());
        EXPECT_EQ(signing.out + signing.err, "");
    }
}

// "No password" has two encodings in PKCS#12; an empty or absent password
// opens a file made with either, in every path. Any other password is still
// checked in full.
TEST_F(Pkcs12Opening, EmptyAndAbsentPasswordsOpenBothEncodingsOfNoPassword) {
    CryptoFixtures fixtures;
    struct Blob {
        const char* what;
        NoPassword encoding;
        Pkcs12Kind kind;
    };
    // Both encodings are crossed with both algorithm sets, because the encoding changes the bytes
    // fed to key derivation independently of the cipher in use.
    const Blob blobs[] = {
        {"empty string, legacy algorithms", NoPassword::EmptyString, Pkcs12Kind::Legacy},
        {"empty string, modern algorithms", NoPassword::EmptyString, Pkcs12Kind::Modern},
        {"null password, as Windows exports", NoPassword::Null, Pkcs12Kind::Legacy},
        {"null password, modern algorithms", NoPassword::Null, Pkcs12Kind::Modern},
    };
    for (const auto& b : blobs) {
        const Identity id = fixtures.identity(KeyKind::Ec);
        const std::string blob = fixtures.pkcs12(id, b.encoding, b.kind);
        // The cast gives both elements the type const char*; a bare nullptr beside a string
        // literal would leave the list without a common type to deduce.
        for (const char* password : {"", static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(testing::Message() << b.what << ", opened with " << (password ? "\"\"" : "NULL"));
            // Without this reset, the identity left by the previous password would satisfy the
            // pointer checks even if the present load did nothing.
            viro::crypto::resetModuleState();
            const Captured loading = capture([&] { _parseCertificate(blob.data(), len(blob), password); });
            EXPECT_EQ(loading.out + loading.err, "");
            ASSERT_NE(cert, nullptr);
            EXPECT_EQ(derOf(cert), id.certDer);
            EXPECT_NE(key, nullptr);

            std::string extracted;
            const Captured getting = capture([&] { extracted = take(_getCert(blob.data(), len(blob), password)); });
            EXPECT_EQ(extracted, id.certDer);
            EXPECT_EQ(getting.out + getting.err, "");

            // Starts as the opposite of the expected answer, so a pass can only come from the
            // call.
            bool valid = false;
            const Captured validating = capture([&] { valid = _validateCertificate(blob.data(), len(blob), password); });
            EXPECT_TRUE(valid);
            EXPECT_EQ(validating.out, "");

            std::string signedMessage;
            const Captured signing = capture(
                [&] { signedMessage = take(_tmsSign("data", 4, blob.data(), len(blob), password)); });
            EXPECT_FALSE(signedMessage.empty());
            EXPECT_EQ(signing.out + signing.err, "");
        }
        // A single space must not be trimmed to nothing, and a short password must not be taken
        // for an absent one. Both have to fail at the verification step, which the exact message
        // shows.
        for (const char* wrong : {" ", "x"}) {
            SCOPED_TRACE(testing::Message() << b.what << ", a one-character password");
            bool valid = true;
            const Captured c = capture([&] { valid = _validateCertificate(blob.data(), len(blob), wrong); });
            EXPECT_FALSE(valid);
            EXPECT_EQ(c.out, "Error verifying PKCS#12 file\n");
        }
    }
}

TEST_F(Pkcs12Opening, WrongPasswordsLeaveTheModuleAloneInEveryPath) {
    CryptoFixtures fixtures;
    const Identity loaded = fixtures.identity(KeyKind::Ec);
    const std::string loadedBlob = fixtures.pkcs12(loaded, kPassword12, Pkcs12Kind::Modern);
    _parseCertificate(loadedBlob.data(), len(loadedBlob), kPassword12.c_str());
    // An identity is loaded first so that "unchanged" means three live pointers kept, not merely
    // three nulls that stayed null.
    const ModuleState before = moduleState();
    ASSERT_NE(before.key, nullptr);

    const std::string blob = fixtures.pkcs12(fixtures.identity(KeyKind::Rsa), kPassword32, Pkcs12Kind::Legacy);
    // The first 20 characters of the right password must not be enough, nor
    // the right password with more after it.
    const std::vector<std::string> wrong = {"", "wrong", kPassword32.substr(0, 20),
                                            kPassword32.substr(0, 20) + "xxxxxxxxxxxx", kPassword32 + "x"};
    // The lengths are 0, 5, 20, 32 and 33 against a right password of 32. The fourth has the right
    // length and the right first 20 characters, so only a comparison of the tail can reject it.
    // The empty one may stand for two encodings, yet must still report a single failure.
    for (const auto& password : wrong) {
        SCOPED_TRACE(testing::Message() << "wrong password of " << password.size() << " characters");
        const char* pw = password.c_str();
        const auto data = blob.data();
        const int32_t size = len(blob);

        Captured c = capture([&] { _parseCertificate(data, size, pw); });
        EXPECT_EQ(c.out, "Error verifying PKCS#12 file\n");
        // Standard output names the stage that failed and is compared in full. Standard error
        // names the operation, and only its first line is fixed, so whatever detail follows may
        // vary.
        EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n")) << c.err;

        // The block is inspected directly instead of through take(), because both the null pointer
        // and the zero size are part of the result that callers see.
        MemoryStruct got{};
        c = capture([&] { got = _getCert(data, size, pw); });
        EXPECT_EQ(got.memory, nullptr);
        EXPECT_EQ(got.size, 0u);
        EXPECT_EQ(c.out, "Error verifying PKCS#12 file\n");
        EXPECT_TRUE(startsWith(c.err, "Error parsing fake certificate\n")) << c.err;

        bool valid = true;
        c = capture([&] { valid = _validateCertificate(data, size, pw); });
        EXPECT_FALSE(valid);
        EXPECT_EQ(c.out, "Error verifying PKCS#12 file\n");
        // Validation reports through its return value, so unlike the other three paths it must add
        // nothing to standard error.
        EXPECT_EQ(c.err, "");

        MemoryStruct signedMessage{};
        c = capture([&] { signedMessage = _tmsSign("data", 4, data, size, pw); });
        EXPECT_EQ(signedMessage.memory, nullptr);
        EXPECT_EQ(c.out, "Error verifying PKCS#12 file\n");
        EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n")) << c.err;

        EXPECT_TRUE(moduleState() == before);
    }
    // Equal addresses do not prove that the object behind them is intact; encoding it again shows
    // that the loaded certificate still has its contents.
    EXPECT_EQ(derOf(cert), loaded.certDer);
}

TEST_F(Pkcs12Opening, BytesThatAreNoBlobFailLikeAWrongPassword) {
    CryptoFixtures fixtures;
    const std::string blob = fixtures.pkcs12(fixtures.identity(KeyKind::Ec), kPassword12, Pkcs12Kind::Modern);
    // Loads the intact blob first, so the bad inputs below have a live identity they could damage.
    _parseCertificate(blob.data(), len(blob), kPassword12.c_str());
    const ModuleState before = moduleState();
    struct Input {
        const char* what;
        const void* data;
        int32_t length;
    };
    const std::string garbage = "\x30\x82\x01\x00 not a PKCS#12 blob";
    // Each of the last three rows has one thing wrong: the empty and negative lengths come with a
    // valid pointer, and the null pointer comes with a positive length. The truncated row keeps a
    // genuine beginning and loses the second half.
    const Input inputs[] = {
        {"garbage", garbage.data(), len(garbage)},
        {"truncated blob", blob.data(), len(blob) / 2},
        {"empty", blob.data(), 0},
        {"negative length", blob.data(), -1},
        {"null pointer", nullptr, 100},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.what);
        Captured c = capture([&] { _parseCertificate(input.data, input.length, kPassword12.c_str()); });
        EXPECT_EQ(c.out, "Error verifying PKCS#12 file\n");
        EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n"));
        // A failed call must give a block that take() turns into an empty string, so callers can
        // release the result without first testing for failure.
        c = capture([&] { EXPECT_EQ(take(_getCert(input.data, input.length, kPassword12.c_str())), ""); });
        EXPECT_EQ(c.out, "Error verifying PKCS#12 file\n");
        EXPECT_FALSE(_validateCertificate(input.data, input.length, kPassword12.c_str()));
        EXPECT_TRUE(moduleState() == before);
    }
}

// The key-less blob opens with its password, so this failure comes after the check that protects
// the loaded identity. The two blobs hold different identities, which makes it visible whose
// objects remain.
TEST_F(Pkcs12Opening, ABlobWithoutKeyLoadsNothingUsable) {
    CryptoFixtures fixtures;
    const std::string full = fixtures.pkcs12(fixtures.identity(KeyKind::Rsa), kPassword20, Pkcs12Kind::Modern);
    const std::string certOnly =
        fixtures.pkcs12(fixtures.identity(KeyKind::Rsa), kPassword20, Pkcs12Kind::WithoutKey);
    const char* pw = kPassword20.c_str();

    EXPECT_FALSE(_validateCertificate(certOnly.data(), len(certOnly), pw));
    MemoryStruct signedMessage{};
    Captured c = capture([&] { signedMessage = _tmsSign("x", 1, certOnly.data(), len(certOnly), pw); });
    EXPECT_EQ(signedMessage.memory, nullptr);
    EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n"));

    // A loaded identity loses its key and certificate to the key-less blob;
    // the recipient list keeps its own certificate.
    _parseCertificate(full.data(), len(full), pw);
    // Keeps the address of the list, to show below that the failed load neither rebuilds nor drops
    // it.
    STACK_OF(X509)* list = recips;
    c = capture([&] { _parseCertificate(certOnly.data(), len(certOnly), pw); });
    EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n"));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(recips, list);
    // Encryption needs only the recipient list, so it still works after the key and certificate
    // are gone.
    EXPECT_FALSE(take(_encrypt("still", 5)).empty());

    // The failed load emptied the key and certificate, so the identity is loaded again before
    // _getCert gets its turn. That path clears the key as well but must leave the certificate at
    // the same address.
    _parseCertificate(full.data(), len(full), pw);
    ASSERT_NE(key, nullptr);
    X509* loadedCert = cert;
    MemoryStruct got{};
    c = capture([&] { got = _getCert(certOnly.data(), len(certOnly), pw); });
    EXPECT_EQ(got.memory, nullptr);
    EXPECT_TRUE(startsWith(c.err, "Error parsing fake certificate\n"));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, loadedCert);
}

// The blob passes the MAC check and fails on decryption, so the output says "parsing" where a
// wrong password gives "verifying". By that point the old key has been given up, hence the
// different state from a rejected password.
TEST_F(Pkcs12Opening, AFailedExtractionAfterTheMacCheckReleasesKeyAndCertificateOnly) {
    CryptoFixtures fixtures;
    const Identity id = fixtures.identity(KeyKind::Ec);
    const std::string good = fixtures.pkcs12(id, kPassword12, Pkcs12Kind::Modern);
    const std::string broken = fixtures.pkcs12WithForeignMac(id, kPassword12);
    const char* pw = kPassword12.c_str();

    _parseCertificate(good.data(), len(good), pw);
    STACK_OF(X509)* list = recips;
    Captured c = capture([&] { _parseCertificate(broken.data(), len(broken), pw); });
    EXPECT_EQ(c.out, "Error parsing PKCS#12 file\n");
    EXPECT_TRUE(startsWith(c.err, "Error Encrypting Data\n"));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(recips, list);

    // Restores a full identity, since the first half of the test left key and certificate null and
    // _getCert would have nothing to clear or keep.
    _parseCertificate(good.data(), len(good), pw);
    X509* loadedCert = cert;
    c = capture([&] { EXPECT_EQ(take(_getCert(broken.data(), len(broken), pw)), ""); });
    EXPECT_EQ(c.out, "Error parsing PKCS#12 file\n");
    EXPECT_TRUE(startsWith(c.err, "Error parsing fake certificate\n"));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, loadedCert);
    EXPECT_FALSE(_validateCertificate(broken.data(), len(broken), pw));
}

TEST_F(Pkcs12Opening, GetCertReplacesOnlyTheKeyAndDecryptUsesIt) {
    CryptoFixtures fixtures;
    const Identity first = fixtures.identity(KeyKind::Rsa);
    const Identity second = fixtures.identity(KeyKind::Rsa);
    const std::string secondBlob = fixtures.pkcs12(second, kPassword32, Pkcs12Kind::Modern);

    // With no certificate loaded, the blob's key alone opens messages for it.
    EXPECT_EQ(take(_getCert(secondBlob.data(), len(secondBlob), kPassword32.c_str())), second.certDer);
    // _getCert returns the certificate as bytes and does not install it, so the module now holds a
    // key with no certificate beside it.
    EXPECT_EQ(cert, nullptr);
    // The recipient is passed in as DER, so encrypting does not depend on the recipient list,
    // which no load has filled yet.
    const std::string message =
        take(_encryptWithCert("for the second", 14, second.certDer.data(), len(second.certDer)));
    EXPECT_EQ(take(_decrypt(message.data(), len(message))), "for the second");

    const std::string firstBlob = fixtures.pkcs12(first, kPassword32, Pkcs12Kind::Modern);
    _parseCertificate(firstBlob.data(), len(firstBlob), kPassword32.c_str());
    const ModuleState loaded = moduleState();
    // Afterwards the second identity's key sits beside the first one's certificate and recipients.
    // Callers must not assume that key and cert form a pair after this call.
    EXPECT_EQ(take(_getCert(secondBlob.data(), len(secondBlob), kPassword32.c_str())), second.certDer);
    EXPECT_NE(key, loaded.key);
    EXPECT_EQ(cert, loaded.cert);
    EXPECT_EQ(recips, loaded.recips);
    EXPECT_EQ(derOf(cert), first.certDer);
}

// Tests here turn on test mode with the first argument of _setConfig. TearDown turns it off again
// even when a fatal assertion ends the test early, so the mode cannot leak into later cases.
class FakeCertificate : public FreshModule {
protected:
    void TearDown() override { _setConfig(false, false, false, nullptr, nullptr); }
    CryptoFixtures fixtures;
};

// The missing path is tried as well: outside test mode it must not even produce an error, and the
// output pointer must not be stored.
TEST_F(FakeCertificate, DoesNothingOutsideTestMode) {
    const Identity id = fixtures.identity(KeyKind::Ec);
    const auto file = fixtures.write("both.pem", id.certPem + id.keyPem);
    int output = 0;
    const Captured c = capture([&] {
        _parseFakeCertificate(file.c_str(), &output);
        _parseFakeCertificate("/nonexistent/identity.pem", &output);
    });
    EXPECT_EQ(c.out + c.err, "");
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(encryptedOutput, nullptr);
}

TEST_F(FakeCertificate, LoadsKeyAndCertificateInEitherOrder) {
    _setConfig(true, false, false, nullptr, nullptr);
    // The two passes also differ in key type, RSA with the key first and EC with the certificate
    // first, so the round trip below covers both kinds of recipient.
    for (bool keyFirst : {true, false}) {
        SCOPED_TRACE(keyFirst ? "key first" : "certificate first");
        const Identity id = fixtures.identity(keyFirst ? KeyKind::Rsa : KeyKind::Ec);
        const auto file = fixtures.write("identity.pem", keyFirst ? id.keyPem + id.certPem : id.certPem + id.keyPem);
        int output = 0;
        const Captured c = capture([&] { _parseFakeCertificate(file.c_str(), &output); });
        EXPECT_EQ(c.out + c.err, "");
        ASSERT_NE(cert, nullptr);
        EXPECT_EQ(derOf(cert), id.certDer);
        ASSERT_NE(recips, nullptr);
        EXPECT_EQ(X509_cmp(sk_X509_value(recips, 0), cert), 0);
        // The module stores the caller's pointer itself, so the integer has to stay alive for as
        // long as the module may use it.
        EXPECT_EQ(encryptedOutput, &output);
        // The round trip shows that the loaded key belongs to the loaded certificate, which the
        // pointer checks alone cannot tell.
        const std::string message = take(_encrypt("fake", 4));
        EXPECT_EQ(take(_decrypt(message.data(), len(message))), "fake");
    }
}

// The three failures build on each other's state: a missing file changes nothing, a sealed key
// leaves only the certificate, and a key-only file leaves only the key. Reordering them would
// weaken the null checks.
TEST_F(FakeCertificate, UnreadableObjectsLeaveTheirVariablesEmpty) {
    _setConfig(true, false, false, nullptr, nullptr);
    const Identity id = fixtures.identity(KeyKind::Ec);
    const auto complete = fixtures.write("complete.pem", id.certPem + id.keyPem);
    _parseFakeCertificate(complete.c_str(), nullptr);
    const ModuleState loaded = moduleState();

    Captured c = capture([&] { _parseFakeCertificate("/nonexistent/identity.pem", nullptr); });
    EXPECT_TRUE(startsWith(c.err, "Error parsing fake certificate\n"));
    EXPECT_TRUE(moduleState() == loaded);

    // An encrypted key cannot be read: the library never asks for a password.
    const auto encryptedKey = fixtures.openssl("pkey -in " + id.keyFile.string() + " -aes256 -passout pass:unused -out OUT");
    ASSERT_EQ(encryptedKey.status, 0) << encryptedKey.diagnostics;
    // The readable certificate comes along with the sealed key, so the outcome shows that one
    // object failing does not stop the other from loading.
    const auto sealed = fixtures.write("sealed.pem", id.certPem + encryptedKey.output);
    c = capture([&] { _parseFakeCertificate(sealed.c_str(), nullptr); });
    EXPECT_TRUE(startsWith(c.err, "Error parsing fake certificate\n"));
    EXPECT_EQ(key, nullptr);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(derOf(cert), id.certDer);
    // Recipients are replaced only by a complete load; here a certificate was read, yet the old
    // list stays.
    EXPECT_EQ(recips, loaded.recips);

    const auto keyOnly = fixtures.write("key-only.pem", id.keyPem);
    c = capture([&] { _parseFakeCertificate(keyOnly.c_str(), nullptr); });
    EXPECT_TRUE(startsWith(c.err, "Error parsing fake certificate\n"));
    // The previous step left the key null and the certificate set. A key now present must
    // therefore come from this file, and the null certificate shows that the earlier one was
    // dropped rather than kept.
    EXPECT_NE(key, nullptr);
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(recips, loaded.recips);
}

}  // namespace
