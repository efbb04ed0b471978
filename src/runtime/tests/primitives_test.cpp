/*
 * Exercises the coroutine primitives for watching, queueing, notifying and locking on a real
 * io_context. Each test body is a coroutine that run() drives on a strand, with helpers spawned
 * beside it as the other party. Short sleeps set up the order of events, and still_pending() shows
 * that an operation blocks and then cancels it, so what follows also checks that a cancelled wait
 * leaves no trace. Tests that need real parallelism ask for two threads and give their workers
 * strands of their own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "kestrune/runtime/async_lock.hpp"
#include "kestrune/runtime/notify.hpp"
#include "kestrune/runtime/queue.hpp"
#include "kestrune/runtime/watch.hpp"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Runs the coroutine made by `body` to its end with `threads` threads; rethrows its failure.
template <class Body>
void run(Body body, int threads = 1) {
  asio::io_context ctx;
  std::exception_ptr failure;
  // On a strand: racing awaitables (||) must not run their branches on two threads at once.
  auto strand = asio::make_strand(ctx);
  // The failure is kept here because an exception thrown by a handler would come out of ctx.run()
  // on whichever thread ran it.
  asio::co_spawn(strand, body(strand), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  // The calling thread is one of the `threads`, so the count starts at 1: with 2, one extra thread
  // is created.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  // Returns when the context has no work left, which can be later than the end of `body` if
  // spawned coroutines are still busy.
  ctx.run();
  // A pool thread may have stored the failure, so all are joined before it is read.
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// True when `op` is still pending after `d` (the op is then cancelled).
template <class Op>
asio::awaitable<bool> still_pending(Op op, std::chrono::milliseconds d = 50ms) {
  // The operator cancels the loser and waits for it to finish before returning. Index 0 is `op`,
  // even when its result is false; index 1 is the timer.
  auto r = co_await (std::move(op) || sleep(d));
  co_return r.index() == 1;
}

TEST(Watch, WaiterSeesEveryChangeAndLatestValue) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch(0);
    auto [ack_tx, ack_rx] = make_queue<int>(ex, 1);
    std::vector<int> seen;
    // The ends are passed as parameters, which are copied into the coroutine frame. Captures would
    // live in the lambda object, which is gone after this statement.
    asio::co_spawn(
        ex,
        [](WatchReceiver<int> rx, QueueSender<int> ack) -> asio::awaitable<void> {
          while (co_await rx.changed()) co_await ack.send(rx.get());
        }(rx, ack_tx),
        asio::detached);
    for (int v : {1, 2, 3}) {
      tx.send(v);
      // Waiting for the acknowledgement keeps the next send from overwriting a value the receiver
      // has not looked at yet.
      seen.push_back(*co_await ack_rx.receive());
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    // Two sends before the receiver looks: one wake-up, the latest value.
    auto rx2 = tx.subscribe();
    tx.send(4);
    tx.send(5);
    {
      bool got = co_await rx2.changed();
      EXPECT_TRUE(got);
    }
    EXPECT_EQ(rx2.get(), 5);
    {
      // The second send must not have left a wake-up of its own.
      bool got = co_await still_pending(rx2.changed());
      EXPECT_TRUE(got);
    }
    {
      // Nothing suspends between the two sends and both coroutines share the strand, so this
      // receiver cannot have seen 4.
      auto got = co_await ack_rx.receive();
      EXPECT_EQ(*got, 5);
    }                         // the first receiver saw 5 too
    tx = WatchSender<int>();  // the last sender goes: waiters end
    {
      bool got = co_await rx2.changed();
      EXPECT_FALSE(got);
    }
    // The last value stays readable after the senders are gone.
    EXPECT_EQ(rx2.get(), 5);
  });
}

TEST(Watch, CancelledWaitKeepsTheReceiverUsable) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_watch(false);
    {
      bool got = co_await still_pending(rx.changed());
      EXPECT_TRUE(got);
    }
    asio::co_spawn(
        ex,
        [](WatchSender<bool> tx) -> asio::awaitable<void> {
          // The delay lets the test suspend in changed() first, so the send has to wake a waiter.
          co_await sleep(10ms);
          tx.send(true);
        }(tx),
        asio::detached);
    {
      bool got = co_await rx.changed();
      EXPECT_TRUE(got);
    }
    EXPECT_TRUE(rx.get());
  });
}

TEST(Queue, SenderWaitsWhileTheSlotIsFullAndOrderIsKept) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(ex, kSingleSlot);
    {
      bool got = co_await tx.send(1);
      EXPECT_TRUE(got);
    }
    EXPECT_FALSE(tx.try_send(9));
    // A send that gives up while waiting leaves nothing behind.
    {
      // Had the cancelled 2 stayed queued, it would arrive between 1 and 3 below.
      bool got = co_await still_pending(tx.send(2));
      EXPECT_TRUE(got);
    }
    std::atomic<bool> second_done = false;
    asio::co_spawn(
        ex,
        [](QueueSender<int> tx, std::atomic<bool>& done) -> asio::awaitable<void> {
          {
            bool got = co_await tx.send(3);
            EXPECT_TRUE(got);
          }
          done = true;
        }(tx, second_done),
        asio::detached);
    // Gives the spawned sender time to start and block on the full slot.
    co_await sleep(20ms);
    EXPECT_FALSE(second_done);
    {
      auto got = co_await rx.receive();
      EXPECT_EQ(*got, 1);
    }
    {
      auto got = co_await rx.receive();
      EXPECT_EQ(*got, 3);
    }
    // Taking the 1 frees the slot, but the sender sets its flag only when it is resumed, so it
    // gets a moment to run.
    co_await sleep(5ms);
    EXPECT_TRUE(second_done);
    // Neither the refused 9 nor the abandoned 2 was stored.
    EXPECT_FALSE(rx.try_receive().has_value());
  });
}

TEST(Queue, ReleasingEitherEndEndsIt) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    {
      auto [tx, rx] = make_queue<int>(ex, 1);
      {
        bool got = co_await tx.send(1);
        EXPECT_TRUE(got);
      }
      // A sender waiting on a full queue is let go when the receiver is released.
      asio::co_spawn(
          ex,
          [](QueueReceiver<int> rx) -> asio::awaitable<void> {
            // By now send(2) is waiting, since the 1 still fills the only slot.
            co_await sleep(10ms);
            rx = QueueReceiver<int>();
          }(std::move(rx)),
          asio::detached);
      {
        bool got = co_await tx.send(2);
        EXPECT_FALSE(got);
      }
      {
        // With the receiver gone, a send that starts afterwards fails as well.
        bool got = co_await tx.send(3);
        EXPECT_FALSE(got);
      }
      EXPECT_TRUE(tx.is_closed());
    }
    {
      // The receiver still gets what was queued before the last sender went.
      auto [tx, rx] = make_queue<int>(ex, 4);
      // A copy is a second sender, so dropping `tx` alone does not end the queue.
      auto tx2 = tx;
      {
        bool got = co_await tx.send(7);
        EXPECT_TRUE(got);
      }
      tx = QueueSender<int>();
      EXPECT_FALSE(rx.is_ended());  // one sender left
      asio::co_spawn(
          ex,
          [](QueueSender<int> last) -> asio::awaitable<void> {
            co_await sleep(10ms);
            last = QueueSender<int>();
          }(std::move(tx2)),
          asio::detached);
      {
        auto got = co_await rx.receive();
        EXPECT_EQ(got, std::optional<int>(7));
      }
      {
        // The queue is empty but still open here, so this waits until the helper drops the last
        // sender.
        auto got = co_await rx.receive();
        EXPECT_FALSE(got.has_value());
      }
    }
  });
}

TEST(Queue, RacingReadinessLosesNoItem) {
  // A bounded queue of 512 fed faster than it is read, the reader racing readiness against a
  // timer that often wins: every item arrives exactly once, in order.
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = make_queue<int>(ex, 512);
        constexpr int kItems = 5000;
        for (int p = 0; p < 2; ++p) {
          // One producer sends the even numbers and the other the odd ones, each on its own strand
          // so they can run in parallel.
          asio::co_spawn(
              asio::make_strand(ex),
              [](QueueSender<int> tx, int p) -> asio::awaitable<void> {
                for (int i = p; i < kItems; i += 2) co_await tx.send(i);
              }(tx, p),
              asio::detached);
        }
        // Without this the test's own sender would keep the queue open and the final receive would
        // never end.
        tx = QueueSender<int>();
        // Order holds within each producer, not between them. Starting at -2 and -1 makes 0 and 1
        // the first items expected; item 7 then requires 5 as the last odd one.
        std::vector<int> last = {-2, -1};
        int got = 0;
        while (got < kItems) {
          if (auto item = rx.try_receive()) {
            EXPECT_EQ(*item, last[*item % 2] + 2);
            last[*item % 2] = *item;
            ++got;
            continue;
          }
          // ready() only reports and takes nothing, so no item is lost when the timer wins and
          // cancels it.
          co_await (rx.ready() || sleep(1ms));
        }
        {
          auto got = co_await rx.receive();
          EXPECT_FALSE(got.has_value());
        }
      },
      2);
}

TEST(Notify, StoresAtMostOneWakeUp) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Notify n(ex);
    EXPECT_TRUE(n.notify());
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(n.notify());
    // Uses up the one stored wake-up; the nine refused signals must not satisfy the next wait.
    co_await n.notified();
    {
      bool got = co_await still_pending(n.notified());
      EXPECT_TRUE(got);
    }
    // A waiter is woken by a later signal.
    asio::co_spawn(
        ex,
        [](Notify& n) -> asio::awaitable<void> {
          co_await sleep(10ms);
          n.notify();
        }(n),
        asio::detached);
    co_await n.notified();
    // The waiter consumed the signal, so none is left in the slot.
    EXPECT_FALSE(n.try_take());
  });
}

TEST(AsyncMutex, ExcludesAcrossWaitsOnSeveralThreads) {
  run(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto m = std::make_shared<AsyncMutex<int>>(ex, 0);
        auto inside = std::make_shared<std::atomic<int>>(0);
        auto [done_tx, done_rx] = make_queue<int>(ex, 4);
        for (int w = 0; w < 4; ++w) {
          asio::co_spawn(
              asio::make_strand(ex),
              [](auto m, auto inside, QueueSender<int> done) -> asio::awaitable<void> {
                for (int i = 0; i < 50; ++i) {
                  auto guard = co_await m->lock();
                  // fetch_add returns the earlier count, so anything but 0 means two holders at
                  // once.
                  EXPECT_EQ(inside->fetch_add(1), 0);
                  // Reading before the suspension and writing after it would lose updates if two
                  // workers overlapped, leaving the total below 4 * 50 = 200.
                  int v = *guard;
                  co_await asio::post(asio::use_awaitable);  // hold it across a suspension
                  *guard = v + 1;
                  // Must come before the guard is released at the end of the iteration, or the
                  // next holder could still count this one.
                  inside->fetch_sub(1);
                }
                co_await done.send(1);
              }(m, inside, done_tx),
              asio::detached);
        }
        for (int w = 0; w < 4; ++w) co_await done_rx.receive();
        // Each worker reports after its last guard is gone, so the lock is free. The temporary
        // guard lasts only for this statement and does not block the lock() below.
        EXPECT_EQ(**m->try_lock(), 200);
        // A cancelled wait does not take the lock.
        {
          auto held = co_await m->lock();
          {
            bool got = co_await still_pending(m->lock());
            EXPECT_TRUE(got);
          }
        }
        EXPECT_TRUE(m->try_lock().has_value());
      },
      2);
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndQueueInOrder) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    AsyncRwLock<int> lock(0);
    {
      auto r1 = co_await lock.read();
      auto r2 = co_await lock.read();  // readers share
      {
        bool got = co_await still_pending(lock.write());
        EXPECT_TRUE(got);
      }
    }
    std::vector<std::string> order;
    // Held in an optional so that reset() can release it at a chosen moment.
    auto r1 = std::make_optional(co_await lock.read());
    auto [done_tx, done_rx] = make_queue<int>(ex, 2);
    // A writer waits for the reader; a reader arriving after the writer waits behind it.
    asio::co_spawn(
        ex,
        [](AsyncRwLock<int>& l, std::vector<std::string>& o,
           QueueSender<int> d) -> asio::awaitable<void> {
          auto w = co_await l.write();
          *w = 7;
          o.push_back("writer");
          co_await d.send(1);
        }(lock, order, done_tx),
        asio::detached);
    asio::co_spawn(
        ex,
        [](AsyncRwLock<int>& l, std::vector<std::string>& o,
           QueueSender<int> d) -> asio::awaitable<void> {
          // Arrives after the writer has queued, so it must wait although the lock is held only by
          // a reader.
          co_await sleep(5ms);
          auto r = co_await l.read();
          o.push_back("reader saw " + std::to_string(*r));
          co_await d.send(1);
        }(lock, order, done_tx),
        asio::detached);
    co_await sleep(20ms);
    // At 20 ms both are queued, and neither may have passed the reader still held.
    EXPECT_TRUE(order.empty());
    r1.reset();
    co_await done_rx.receive();
    co_await done_rx.receive();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader saw 7"}));

    // A writer that gives up waiting lets the reader queued behind it in.
    auto r3 = std::make_optional(co_await lock.read());
    asio::co_spawn(
        ex,
        [](AsyncRwLock<int>& l, QueueSender<int> d) -> asio::awaitable<void> {
          co_await sleep(5ms);
          auto r = co_await l.read();
          co_await d.send(2);
        }(lock, done_tx),
        asio::detached);
    {
      // r3 stays held throughout, so the reader behind this writer can enter only once the
      // cancelled wait leaves the queue.
      bool got = co_await still_pending(lock.write(), 50ms);
      EXPECT_TRUE(got);
    }
    // The two seconds bound a failure: a lock that never lets the reader in fails the check below
    // instead of hanging here.
    auto reader = co_await (done_rx.receive() || sleep(2s));
    EXPECT_EQ(reader.index(), 0u);
  });
}

}  // namespace
}  // namespace kestrune
