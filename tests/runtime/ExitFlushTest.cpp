#include "runtime/QILExitFlush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using namespace std::chrono_literals;

// A sender whose records the "host" takes after a number of sends.
struct FakeSender {
  std::atomic<int> settled{0};
  std::atomic<int> sends{0};
  int sendsToDeliver = 3;
  QILExitFlush::Sender sender(const char* name) {
    return {name, [this] { ++settled; }, [this] { ++sends; }, [this] { return sends.load() < sendsToDeliver; }};
  }
};

class ExitFlushTest : public ::testing::Test {
 protected:
  void TearDown() override { QILExitFlush::resetForTesting(); }
};

TEST_F(ExitFlushTest, SettlesSendsAndReturnsOnceDelivered) {
  FakeSender a, b;
  b.sendsToDeliver = 5;
  QILExitFlush::addSender(a.sender("a"));
  QILExitFlush::addSender(b.sender("b"));
  const auto outcome = QILExitFlush::deliver(10s, [] { return true; }, [] { return false; });
  EXPECT_TRUE(outcome.delivered);
  EXPECT_EQ(outcome.left, "");
  EXPECT_EQ(a.settled.load(), 1);
  EXPECT_EQ(b.settled.load(), 1);
  EXPECT_GE(b.sends.load(), 5);
  EXPECT_LT(outcome.waited, 10s);
}

TEST_F(ExitFlushTest, WithoutHostWaitsForNothing) {
  FakeSender a;
  a.sendsToDeliver = 1000000;
  QILExitFlush::addSender(a.sender("a"));
  const auto outcome = QILExitFlush::deliver(10s, [] { return false; }, [] { return false; });
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.left, "a");
  EXPECT_EQ(a.sends.load(), 0);
  EXPECT_LT(outcome.waited, 5s);
}

TEST_F(ExitFlushTest, WaitsForAConnectionBeingMadeThenDelivers) {
  FakeSender a;
  QILExitFlush::addSender(a.sender("a"));
  std::atomic<int> asked{0};
  // Connected on the fifth look.
  auto working = [&] { return ++asked > 4; };
  const auto outcome = QILExitFlush::deliver(10s, working, [] { return true; });
  EXPECT_TRUE(outcome.delivered);
  EXPECT_GE(a.sends.load(), 3);
}

TEST_F(ExitFlushTest, GivesUpAtTheBound) {
  FakeSender a;
  a.sendsToDeliver = 1 << 30;
  QILExitFlush::addSender(a.sender("stuck"));
  const auto outcome = QILExitFlush::deliver(30ms, [] { return true; }, [] { return false; });
  EXPECT_FALSE(outcome.delivered);
  EXPECT_EQ(outcome.left, "stuck");
  EXPECT_GE(outcome.waited, 30ms);
}

}  // namespace
