#include "util/cancel.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarnwick::util {
namespace {

bool readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) == 1 && (watch.revents & POLLIN) != 0;
}

TEST(CancelTokenTest, TripsOnceAndTellsEveryWatcher) {
  CancelToken token;
  const int early_fd = token.Fd();
  ASSERT_GE(early_fd, 0);
  EXPECT_FALSE(readable(early_fd));
  std::atomic<int> calls{0};
  token.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(token.Cancelled());

  std::vector<std::thread> trippers;
  for (int i = 0; i < 4; ++i) trippers.emplace_back([&] { token.Cancel(); });
  for (auto& t : trippers) t.join();
  EXPECT_TRUE(token.Cancelled());
  EXPECT_EQ(calls, 1);  // four Cancel calls, one run of the callback
  EXPECT_TRUE(readable(early_fd));

  // Late watchers learn at once.
  token.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(readable(token.Fd()));
}

TEST(CancelTokenTest, DescriptorMadeAfterTheTripIsReadable) {
  CancelToken token;
  token.Cancel();
  ASSERT_GE(token.Fd(), 0);
  EXPECT_TRUE(readable(token.Fd()));
}

}  // namespace
}  // namespace tarnwick::util
