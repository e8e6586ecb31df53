/*
 * Exercises MessageQueue first from a single thread (order, refusal after Close) and then with
 * real consumer threads that block in it. The blocking cases wait until Waiting() reports the
 * expected consumers before they push, clear or close, so that the action meets a consumer already
 * in its wait. Elements are compared by address. The two cases with a counting disposer share one
 * global tally, which each clears first.
 */
#include "foundation/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace {

using testing_support::WaitUntil;

using IntQueue = MessageQueue<int*>;

// Not from new, so a queue that holds their addresses must be non-owning: an owning one without a
// disposer would call delete on them.
int a = 1, b = 2, c = 3;

// Pops without waiting until empty.
std::vector<int*> Drain(IntQueue* queue) {
  // Pop answers null for an empty queue, so a queued null would end the loop early; the cases push
  // only real addresses.
  std::vector<int*> out;
  while (int* e = queue->Pop(false)) out.push_back(e);
  return out;
}

TEST(MessageQueueTest, OrderOfPushesAtEitherEnd) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, int*>> pushes;  // front?, element
    std::vector<int*> popped;
  };
  // In "front ahead of all", a and b are queued and c goes in before a, giving c, a, b. Each push
  // makes its own node, so the same pointer pushed twice is popped twice.
  const Case cases[] = {
      {"back only", {{false, &a}, {false, &b}, {false, &c}}, {&a, &b, &c}},
      {"front then back", {{true, &a}, {false, &b}}, {&a, &b}},
      {"back then front", {{false, &a}, {true, &b}}, {&b, &a}},
      {"front ahead of all", {{false, &a}, {false, &b}, {true, &c}}, {&c, &a, &b}},
      {"same element twice", {{false, &a}, {false, &a}}, {&a, &a}},
  };
  for (const Case& test : cases) {
    IntQueue queue(false);
    for (const auto& push : test.pushes) {
      EXPECT_EQ(push.first ? queue.PushFront(push.second) : queue.PushBack(push.second), 0)
          << test.name;
    }
    EXPECT_EQ(Drain(&queue), test.popped) << test.name;
    // Emptied by pops, the list links must be sound for reuse.
    EXPECT_EQ(queue.PushFront(&c), 0);
    // Links behind c only if the last pop reset the tail and the front push then set head and tail
    // together.
    EXPECT_EQ(queue.PushBack(&a), 0);
    EXPECT_EQ(Drain(&queue), (std::vector<int*>{&c, &a})) << test.name;
  }
}

TEST(MessageQueueTest, CloseRefusesPushesButQueuedItemsStillPop) {
  IntQueue queue(false);
  ASSERT_EQ(queue.PushBack(&a), 0);
  queue.Close();
  EXPECT_EQ(queue.PushBack(&b), -1);
  EXPECT_EQ(queue.PushFront(&b), -1);
  EXPECT_EQ(queue.Pop(true), &a);       // queued before the close
  EXPECT_EQ(queue.Pop(true), nullptr);  // closed and empty: no wait

  queue.Reopen();
  // The refused pushes of b left nothing behind, so c is the first and only element.
  EXPECT_EQ(queue.PushBack(&c), 0);
  EXPECT_EQ(queue.Pop(false), &c);
  EXPECT_EQ(queue.Pop(false), nullptr);
}

// A consumer blocked in Pop(true), and what ends its one wait.
TEST(MessageQueueTest, BlockedPopWakesForPushClearAndClose) {
  enum Action { kPush, kClear, kClose };
  struct Case {
    const char* name;
    Action action;
    int* expected;
  };
  const Case cases[] = {
      {"push", kPush, &a},
      {"clear", kClear, nullptr},
      {"close", kClose, nullptr},
  };
  for (const Case& test : cases) {
    IntQueue queue(false);
    std::atomic<bool> done{false};
    // Starts as &c, which no case expects, so a null read later must have come from Pop.
    std::atomic<int*> got{&c};
    std::thread consumer([&] {
      got = queue.Pop(true);
      // Set after the result, so whoever sees done also sees the final value of got.
      done = true;
    });
    // A Clear made before the consumer waits would wake nobody, and Pop would then block on the
    // empty queue.
    EXPECT_TRUE(WaitUntil([&] { return queue.Waiting() == 1; })) << test.name;
    EXPECT_FALSE(done) << test.name;
    switch (test.action) {
      case kPush: queue.PushBack(&a); break;
      case kClear: queue.Clear(); break;
      case kClose: queue.Close(); break;
    }
    EXPECT_TRUE(WaitUntil([&] { return done.load(); })) << test.name;
    if (!done) queue.Close();  // release it so that the test ends
    consumer.join();
    EXPECT_EQ(got, test.expected) << test.name;
  }
}

TEST(MessageQueueTest, PopWithinGivesUpAfterItsTimeButTakesAPushAtOnce) {
  IntQueue queue(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.PopWithin(60), nullptr);
  // Asks for 50 ms of the 60, which tolerates a wait that ends slightly early by this clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // A push ends the wait long before a time-out that would fail the test.
  std::atomic<int*> got{nullptr};
  std::thread consumer([&] { got = queue.PopWithin(60000); });
  EXPECT_TRUE(WaitUntil([&] { return queue.Waiting() == 1; }));
  queue.PushBack(&b);
  EXPECT_TRUE(WaitUntil([&] { return got.load() != nullptr; }));
  // Without this, a missed push would leave join sitting out the rest of the minute.
  if (got.load() == nullptr) queue.Close();
  consumer.join();
  EXPECT_EQ(got.load(), &b);
}

TEST(MessageQueueTest, OnePushWakesAllConsumersAndOneGetsIt) {
  IntQueue queue(false);
  std::atomic<int> finished{0};
  std::atomic<int> got{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      if (queue.Pop(true) != nullptr) got++;
      finished++;
    });
  }
  // A consumer that came after the push could find the queue empty and block until Close, missing
  // the shared wake-up.
  EXPECT_TRUE(WaitUntil([&] { return queue.Waiting() == 3; }));
  queue.PushBack(&a);
  // The push wakes all three: one gets the element, the others find the
  // queue empty. Close releases any the push missed.
  ASSERT_TRUE(WaitUntil([&] { return got.load() == 1; }));
  queue.Close();
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == 3; }));
  for (auto& t : consumers) t.join();
  // Read after all three have finished, so a second consumer given the same element would show as
  // 2.
  EXPECT_EQ(got, 1);
}

// Counts each disposal per element.
std::mutex disposed_lock;
// Keyed by address, so disposing of an element twice shows as a count of 2.
std::map<int*, int> disposed;
void CountDisposal(int* element) {
  std::lock_guard<std::mutex> lock(disposed_lock);
  disposed[element]++;
}

TEST(MessageQueueTest, OwningQueueDisposesOfEachHeldElementOnce) {
  disposed.clear();
  int x = 0, y = 0, z = 0;
  {
    MessageQueue<int*> queue(true, &CountDisposal);
    queue.PushBack(&x);
    queue.PushBack(&y);
    EXPECT_EQ(queue.Pop(false), &x);  // popped: now the caller's
    queue.Clear();
    EXPECT_EQ(disposed, (std::map<int*, int>{{&y, 1}}));
    queue.PushBack(&z);
  }  // destruction disposes of what is left
  // y still counts 1, so the destructor did not repeat what Clear had done, and x, popped earlier,
  // is absent.
  EXPECT_EQ(disposed, (std::map<int*, int>{{&y, 1}, {&z, 1}}));
}

TEST(MessageQueueTest, NonOwningQueueLeavesElementsAlone) {
  disposed.clear();
  int x = 0;
  {
    // The disposer is passed although the queue does not own: ownership alone decides whether it
    // is called.
    MessageQueue<int*> queue(false, &CountDisposal);
    queue.PushBack(&x);
    queue.Clear();
    EXPECT_EQ(queue.Pop(false), nullptr);
    queue.PushBack(&x);
  }
  EXPECT_TRUE(disposed.empty());
}

TEST(MessageQueueTest, OwningQueueDeletesByDefault) {
  // Leak and double-free checks of the sanitizer build catch a fault here.
  MessageQueue<std::vector<int>*> queue(true);
  queue.PushBack(new std::vector<int>(3));
  queue.PushFront(new std::vector<int>(5));
  queue.Clear();
  // Left for the destructor, so delete runs on both paths: two vectors at Clear, this one at scope
  // end.
  queue.PushBack(new std::vector<int>(7));
}

TEST(MessageQueueDeathTest, DestroyingWhileAConsumerWaitsIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "the check is a debug-build assertion";
#endif
  // This style runs the statement in a newly started process, which suits a statement that starts
  // a thread itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto* queue = new IntQueue(false);
        std::thread([&] { queue->Pop(true); }).detach();
        WaitUntil([&] { return queue->Waiting() == 1; });
        delete queue;
      },
      "waits on it");
}

}  // namespace
