// A small client for two read operations of the provider's Tavrel web API.
//
// Both operations start a request on the given session (normally one that
// carries the user's bearer token) and return at once. Nothing is handed
// back: when a request completes, its outcome goes to the log sink
// (viro/log_sink.hpp, level info; standard error unless the host installed a
// sink of its own) as the body (only when there is one; an empty line when
// it is not UTF-8), then the response's description and the error's
// description ("nil" for an absent one). Status codes are not examined. The requests go to the
// production API host of the VIRO_API_HOST setting, whatever environment
// the sign-in uses.
#pragma once

#include <viro/export.h>
#include <viro/url_session.hpp>

namespace viro {

class VIRO_EXPORT TavrelAPIProtocol {
public:
    virtual ~TavrelAPIProtocol();

    // GET /qens/v2/services/ with a 60-second time-out.
    void getServices(const URLSession& session) const;
    // GET /qens/v2/services/201/clients with a 60-second time-out.
    void getClients(const URLSession& session) const;
};

class VIRO_EXPORT TavrelAPI : public TavrelAPIProtocol {
public:
    explicit TavrelAPI(URLSession session);

    const URLSession& session() const;
    void setSession(URLSession session);

    using TavrelAPIProtocol::getClients;
    using TavrelAPIProtocol::getServices;

    // The same requests on the stored session.
    virtual void getServices();
    virtual void getClients();

private:
    URLSession session_;
};

}  // namespace viro
