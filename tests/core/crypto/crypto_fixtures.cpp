/*
 * Supplies the crypto tests with throwaway identities, PKCS#12 blobs and runs of the openssl
 * command-line tool, and with helpers for the module's output and result blocks. An identity is a
 * fresh key with a self-signed certificate, kept both in memory and as files in a temporary
 * directory, because the tool reads files while the library calls read memory. One counter numbers
 * certificates and tool runs alike, so names in that directory do not collide. The directory goes
 * away with the CryptoFixtures object, which therefore has to outlive the use of the paths.
 * Failures of the setup itself are thrown as exceptions.
 */
#include "crypto_fixtures.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <sys/wait.h>

#include "core/crypto/module_state.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

namespace viro::test::crypto {
namespace {

// The password reaches the tool through the environment and not the command line, so the shell
// does not interpret its characters.
constexpr const char* kPasswordVariable = "VIRO_TEST_PKCS12_PASSWORD";

// Takes the release function as a template argument, so the deleter holds no state and one
// template serves all four OpenSSL types below.
template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using P12 = std::unique_ptr<PKCS12, Deleter<PKCS12_free>>;

// Throws instead of using an EXPECT, so that it can leave functions that return a value;
// googletest reports the exception as a failure of the running test.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("crypto fixtures: " + what);
}

// A file that does not exist reads as an empty string. openssl() relies on this when the tool
// stops before it has written its output.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string bioBytes(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into memory that the BIO owns, so the bytes are copied before the BIO
    // goes. Copying by size keeps the zero bytes of DER.
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Pkey newKey(KeyKind kind) {
    // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t. The compiler does not
    // convert such an argument, so the cast is required.
    Pkey key(kind == KeyKind::Rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The serial number also goes into the name, so two identities of one fixture differ in issuer as
// well as serial, the pair by which a CMS message can name its recipient.
Cert selfSigned(EVP_PKEY* key, std::time_t notAfter, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // The field counts from zero: 2 stands for X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // The start lies 30 days back, so a certificate that ended a day ago still has its end after
    // its start.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L * 30);
    check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr, "end of validity");
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const std::string cn = "VIRO crypto test " + std::to_string(serial);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                               0);
    // Issuer and subject are the same name, and the key signs its own certificate, so no separate
    // CA is needed to verify it.
    X509_set_issuer_name(cert.get(), name);
    // The signature has to come last, as it covers the fields set above; a later change to one of
    // them would invalidate it.
    check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "signature");
    return cert;
}

// The arguments with the words IN and OUT replaced by the two file names.
std::string expand(const std::string& arguments, const std::string& in, const std::string& out) {
    // Splitting at white space means that only whole words are replaced: "-in IN" becomes "-in"
    // and the path, while "-in" stays. An argument cannot contain a space, and runs of spaces
    // shrink to one.
    std::istringstream words(arguments);
    std::string line;
    for (std::string word; words >> word;) {
        if (word == "IN") word = in;
        if (word == "OUT") word = out;
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

}  // namespace

CryptoFixtures::CryptoFixtures() {
    std::string pattern = (std::filesystem::temp_directory_path() / "viro-crypto-XXXXXX").string();
    // mkdtemp replaces the six X in the buffer with the name it created, so it needs writable
    // memory, and dir_ can be set only afterwards.
    check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
    dir_ = pattern;
}

CryptoFixtures::~CryptoFixtures() {
    // The overload with an error code does not throw on a file system error, which matters because
    // an exception leaving a destructor ends the program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    unsetenv(kPasswordVariable);
}

Identity CryptoFixtures::identity(KeyKind kind, std::time_t notAfter) {
    // The number serves as serial and in both file names. openssl() draws from the same counter,
    // so the serials of successive identities may have gaps.
    const int n = ++counter_;
    const Pkey key = newKey(kind);
    const Cert cert = selfSigned(key.get(), notAfter, n);
    Identity id;
    const Bio keyPem(BIO_new(BIO_s_mem()));
    // Without a cipher the key is written unencrypted, so neither the tool nor
    // PEM_read_bio_PrivateKey has to ask for a password.
    check(PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    id.keyPem = bioBytes(keyPem.get());
    const Bio certPem(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(certPem.get(), cert.get()) == 1, "certificate PEM");
    id.certPem = bioBytes(certPem.get());
    const Bio certDer(BIO_new(BIO_s_mem()));
    check(i2d_X509_bio(certDer.get(), cert.get()) == 1, "certificate DER");
    id.certDer = bioBytes(certDer.get());
    id.keyFile = write("key" + std::to_string(n) + ".pem", id.keyPem);
    id.certFile = write("cert" + std::to_string(n) + ".pem", id.certPem);
    return id;
}

Identity CryptoFixtures::identity(KeyKind kind) { return identity(kind, std::time(nullptr) + 30L * 86400); }

std::string CryptoFixtures::pkcs12(const Identity& id, const std::string& password, Pkcs12Kind kind) {
    // The 1 overwrites an earlier value, so one fixture can build blobs with different passwords
    // in turn.
    setenv(kPasswordVariable, password.c_str(), 1);
    std::string arguments = "pkcs12 -export -in " + id.certFile.string() + " -out OUT -passout env:" +
                            kPasswordVariable;
    if (kind == Pkcs12Kind::WithoutKey) {
        arguments += " -nokeys";
    } else {
        arguments += " -inkey " + id.keyFile.string();
    }
    if (kind == Pkcs12Kind::Legacy) arguments += " -legacy";
    const ToolResult made = openssl(arguments);
    check(made.status == 0 && !made.output.empty(), "openssl pkcs12: " + made.diagnostics);
    return made.output;
}

std::string CryptoFixtures::pkcs12(const Identity& id, NoPassword encoding, Pkcs12Kind kind) {
    // A blob without a password exists in two forms, which derive different keys: an empty string,
    // made here by the tool, and no password at all, made below by passing null to PKCS12_create.
    if (encoding == NoPassword::EmptyString) {
        std::string arguments = "pkcs12 -export -in " + id.certFile.string() + " -inkey " + id.keyFile.string() +
                                " -out OUT -passout pass:";
        if (kind == Pkcs12Kind::Legacy) arguments += " -legacy";
        const ToolResult made = openssl(arguments);
        check(made.status == 0 && !made.output.empty(), "openssl pkcs12: " + made.diagnostics);
        return made.output;
    }
    // The BIOs read directly from the strings in id and make no copy, so id has to stay alive and
    // unchanged until the key and certificate are parsed.
    const Bio keyIn(BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size())));
    const Bio certIn(BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size())));
    const Pkey key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    const Cert cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
    check(key && cert, "reading the identity back");
    // 0 picks the defaults; Windows protects both bags with 3DES.
    const int nid = kind == Pkcs12Kind::Legacy ? NID_pbe_WithSHA1And3_Key_TripleDES_CBC : 0;
    const P12 blob(PKCS12_create(nullptr, nullptr, key.get(), cert.get(), nullptr, nid, nid, 0, 0, 0));
    check(blob != nullptr, "PKCS12_create without password");
    const Bio out(BIO_new(BIO_s_mem()));
    check(i2d_PKCS12_bio(out.get(), blob.get()) == 1, "encoding");
    return bioBytes(out.get());
}

// Builds a blob whose MAC accepts a password that does not open its contents. For "abc" the bags
// are encrypted with "abc-but-not-this", so checking the MAC succeeds and decrypting fails after
// it.
std::string CryptoFixtures::pkcs12WithForeignMac(const Identity& id, const std::string& macPassword) {
    const Bio keyIn(BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size())));
    const Bio certIn(BIO_new_mem_buf(id.certPem.data(), static_cast<int>(id.certPem.size())));
    const Pkey key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    const Cert cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
    check(key && cert, "reading the identity back");
    const std::string contentsPassword = macPassword + "-but-not-this";
    const P12 blob(PKCS12_create(contentsPassword.c_str(), nullptr, key.get(), cert.get(), nullptr, NID_aes_256_cbc,
                                 NID_aes_256_cbc, 0, 0, 0));
    check(blob != nullptr, "PKCS12_create");
    // Replaces the MAC that PKCS12_create made with the contents password. The length -1 has the
    // password measured as a C string, and the null salt asks for a random one.
    check(PKCS12_set_mac(blob.get(), macPassword.c_str(), -1, nullptr, 0, 0, EVP_sha256()) == 1, "MAC");
    const Bio out(BIO_new(BIO_s_mem()));
    check(i2d_PKCS12_bio(out.get(), blob.get()) == 1, "encoding");
    return bioBytes(out.get());
}

ToolResult CryptoFixtures::openssl(const std::string& arguments, const std::string& input) {
    const int n = ++counter_;
    const auto in = dir_ / ("in" + std::to_string(n));
    const auto out = dir_ / ("out" + std::to_string(n));
    const auto log = dir_ / ("log" + std::to_string(n));
    // The input file is written even when the input is empty, so a command with IN finds a file in
    // either case.
    write(in.filename().string(), input);
    // With /dev/null as its standard input the tool meets the end of the file instead of waiting
    // for an answer. Both its streams go to the log, which keeps them out of the test's own
    // output.
    const std::string command = "openssl " + expand(arguments, in.string(), out.string()) + " </dev/null >" + log.string() + " 2>&1";
    const int status = std::system(command.c_str());
    ToolResult result;
    // A shell that did not end by exiting, for instance through a signal, counts as -1, which no
    // exit status can be.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = readFile(out);
    result.diagnostics = readFile(log);
    return result;
}

std::filesystem::path CryptoFixtures::write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check(file.good(), "writing " + path.string());
    return path;
}

// The module keeps its key, certificate, recipients and flags in globals, so without this reset a
// test would depend on the ones run before it.
void FreshModule::SetUp() { viro::crypto::resetModuleState(); }

// googletest allows one capture of a stream at a time, so the call passed in must not use
// capture() itself.
Captured capture(const std::function<void()>& call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    call();
    // stdout may still hold text in its buffer; flushing puts it in this capture and not in
    // whatever is printed next.
    std::fflush(stdout);
    Captured captured;
    captured.err = testing::internal::GetCapturedStderr();
    captured.out = testing::internal::GetCapturedStdout();
    return captured;
}

// Frees the block, so the caller's record must not be used or passed here again. A null block
// gives an empty string, the same as a successful empty result.
std::string take(MemoryStruct record) {
    std::string bytes = record.memory != nullptr ? std::string(record.memory, record.size) : std::string();
    std::free(record.memory);
    return bytes;
}

std::string binaryPayload(std::size_t count) {
    // The seed is fixed and the standard defines the sequence of mt19937, so a given count yields
    // the same bytes in each run and a failure can be repeated.
    std::mt19937 random(20241216);
    std::string bytes(count, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    const std::string marks("\0\r\n\r\n\0", 6);
    // Puts zero bytes and line ends at the front, where a text conversion or a C string would
    // damage them. The size is capped for short payloads: with a count of 3 only the first three
    // marks are written and the length stays 3.
    bytes.replace(0, std::min(marks.size(), count), marks.substr(0, std::min(marks.size(), count)));
    return bytes;
}

// Searching backwards from position 0 leaves 0 as the only possible match, so the rest of the text
// is not searched.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace viro::test::crypto
