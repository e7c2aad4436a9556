/*
 * Builds two fixed HTTPS requests to the host held in the ApiHost setting and sends them on a
 * given session. Callers get nothing back: whatever comes of a request, failure included, is
 * turned into text lines and written to the output sink. The overloads without arguments use the
 * session stored in the object.
 */
#include <viro/settings.hpp>
#include <viro/tavrel_api.hpp>

#include <chrono>

#include "framework/tavrel_output.hpp"
#include "framework/tavrel_requests.hpp"

namespace viro {
namespace {

constexpr const char* kServicesPath = "/qens/v2/services/";
constexpr const char* kClientsPath = "/qens/v2/services/201/clients";
constexpr std::chrono::seconds kTimeout{60};

URLRequest requestFor(const char* path) { return URLRequest("https://" + settings::get(Setting::ApiHost) + path, kTimeout); }

void send(const URLSession& session, URLRequest request) {
    // The callback captures nothing, so the answer may arrive after the TavrelAPI object is gone.
    session.dataTask(std::move(request), [](URLSessionResult result) { writeTavrelOutput(tavrelOutputLines(result)); })
        .resume();
}

}  // namespace

URLRequest tavrelServicesRequest() { return requestFor(kServicesPath); }

URLRequest tavrelClientsRequest() { return requestFor(kClientsPath); }

TavrelAPIProtocol::~TavrelAPIProtocol() = default;

void TavrelAPIProtocol::getServices(const URLSession& session) const { send(session, tavrelServicesRequest()); }

void TavrelAPIProtocol::getClients(const URLSession& session) const { send(session, tavrelClientsRequest()); }

TavrelAPI::TavrelAPI(URLSession session) : session_(std::move(session)) {}

const URLSession& TavrelAPI::session() const { return session_; }

void TavrelAPI::setSession(URLSession session) { session_ = std::move(session); }

void TavrelAPI::getServices() { getServices(session_); }

void TavrelAPI::getClients() { getClients(session_); }

}  // namespace viro
