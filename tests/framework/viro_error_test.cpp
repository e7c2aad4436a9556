/*
 * Builds the errors of VIROError and compares their domains, codes, texts and identifiers with a
 * table of expected values. The table is walked twice, once with no translations installed and
 * once with one installed for the key under test. Installed translations are state shared across
 * tests, so the fixture empties them after a test. Further tests cover throwing, printing and the
 * distinctness of the desktop login errors, and the last one converts between raw numbers and
 * ErrorCode.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include <viro/error_code.hpp>
#include <viro/string_table.hpp>

#include "framework/viro_error.hpp"

namespace {

using viro::Error;
using viro::ErrorCode;
using viro::VIROError;

class VIROErrorTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a translation installed by one test cannot reach the
    // next, which may expect the built-in texts.
    void TearDown() override { viro::strings::clear(); }
};

// build is a plain function pointer: a factory without arguments is named directly, and one with
// an argument is wrapped in a lambda without captures, which converts to the pointer. lookupKey is
// kept apart from domain because the two differ for the authorization rows.
struct Row {
    const char* name;
    Error (*build)();
    const char* domain;
    std::int64_t code;
    const char* description;
    const char* failureReason;
    const char* identifier;
    const char* lookupKey;
};

const char* const kSecretHint = "Most likely that you entered wrong client secret. Please double check";
const char* const kScopeHint = "Most likely that you entered wrong client scopes. Please double check";
const char* const kNoToken = "Session could not be established. There is no token available.";

// The two authorization rows agree in domain, code and texts and differ just in the identifier, as
// do the two access token rows. A mix-up between such a pair shows up in the identifier check
// alone.
const Row kCatalogue[] = {
    {"request token", VIROError::requestTokenError, "Request token", 2, kSecretHint, kSecretHint, "C1C51596A2AA",
     "Request token"},
    {"authorization, code without value", [] { return VIROError::authorizationError("4EE8381F52F1"); },
     "Authorization", 1, "Resource owner denied access", "Resource owner denied access", "4EE8381F52F1",
     "Authorized"},
    {"authorization, answer not JSON", [] { return VIROError::authorizationError("923198C51852"); },
     "Authorization", 1, "Resource owner denied access", "Resource owner denied access", "923198C51852",
     "Authorized"},
    {"refresh token", VIROError::refreshTokenError, "Refresh token", 2, "Refresh token",
     "Most likely that the refresh token is expired", "5FE2F54019DE", "Refresh token"},
    {"handle URL", VIROError::handleURLError, "Handle URL", 0, "Handle URL",
     "The OAuth state does not match or has timed out.", "6F6E0CB51F0B", "Handle URL"},
    {"pending access token", VIROError::pendingAccessTokenError, "Access token", 1, kScopeHint, kScopeHint,
     "C563E15CC0B2", "Access token"},
    {"stray access token", VIROError::strayAccessTokenError, "Access token", 1, kScopeHint, kScopeHint,
     "278D190FB7FB", "Access token"},
    {"no session token", VIROError::noSessionTokenError, kNoToken, 1, kNoToken, kNoToken, "1F6487D6DBA6", kNoToken},
};

// Expects a fixed order: description, failure reason, identifier. The ASSERT keeps the indexing
// below within bounds, but it leaves this helper alone and the calling test goes on. The
// identifier entry must be there even when it is null, as for an error built with std::nullopt.
void expectThreeEntries(const Error& e) {
    const auto info = e.userInfo();
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0].first, Error::LocalizedDescriptionKey);
    EXPECT_EQ(info[0].second, e.localizedDescription());
    EXPECT_EQ(info[1].first, Error::LocalizedFailureReasonErrorKey);
    EXPECT_EQ(info[1].second, e.localizedFailureReason());
    EXPECT_EQ(info[2].first, Error::UnderlyingErrorKey);
    EXPECT_EQ(info[2].second, e.underlyingErrorKey());
}

TEST_F(VIROErrorTest, CatalogueWithoutTranslations) {
    for (const auto& row : kCatalogue) {
        SCOPED_TRACE(row.name);
        const Error e = row.build();
        EXPECT_EQ(e.domain(), row.domain);
        EXPECT_EQ(e.code(), row.code);
        EXPECT_EQ(e.localizedDescription(), row.description);
        EXPECT_EQ(e.localizedFailureReason(), row.failureReason);
        EXPECT_EQ(e.underlyingErrorKey(), row.identifier);
        expectThreeEntries(e);
    }
}

TEST_F(VIROErrorTest, CatalogueShowsTheTranslationOfItsLookupKeyInBothTexts) {
    for (const auto& row : kCatalogue) {
        SCOPED_TRACE(row.name);
        // Installed before build(), so the test holds whether the texts are looked up when the
        // error is built or when they are read. One key serves both texts: for the refresh token
        // row, whose description and failure reason differ untranslated, the translation replaces
        // both.
        viro::strings::install({{row.lookupKey, "translated"}});
        const Error e = row.build();
        EXPECT_EQ(e.domain(), row.domain) << "the domain is never translated";
        EXPECT_EQ(e.localizedDescription(), "translated");
        EXPECT_EQ(e.localizedFailureReason(), "translated");
        EXPECT_EQ(e.underlyingErrorKey(), row.identifier);
    }
}

TEST_F(VIROErrorTest, AuthorizationIsLookedUpUnderAuthorizedNotItsDomain) {
    // "Authorization" is the domain of this error but not its lookup key, so this entry must have
    // no effect and the built-in text stays.
    viro::strings::install({{"Authorization", "wrong key"}});
    EXPECT_EQ(VIROError::authorizationError("4EE8381F52F1").localizedDescription(), "Resource owner denied access");
}

TEST_F(VIROErrorTest, BuildErrorFallsBackToTheKeyAndHoldsANullIdentifier) {
    // No translation exists for this key, so the key itself serves as domain, description and
    // failure reason.
    const Error e = VIROError::buildError("Some key", "", 9, std::nullopt);
    EXPECT_EQ(e.domain(), "Some key");
    EXPECT_EQ(e.code(), 9);
    EXPECT_EQ(e.localizedDescription(), "Some key");
    EXPECT_EQ(e.localizedFailureReason(), "Some key");
    EXPECT_FALSE(e.underlyingErrorKey());
    expectThreeEntries(e);
}

TEST_F(VIROErrorTest, ThrownErrorsKeepTheirValue) {
    try {
        throw VIROError::refreshTokenError();
    } catch (const std::exception& e) {
        // The text after the colon is the failure reason, not the description, which would be just
        // "Refresh token" here.
        EXPECT_STREQ(e.what(), "Refresh token (2): Most likely that the refresh token is expired [5FE2F54019DE]");
        // Caught through the base class, the object must still be a whole Error: the cast fails if
        // it was sliced or wrapped on the way.
        const auto* error = dynamic_cast<const Error*>(&e);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(*error, VIROError::refreshTokenError());
    }
}

TEST_F(VIROErrorTest, PrintsAsItsDescriptionWithANullIdentifierSpelledOut) {
    const struct {
        Error error;
        const char* text;
    } cases[] = {
        {VIROError::handleURLError(), "Handle URL (0): The OAuth state does not match or has timed out. [6F6E0CB51F0B]"},
        {VIROError::buildError("Some key", "", 9, std::nullopt), "Some key (9): Some key [null]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(viro::to_string(c.error), c.text);
        std::ostringstream out;
        out << c.error;
        EXPECT_EQ(out.str(), c.text);
    }
}

// A host tells these outcomes apart by domain and identifier alone, so no two
// may share either, and none may reuse an identifier of another error.
TEST_F(VIROErrorTest, DesktopLoginErrorsAreDistinctFromEachOtherAndFromTheCatalogue) {
    // Order matters for the first two: the end of the test reads them by index as the cancelled
    // and the timed-out login.
    const Error desktop[] = {VIROError::loginCancelledError(), VIROError::loginTimedOutError(),
                             VIROError::noSignInOpenerError(), VIROError::loopbackListenerError(),
                             VIROError::signInNotOpenedError()};
    // Seeded with the catalogue's identifiers, so the single insert in the loop catches a clash
    // with the catalogue as well as one among the desktop errors.
    std::set<std::string> identifiers;
    for (const auto& row : kCatalogue) identifiers.insert(row.identifier);
    for (const auto& e : desktop) {
        SCOPED_TRACE(e.domain());
        // Stops the test before the dereference below if an identifier is null.
        ASSERT_TRUE(e.underlyingErrorKey());
        const auto& id = *e.underlyingErrorKey();
        // An identifier is 12 uppercase hexadecimal digits; find_first_not_of gives npos when no
        // other character occurs.
        EXPECT_EQ(id.size(), 12u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_TRUE(identifiers.insert(id).second) << id << " is used twice";
        EXPECT_EQ(e.code(), 0);
        expectThreeEntries(e);
    }
    EXPECT_NE(desktop[0].domain(), desktop[1].domain());
    EXPECT_EQ(desktop[0].domain(), "Login cancelled");
    EXPECT_EQ(desktop[1].domain(), "Login timed out");
}

// Tries both ends of the range and the values just outside it: 0 and 6 convert, while -1 and 7
// give an empty result rather than an enumerator without a name.
TEST(ErrorCode, ConvertsOnlyZeroToSix) {
    EXPECT_EQ(viro::errorCodeFromRawValue(2), ErrorCode::refreshTokenRequest);
    EXPECT_EQ(viro::errorCodeFromRawValue(0), ErrorCode::authorizationRequest);
    EXPECT_EQ(viro::errorCodeFromRawValue(6), ErrorCode::certificate);
    EXPECT_FALSE(viro::errorCodeFromRawValue(7));
    EXPECT_FALSE(viro::errorCodeFromRawValue(-1));
    EXPECT_EQ(viro::rawValue(ErrorCode::sign), 5);
}

}  // namespace
