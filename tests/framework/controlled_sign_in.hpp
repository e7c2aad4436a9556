// The sign-in test bed for operations that overlap or fail: a provider that
// rotates refresh tokens (and holds or fails token requests on demand), a
// secure store of the test's choosing, counted background work so that a
// test can wait for the checks it started, and loopback counted as online.
#pragma once

#include <memory>
#include <optional>
#include <viro/secure_store_backend.hpp>

#include "counting_executor.hpp"
#include "platform/reachability.hpp"
#include "sign_in_fixture.hpp"

namespace viro::test {

template <typename Store>
class ControlledSignIn : public SignInFixture {
protected:
    static void SetUpTestSuite() {
        ProviderOptions options;
        options.rotateRefreshTokens = true;
        startProvider(options);
    }

    void SetUp() override {
        SignInFixture::SetUp();
        secure_store::setBackend(store_);
        background_.emplace();
        platform::overrideReachability(true);
    }
    void TearDown() override {
        provider().setTokenFault(LocalProvider::TokenFault::None);
        provider().releaseTokenRequests();
        background_.reset();
        platform::overrideReachability(std::nullopt);
        SignInFixture::TearDown();
    }

    std::shared_ptr<Store> store_ = std::make_shared<Store>();
    std::optional<CountedBackground> background_;
};

}  // namespace viro::test
