// Where libsecret cannot be loaded, the Secret Service backend is
// unavailable with an error that says why, and the automatic choice takes the
// file store as where no Secret Service exists. Runs inside the private
// keyring session of scripts/with-secret-service.sh, so that the library is
// the only thing missing; a program of its own, as the libraries are loaded
// at most once per process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <viro/file_store.hpp>

#include "platform/backend_choice.hpp"
#include "platform/glib_library.hpp"
#include "platform/secret_service_store.hpp"

namespace viro::test {
namespace {

using ::testing::HasSubstr;

constexpr const char* kAbsentLibrary = "libviro-test-absent-secret.so.0";

TEST(SecretServiceUnloadable, TheBackendIsUnavailableAndAutoTakesTheFileStore) {
    if (const char* reason = std::getenv("VIRO_SECRET_SERVICE_SKIP"))
        GTEST_SKIP() << "no Secret Service, so nothing would tell the missing library apart: " << reason;
    platform::useSecretLibraryForTesting(kAbsentLibrary);

    // Several threads make the first use at once: each hears the same error.
    std::vector<std::string> errors(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < errors.size(); ++i)
            threads.emplace_back([&errors, i] {
                try {
                    platform::SecretServiceStore::connect();
                    errors[i] = "connected";
                } catch (const SecureStoreError& e) {
                    errors[i] = e.status() == SecureStoreStatus::Unavailable ? e.what() : "other status";
                }
            });
    }
    for (const auto& error : errors) EXPECT_THAT(error, HasSubstr(kAbsentLibrary));

    auto chosen = platform::chooseBackend("auto");
    EXPECT_NE(std::dynamic_pointer_cast<FileStore>(chosen), nullptr);
}

}  // namespace
}  // namespace viro::test
