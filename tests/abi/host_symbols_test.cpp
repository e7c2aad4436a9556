// Runs in a program that defines every C name libviro exports with a meaning
// of its own and exports those definitions too. The library must neither call
// the host's functions nor read or write the host's variables. The program
// reaches the library through its public API only, like any host.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>
#include <viro/url_handler.hpp>
#include <viro/viro_api.hpp>

#include "framework/recording_delegate.hpp"
#include "provider/local_provider.hpp"
#include "provider/signin_app_standin.hpp"
#include "provider/standin_url_handler.hpp"

extern "C" int hostFunctionCalls(void);
// Here 1 is the good result, whereas the call counter above must stay at 0.
extern "C" int hostVariablesIntact(void);

namespace {

using viro::VIRO;
using viro::VIROState;

class HostSymbols : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        provider_ = new viro::test::LocalProvider();
        provider_->start();
    }
    static void TearDownTestSuite() {
        delete provider_;
        provider_ = nullptr;
    }
    void SetUp() override {
        provider_->applyToSettings();
        viro::secure_store::setBackend(std::make_shared<viro::MemoryStore>());
        app_ = std::make_unique<viro::test::SignInAppStandIn>(*provider_);
        handler_ = std::make_shared<viro::test::StandInURLHandler>(
            *app_, [](const std::string& redirect) { VIRO().handleURL(redirect); });
        viro::url_handling::setHandler(handler_);
        delegate_ = std::make_shared<viro::test::RecordingDelegate>();
        VIRO().setAuthDelegate(delegate_);
    }
    // The delegate and the handler are registered process-wide, so both are cleared before the
    // next case installs its own.
    void TearDown() override {
        VIRO().setAuthDelegate(nullptr);
        viro::url_handling::setHandler(nullptr);
        viro::test::LocalProvider::resetSettings();
    }

    // The library's own definition of `name`, whatever the host defines.
    template <typename T>
    static T* libraryOwn(const char* name) {
        // RTLD_NOLOAD yields a handle only if the library is already in the process, so the test
        // looks at the copy in use. Looking a name up through this handle starts in the library,
        // not in the global scope where the host's definition comes first.
        void* library = ::dlopen("libviro.so.1", RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(library, nullptr) << ::dlerror();
        return library ? reinterpret_cast<T*>(::dlsym(library, name)) : nullptr;
    }

    static inline viro::test::LocalProvider* provider_ = nullptr;
    std::unique_ptr<viro::test::SignInAppStandIn> app_;
    std::shared_ptr<viro::test::StandInURLHandler> handler_;
    std::shared_ptr<viro::test::RecordingDelegate> delegate_;
};

TEST_F(HostSymbols, SignInAndASessionUseOnlyTheLibrarysOwnNames) {
    const auto& o = provider_->options();
    ASSERT_EQ(VIRO().initialize(o.clientId, o.clientSecret, "openid offline_access", o.redirectUri, false),
              VIROState({VIROState::initialized}));
    VIRO().requestLogin();
    auto calls = delegate_->waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].error) << calls[0].error->description();
    ASSERT_EQ(VIRO().getState(), VIROState({VIROState::initialized, VIROState::loggedIn}));

    auto result = VIRO().createSession().data(viro::URLRequest(provider_->issuer() + "/test/protected"));
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 200);
    VIRO().requestLogout();

    // Asked after the logout, so login, request and logout are all covered.
    EXPECT_EQ(hostFunctionCalls(), 0) << "the library called a function of the host";
    EXPECT_EQ(hostVariablesIntact(), 1) << "the library wrote a variable of the host";
}

TEST_F(HostSymbols, RequestCoreAndCryptoStateStayInTheLibrarysOwnVariables) {
    auto* select = libraryOwn<void(int)>("discoverProviderConfigurationEndpoint");
    auto* setConfig = libraryOwn<void(bool, bool, bool, const char*, const char*)>("_setConfig");
    ASSERT_NE(select, nullptr);
    ASSERT_NE(setConfig, nullptr);

    select(1);
    setConfig(true, false, false, "in", "out");

    // The type is char because the symbol's address is taken as the start of the text, which is
    // read up to its terminating null.
    EXPECT_EQ(std::string(libraryOwn<char>("tokenEndpoint")), provider_->issuer() + "/token");
    EXPECT_TRUE(*libraryOwn<bool>("isTestingWithFakeCertificate"));
    EXPECT_EQ(*libraryOwn<std::int32_t>("flags"), 0x80);
    EXPECT_EQ(hostFunctionCalls(), 0) << "the library called a function of the host";
    EXPECT_EQ(hostVariablesIntact(), 1) << "the library wrote a variable of the host";
}

}  // namespace
