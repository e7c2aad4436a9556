/*
 * Checks how AppEventCenter registers actions under an owner and an event and runs them when that
 * event is posted. Registrations may change while a post is under way, from within an action or
 * from another thread. One test goes through postAppEvent and the shared center; the others use a
 * center of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <viro/app_events.hpp>

#include "platform/app_event_center.hpp"

namespace {

using viro::AppEvent;
using viro::platform::AppEventCenter;

TEST(AppEventCenter, DeliversEachEventToItsObserversUntilTheyUnregister) {
    AppEventCenter center;
    int active = 0, background = 0, other = 0;
    // Owners are told apart by address, so these variables just need to exist and their values
    // play no part.
    int owner = 0, stranger = 0;
    center.addObserver(&owner, AppEvent::BecameActive, [&] { ++active; });
    center.addObserver(&owner, AppEvent::EnteredBackground, [&] { ++background; });
    center.addObserver(&stranger, AppEvent::BecameActive, [&] { ++other; });

    center.post(AppEvent::BecameActive);
    center.post(AppEvent::EnteredBackground);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(background, 1);
    EXPECT_EQ(other, 1);

    // Naming an event drops that one registration and keeps the owner's other one; the call
    // without an event further down drops what is left.
    center.removeObserver(&owner, AppEvent::BecameActive);
    center.post(AppEvent::BecameActive);
    center.post(AppEvent::EnteredBackground);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(background, 2);
    EXPECT_EQ(other, 2);

    center.removeObserver(&owner);
    center.removeObserver(&owner);  // removing twice is harmless
    center.post(AppEvent::EnteredBackground);
    EXPECT_EQ(background, 2);
    EXPECT_EQ(center.observerCount(AppEvent::BecameActive), 1u);
}

TEST(AppEventCenter, RegisteringAgainReplacesInsteadOfDoubling) {
    AppEventCenter center;
    int first = 0, second = 0;
    int owner = 0;
    center.addObserver(&owner, AppEvent::BecameActive, [&] { ++first; });
    center.addObserver(&owner, AppEvent::BecameActive, [&] { ++second; });
    center.post(AppEvent::BecameActive);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(center.observerCount(AppEvent::BecameActive), 1u);
}

TEST(AppEventCenter, AnObserverRemovedDuringDeliveryIsNotCalledAfterwards) {
    AppEventCenter center;
    int a = 0, b = 0;
    int first = 0, second = 0;
    // The action calls back into the center from within post, which would deadlock if post held a
    // plain mutex while running it. The first observer runs first and removes the second before
    // its turn, so b stays 0 although the post had already begun.
    center.addObserver(&first, AppEvent::BecameActive, [&] {
        ++a;
        center.removeObserver(&second);  // actions may change registrations
        center.addObserver(&first, AppEvent::EnteredBackground, [] {});
    });
    center.addObserver(&second, AppEvent::BecameActive, [&] { ++b; });
    center.post(AppEvent::BecameActive);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
}

TEST(AppEventCenter, PostAppEventReachesTheSharedCenter) {
    int calls = 0;
    int owner = 0;
    // The shared center outlives this test and the action refers to a local variable, so the
    // observer has to be removed before the test returns.
    AppEventCenter::shared().addObserver(&owner, AppEvent::EnteredBackground, [&] { ++calls; });
    viro::postAppEvent(AppEvent::EnteredBackground);
    AppEventCenter::shared().removeObserver(&owner);
    viro::postAppEvent(AppEvent::EnteredBackground);
    EXPECT_EQ(calls, 1);
}

TEST(AppEventCenter, PostingWhileObserversComeAndGoIsSafe) {
    AppEventCenter center;
    // Atomic because three threads post at once and each runs this action itself. 3 threads of 300
    // posts must give exactly 900 calls, whatever the registering thread does meanwhile.
    std::atomic<int> calls{0};
    int steady = 0;
    center.addObserver(&steady, AppEvent::BecameActive, [&] { calls.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) center.post(AppEvent::BecameActive);
        });
    threads.emplace_back([&] {
        int churn = 0;
        for (int i = 0; i < 300; ++i) {
            // Every round removes what it added, so just the steady observer is left once the
            // threads have joined.
            center.addObserver(&churn, AppEvent::BecameActive, [] {});
            center.removeObserver(&churn);
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 900);
    EXPECT_EQ(center.observerCount(AppEvent::BecameActive), 1u);
}

}  // namespace
