// A certificate authority made at test time, with server certificates for
// 127.0.0.1 and localhost, written as PEM files into a private temporary
// directory that is removed with the object.
#pragma once

#include <filesystem>
#include <string>

namespace viro::test {

class TestCa {
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The process-wide instance, made on first use.
    static const TestCa& shared();

    const std::filesystem::path& directory() const { return dir_; }
    std::string caFile() const { return (dir_ / "ca.pem").string(); }
    // Signed by the CA, valid for 127.0.0.1, ::1 and localhost.
    std::string serverCertFile() const { return (dir_ / "server.pem").string(); }
    std::string serverKeyFile() const { return (dir_ / "server.key").string(); }
    // Same names, but self-signed: the CA does not vouch for it.
    std::string rogueCertFile() const { return (dir_ / "rogue.pem").string(); }
    std::string rogueKeyFile() const { return (dir_ / "rogue.key").string(); }

private:
    std::filesystem::path dir_;
};

}  // namespace viro::test
