/*
 * Builds a root certificate, a server certificate signed by it and a self-signed server
 * certificate whenever a TestCa is constructed. Each key and certificate is made in memory through
 * OpenSSL, then saved as PEM under the names the accessors return. The root's private key is not
 * written, so nothing more can be signed once the constructor ends. Failures passed to check
 * surface as exceptions from the constructor.
 */
#include "support/test_ca.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace viro::test {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Pkey newKey() {
    Pkey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context supplies the certificates that some values are computed from. X509_add_ext stores a
// copy, so ext is still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A null issuer and issuerKey make the certificate self-signed: it names itself as issuer and
// signs with its own key.
Cert makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour in the past tolerates a checker whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    // The subject must be set by now, because a self-signed certificate copies it as its issuer.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (isCa) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    // "hash" is computed from the public key, which therefore has to be set earlier.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers all fields above. X509_sign returns the
    // signature's size, hence the test for more than zero.
    check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return cert;
}

void writeCert(const std::filesystem::path& path, X509* cert) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
    check(f && PEM_write_X509(f.get(), cert) == 1, "writing a certificate");
}

// No cipher is given, so the key is stored unencrypted and loads without a passphrase.
void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
    check(f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "writing a key");
}

}  // namespace

TestCa::TestCa() {
    std::string pattern = (std::filesystem::temp_directory_path() / "viro-ca-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real directory name
    // afterwards.
    check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
    dir_ = pattern;

    Pkey caKey = newKey();
    Cert ca = makeCert(caKey.get(), "VIRO Test CA", nullptr, nullptr, true, 1);
    Pkey serverKey = newKey();
    Cert server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false, 2);
    Pkey rogueKey = newKey();
    Cert rogue = makeCert(rogueKey.get(), "localhost", nullptr, nullptr, false, 3);

    writeCert(dir_ / "ca.pem", ca.get());
    writeCert(dir_ / "server.pem", server.get());
    writeKey(dir_ / "server.key", serverKey.get());
    writeCert(dir_ / "rogue.pem", rogue.get());
    writeKey(dir_ / "rogue.key", rogueKey.get());
}

TestCa::~TestCa() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::filesystem::remove_all(dir_, ignored);
}

const TestCa& TestCa::shared() {
    // Initialised once even when threads race for it, and destroyed at normal exit, which removes
    // the directory.
    static TestCa ca;
    return ca;
}

}  // namespace viro::test
