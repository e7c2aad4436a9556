// Connection reuse of the back-channel requests against a loopback HTTPS
// server. Prints each figure and its ratio to the baseline measured in the
// same run:
//   - the mean of 20 back-to-back refreshes vs the first refresh to a new
//     server (which pays for TCP and the TLS handshake);
//   - one _revokeToken (two requests) vs one _refreshToken, each the first
//     call to a new server, so the figure shows whether the second revocation
//     request pays for a handshake of its own. Warm figures are printed too;
//   - a warm revoke of two 2000-character tokens (form-encoded) vs a warm
//     revoke of short tokens: the long bodies are built to size and must cost
//     little more than the bytes they add.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <viro/openid_connect.h>
#include <viro/settings.hpp>

#include "bench_timing.hpp"
#include "support/https_server.hpp"
#include "support/test_ca.hpp"

namespace {

using Clock = viro::bench::SteadyClock;
using viro::bench::median;
using viro::bench::microseconds;
using viro::bench::timeOnce;
using viro::test::HttpsServer;
using viro::test::RecordedRequest;
using viro::test::Reply;

constexpr const char* kCredential = "Y2xpZW50OnNlY3JldA==";

void refreshTokens() { std::free(_refreshToken(kCredential, "refresh-token", 1).memory); }
void revokeTokens() { std::free(_revokeToken("access-token", "refresh-token", kCredential, 1).memory); }

// A 2000-character token as a form body carries it: "+", "/" and "=" take
// three characters each.
std::string formEncodedToken(char salt) {
    std::string encoded;
    for (int i = 0; i < 2000; ++i) encoded += i % 9 == 0 ? "%2B" : i % 13 == 0 ? "%2F" : i == 1999 ? "%3D" : std::string(1, salt);
    return encoded;
}

std::unique_ptr<HttpsServer> newServer() {
    auto server = std::make_unique<HttpsServer>();
    server->on("POST", "/token", [](const RecordedRequest&) {
        return Reply{200, "application/json", "{\"access_token\":\"a\",\"expires_in\":3600}", {}};
    });
    server->on("POST", "/revoke", [](const RecordedRequest&) { return Reply{200, "text/plain", "", {}}; });
    server->start();
    viro::settings::set(viro::Setting::ApiHost, server->hostPort());
    return server;
}

}  // namespace

int main() {
    viro::settings::set(viro::Setting::CaBundle, viro::test::TestCa::shared().caFile());

    // Each trial talks to a new server on a new port, so its first refresh
    // cannot reuse a connection or resume a TLS session.
    constexpr int kTrials = 9;
    constexpr int kBackToBack = 20;
    std::vector<double> firsts, means, ratios, coldRevokes, coldRatios;
    for (int t = 0; t < kTrials; ++t) {
        auto server = newServer();
        const double first = timeOnce(refreshTokens);
        double total = 0;
        for (int i = 0; i < kBackToBack; ++i) total += timeOnce(refreshTokens);
        const double mean = total / kBackToBack;
        firsts.push_back(first);
        means.push_back(mean);
        ratios.push_back(mean / first);

        auto other = newServer();
        const double coldRevoke = timeOnce(revokeTokens);
        coldRevokes.push_back(coldRevoke);
        coldRatios.push_back(coldRevoke / first);
    }
    std::printf("first refresh (new connection):      median %8.1f us\n", median(firsts));
    std::printf("mean of %d back-to-back refreshes:   median %8.1f us\n", kBackToBack, median(means));
    std::printf("ratio back-to-back / first:          %.3f   (target <= 0.5)\n", median(ratios));
    std::printf("first revoke, two requests:          median %8.1f us\n", median(coldRevokes));
    std::printf("ratio revoke / refresh (both first): %.3f   (target <= 1.5)\n", median(coldRatios));

    auto server = newServer();
    refreshTokens();  // warm the connection
    constexpr int kRounds = 200;
    std::vector<double> refreshes, revocations;
    for (int i = 0; i < kRounds; ++i) {
        refreshes.push_back(timeOnce(refreshTokens));
        revocations.push_back(timeOnce(revokeTokens));
    }
    std::printf("warm refresh:                        median %8.1f us\n", median(refreshes));
    std::printf("warm revoke, two requests:           median %8.1f us\n", median(revocations));
    std::printf("ratio warm revoke / warm refresh:    %.3f   (two requests on one connection)\n",
                median(revocations) / median(refreshes));

    const std::string longAccess = formEncodedToken('a'), longRefresh = formEncodedToken('r');
    std::vector<double> shortRevokes, longRevokes;
    for (int i = 0; i < kRounds; ++i) {
        shortRevokes.push_back(timeOnce(revokeTokens));
        longRevokes.push_back(timeOnce([&] {
            std::free(_revokeToken(longAccess.c_str(), longRefresh.c_str(), kCredential, 1).memory);
        }));
    }
    std::printf("warm revoke, short tokens:           median %8.1f us\n", median(shortRevokes));
    std::printf("warm revoke, tokens of %zu characters: median %8.1f us\n", longAccess.size(), median(longRevokes));
    std::printf("ratio long-token / short-token revoke: %.3f   (target <= 1.5)\n",
                median(longRevokes) / median(shortRevokes));
    return 0;
}
