#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "src/server/web_api/interrupt.hpp"

namespace zodazive_zu::web_api {
namespace {

using namespace std::chrono_literals;

// A subscriber posts into a runtime that its owner frees right after
// unsubscribing, so unsubscribe must not return while the watcher is still
// inside that subscriber's callback.
TEST(Interrupt, UnsubscribeWaitsForACallbackInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> in_callback = false;
  auto token = interrupt::subscribe([&, released] {
    in_callback = true;
    entered.set_value();
    released.wait();
    in_callback = false;
  });
  ASSERT_NE(token, 0u);
  interrupt::notify_for_tests();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> callback_running_when_returned = false;
  std::promise<void> returned;
  auto returned_future = returned.get_future();
  std::thread owner([&] {
    interrupt::unsubscribe(token);
    callback_running_when_returned = in_callback.load();
    returned.set_value();
  });
  // Give an unsubscribe that does not wait every chance to return early.
  returned_future.wait_for(200ms);
  release.set_value();
  ASSERT_EQ(returned_future.wait_for(10s), std::future_status::ready);
  owner.join();
  EXPECT_FALSE(callback_running_when_returned);
}

// A callback whose last owner drops inside it unsubscribes on the watcher
// thread itself; that must neither deadlock nor stop later notifications.
TEST(Interrupt, UnsubscribeFromInsideACallbackDoesNotDeadlock) {
  std::promise<void> done;
  std::uint64_t token = 0;
  std::promise<std::uint64_t> token_known;
  auto token_future = token_known.get_future().share();
  token = interrupt::subscribe([&, token_future] {
    interrupt::unsubscribe(token_future.get());
    done.set_value();
  });
  ASSERT_NE(token, 0u);
  token_known.set_value(token);
  interrupt::notify_for_tests();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);

  std::promise<void> later;
  auto second = interrupt::subscribe([&] { later.set_value(); });
  interrupt::notify_for_tests();
  EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  interrupt::unsubscribe(second);
}

}  // namespace
}  // namespace zodazive_zu::web_api
