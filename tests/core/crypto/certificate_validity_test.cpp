// End of validity: the exact boundary with a fixed clock, and the whole path
// through _validateCertificate with the real one.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include <viro/core_crypto.h>

#include "core/crypto/certificate_validity.hpp"
#include "crypto_fixtures.hpp"

namespace {

using namespace viro::test::crypto;
using viro::crypto::stillValidAt;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

std::unique_ptr<X509, X509Free> decode(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

TEST(CertificateValidity, ValidUpToAndIncludingTheLastSecond) {
    CryptoFixtures fixtures;
    const std::time_t end = 1'900'000'000;  // 2030-03-17T17:46:40Z
    const auto certificate = decode(fixtures.identity(KeyKind::Ec, end).certDer);
    ASSERT_NE(certificate, nullptr);
    struct Case {
        std::time_t now;
        bool valid;
    };
    const Case cases[] = {
        {end - 86400L * 365, true}, {end - 86400, true},       {end - 1, true},
        {end, true},                {end + 1, false},          {end + 86400, false},
        {end + 86400L * 400, false}, {end - 86400 + 1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stillValidAt(certificate.get(), c.now), c.valid) << "seconds to the end: " << (end - c.now);
    }
}

TEST(CertificateValidity, ValidateCertificateJudgesTheBlobsCertificateByNow) {
    CryptoFixtures fixtures;
    const char* password = "validity-password";
    struct Case {
        const char* what;
        long offset;
        bool valid;
    };
    // One second ahead at the moment of the check is covered with a fixed
    // clock above; here an hour leaves room for a slow machine.
    const Case cases[] = {
        {"ends in an hour", 3600, true},
        {"ended a day ago", -86400, false},
        {"ended a second ago", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Identity id = fixtures.identity(KeyKind::Ec, std::time(nullptr) + c.offset);
        const std::string blob = fixtures.pkcs12(id, password, Pkcs12Kind::Modern);
        const Captured out = capture([&] {
            EXPECT_EQ(_validateCertificate(blob.data(), static_cast<int32_t>(blob.size()), password), c.valid);
        });
        EXPECT_EQ(out.out + out.err, "");
    }
    EXPECT_EQ(key, nullptr) << "validation loads nothing";
    EXPECT_EQ(cert, nullptr);
}

}  // namespace
