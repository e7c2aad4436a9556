// URLSession and its tasks. The transfer itself lives in url_transfer.cpp.
#include <viro/settings.hpp>
#include <viro/url_session.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/transfer_threads.hpp"
#include "platform/url_transfer.hpp"

namespace viro {

// Folds both sides to lower case, so "ETag" and "etag" are equivalent and a map ordered by this
// keeps one entry for them. The casts matter because std::tolower is undefined for negative char
// values.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

URLRequest::URLRequest(std::string url, std::chrono::milliseconds timeoutInterval)
    : url(std::move(url)), timeoutInterval(timeoutInterval) {}

// std::stol throws when the setting's text is not a number, so this can throw too.
URLSessionConfiguration URLSessionConfiguration::defaultConfiguration() {
    URLSessionConfiguration configuration;
    configuration.timeoutIntervalForResource =
        std::chrono::milliseconds(std::stol(settings::get(Setting::TotalTimeoutMs)));
    return configuration;
}

// Owned jointly by the task and its background transfer, so the transfer can outlive the task
// object. `cancelled` is atomic because cancel() may set it while the transfer reads it.
struct URLSessionDataTask::State {
    std::shared_ptr<const URLSessionConfiguration> configuration;
    URLRequest request;
    URLSessionCompletionHandler completion;
    std::atomic<bool> cancelled{false};
    std::once_flag started;
};

URLSessionDataTask::URLSessionDataTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

void URLSessionDataTask::resume() {
    // A second resume() does nothing, which matters because the first run moves the completion out
    // of the state.
    std::call_once(state_->started, [this] {
        platform::runTransferInBackground([state = state_] {
            URLSessionResult result = platform::performTransfer(*state->configuration, state->request, state->cancelled);
            // The completion may own the task (and so this state); call a
            // copy so that it can let go of itself.
            auto completion = std::move(state->completion);
            if (completion) completion(std::move(result));
        });
    });
}

// Only raises a flag that the transfer polls. A task cancelled before resume() still reports
// through its completion once resumed.
void URLSessionDataTask::cancel() { state_->cancelled.store(true); }

URLSession::URLSession(URLSessionConfiguration configuration)
    : configuration_(std::make_shared<const URLSessionConfiguration>(std::move(configuration))) {}

const URLSessionConfiguration& URLSession::configuration() const { return *configuration_; }

URLSessionResult URLSession::data(const URLRequest& request) const {
    // Nothing sets this flag, so the blocking call ends only with the transfer's own outcome or a
    // time-out.
    const std::atomic<bool> never{false};
    return platform::performTransfer(*configuration_, request, never);
}

URLSessionDataTask URLSession::dataTask(URLRequest request, URLSessionCompletionHandler completionHandler) const {
    auto state = std::make_shared<URLSessionDataTask::State>();
    // Shares the session's immutable configuration, so the task stays usable after the session is
    // gone.
    state->configuration = configuration_;
    state->request = std::move(request);
    state->completion = std::move(completionHandler);
    return URLSessionDataTask(std::move(state));
}

}  // namespace viro
