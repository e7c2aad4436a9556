/*
 * Turns the last transfer's recorded outcome into a cause: not sent, then a curl error, then the
 * HTTP status, so even a 200 yields a cause.
 */
#include "framework/request_core_text.hpp"

#include "core/oauth/request_core.hpp"

namespace viro {

std::optional<ErrorCause> lastTransportCause() {
    const auto& outcome = core::lastTransportOutcome();
    if (!outcome.sent) return ErrorCause{ErrorCause::Kind::Transport, 0, "The request was not sent"};
    if (outcome.curlCode != 0) return ErrorCause{ErrorCause::Kind::Transport, outcome.curlCode, outcome.curlText};
    return ErrorCause{ErrorCause::Kind::HTTPStatus, outcome.httpStatus, "HTTP " + std::to_string(outcome.httpStatus)};
}

}  // namespace viro
