#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace quil::util {
namespace {

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<std::string>(4);
  auto copy = tx;
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(copy.send("b"));
  tx.close();
  EXPECT_FALSE(rx.closed()) << "a copy still sends";
  ASSERT_TRUE(copy.send("c"));
  { auto gone = std::move(copy); }
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.recv(), "c");
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(rx.closed());
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ABoundedWaitTellsNothingYetFromClosed) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)), std::nullopt);
  EXPECT_FALSE(rx.closed()) << "nothing came in time, but more can come";
  auto later = std::async(std::launch::async, [&tx] { return tx.send(7); });
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(10)), 7) << "an item ends the wait early";
  ASSERT_TRUE(later.get());
  ASSERT_TRUE(tx.send(8));
  tx.close();
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(10)), 8) << "what was queued comes before the close";
  EXPECT_EQ(rx.recv_for(std::chrono::seconds(10)), std::nullopt);
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, AFullChannelMakesTheSenderWaitForRoom) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_EQ(tx.try_send(1), Sender<int>::TrySend::Sent);
  ASSERT_EQ(tx.try_send(2), Sender<int>::TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), Sender<int>::TrySend::Full);
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send(3); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, ADroppedReceiverFailsSendsAndWakesWaitingSenders) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send(2); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(tx.try_send(3), Sender<int>::TrySend::Closed);
}

TEST(Channel, TheWakeUpFiresForItemsAndForTheClose) {
  auto [tx, rx] = make_channel<int>(8);
  std::atomic<int> wakes{0};
  rx.on_ready([&] { ++wakes; });
  EXPECT_FALSE(rx.ready());
  std::thread producer([tx = std::move(tx)]() mutable {
    tx.send(1);
    tx.send(2);
  });
  producer.join();  // the sender died with the thread
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.closed());
}

}  // namespace
}  // namespace quil::util
