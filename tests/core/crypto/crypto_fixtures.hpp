// Identities, PKCS#12 blobs and CMS messages made at test time, with the
// OpenSSL API and the openssl command-line tool, in a private temporary
// directory removed with the object. Passwords reach the tool through the
// environment, never its command line or the test output.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <viro/memory_struct.h>

namespace viro::test::crypto {

enum class KeyKind { Rsa, Ec };
enum class Pkcs12Kind {
    Modern,      // AES-256-CBC with PBKDF2, HMAC-SHA256 MAC (the tool's default)
    Legacy,      // RC2-40 and 3DES with SHA-1 PBE, SHA-1 MAC (-legacy)
    WithoutKey,  // the certificate only (-nokeys)
};

// The two ways a PKCS#12 file can say "no password": the empty string (two
// zero bytes as BMPString, what the openssl tool writes for an empty
// password) and the null password (no bytes at all, what Windows exports).
enum class NoPassword { EmptyString, Null };

struct Identity {
    std::string keyPem;
    std::string certPem;
    std::string certDer;
    std::filesystem::path keyFile;
    std::filesystem::path certFile;
};

struct Captured {
    std::string out;
    std::string err;
};

struct ToolResult {
    int status = -1;
    std::string output;  // the bytes written to -out
    std::string diagnostics;
};

class CryptoFixtures {
public:
    CryptoFixtures();
    ~CryptoFixtures();
    CryptoFixtures(const CryptoFixtures&) = delete;
    CryptoFixtures& operator=(const CryptoFixtures&) = delete;

    // A self-signed identity whose certificate ends `notAfter`.
    Identity identity(KeyKind kind, std::time_t notAfter);
    // Valid for thirty more days.
    Identity identity(KeyKind kind);

    // A PKCS#12 blob of the identity made by the openssl tool.
    std::string pkcs12(const Identity& id, const std::string& password, Pkcs12Kind kind);

    // A blob protected by no password in the given encoding: the empty string
    // from the openssl tool (modern or legacy algorithms), the null password
    // from PKCS12_create (legacy algorithms, as Windows uses them, or the
    // library's modern defaults).
    std::string pkcs12(const Identity& id, NoPassword encoding, Pkcs12Kind kind);

    // A blob whose MAC verifies with `macPassword` while its contents are
    // encrypted with another password, so extraction fails after the MAC
    // check passed.
    std::string pkcs12WithForeignMac(const Identity& id, const std::string& macPassword);

    // Runs "openssl <arguments>" with `input` written to the file that the
    // word IN in the arguments stands for and OUT naming the output file.
    ToolResult openssl(const std::string& arguments, const std::string& input = {});

    std::filesystem::path write(const std::string& name, const std::string& bytes);
    const std::filesystem::path& directory() const { return dir_; }

private:
    std::filesystem::path dir_;
    int counter_ = 0;
};

// Base of every crypto test: each case starts from the module state of a new
// process, whatever the cases before it loaded, released or changed.
class FreshModule : public testing::Test {
protected:
    void SetUp() override;
};

// Everything the call writes to standard output and standard error.
Captured capture(const std::function<void()>& call);

// Takes over a result block: its bytes, then free().
std::string take(MemoryStruct record);

// `count` pseudo-random bytes including zero bytes and CR LF pairs.
std::string binaryPayload(std::size_t count);

bool startsWith(const std::string& text, const std::string& prefix);

}  // namespace viro::test::crypto
