/*
 * Exercises the semaphore by draining its permits first, so that later callers must queue, and
 * then letting a permit go, a deadline pass or a cancellation arrive. A Permit gives its place
 * back when it is released, overwritten or destroyed, so available() and waiting() at the end of a
 * test show whether a permit was lost or counted twice. Coroutines spawned on an io_context do
 * nothing until a thread runs it: some tests step it with run_one() to fix the order of events,
 * others run it on a second thread and poll waiting() before they go on.
 */
#include "tovik/semaphore.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tovik::Permit;
using tovik::Semaphore;

// Waits (without a time limit: the suite's timeout is the guard) until `done` holds.
template <typename Condition>
void until(Condition done) {
    while (!done()) std::this_thread::yield();
}

// Gives whether the coroutine got a permit, releasing it at once.
asio::awaitable<bool> got_permit(Semaphore& semaphore,
                                 std::optional<Semaphore::Duration> timeout = std::nullopt) {
    // An empty Permit is how acquire() reports a deadline or a cancellation, so callers of this
    // helper see false rather than an exception. The permit dies with the coroutine, which serves
    // the next waiter in line.
    Permit permit = co_await semaphore.acquire(timeout);
    co_return static_cast<bool>(permit);
}

TEST(Semaphore, ImmediatePermitsAndRelease) {
    Semaphore semaphore(2);
    Permit a = semaphore.try_acquire();
    Permit b = semaphore.try_acquire();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    // Both permits are out, so the count is 0 and try_acquire() answers with an empty permit
    // instead of waiting.
    EXPECT_FALSE(semaphore.try_acquire());
    EXPECT_EQ(semaphore.available(), 0u);
    a.release();
    a.release();  // a second release of the same permit gives nothing back
    EXPECT_EQ(semaphore.available(), 1u);
    // The move empties b, so only `moved` gives this permit back; otherwise the count would end at
    // 3 instead of 2.
    Permit moved = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(moved);
    moved = Permit{};  // assigning over a held permit releases it
    EXPECT_EQ(semaphore.available(), 2u);
}

TEST(Semaphore, WaitersAreServedInArrivalOrderAcrossThreads) {
    constexpr int count = 64;
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::thread_pool pool(4);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::future<void>> done;
    for (int i = 0; i < count; ++i) {
        done.push_back(asio::co_spawn(
            pool,
            [&, i]() -> asio::awaitable<void> {
                // The permit is declared before the lock, so it is destroyed after it: i is
                // recorded before the next waiter can be served. That makes `order` the order of
                // service even with four pool threads.
                Permit permit = co_await semaphore.acquire();
                EXPECT_TRUE(permit);
                std::lock_guard lock(mutex);
                order.push_back(i);
            },
            asio::use_future));
        // The next one arrives only once this one is in line.
        until([&] { return semaphore.waiting() == static_cast<std::size_t>(i + 1); });
    }
    // Nobody can jump the line while others wait, even as permits come back.
    EXPECT_FALSE(semaphore.try_acquire());
    // This one release sets off the whole chain: each coroutine hands the permit on as it ends,
    // through all 64. After the last there is nobody in line, and the count goes back to 1.
    held.release();
    for (auto& d : done) d.get();
    std::vector<int> expected(count);
    for (int i = 0; i < count; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_EQ(semaphore.waiting(), 0u);
    pool.join();
}

TEST(Semaphore, ReleaseHandsThePermitToTheNextWaiter) {
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::io_context io;
    std::promise<void> let_go;
    auto holder = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::size_t> {
            Permit permit = co_await semaphore.acquire();
            EXPECT_TRUE(permit);
            // Handed over, not returned to the count and taken again.
            co_return semaphore.available();
        },
        asio::use_future);
    std::thread runner([&] { io.run(); });
    // The coroutine must be in line before the release. If it came later, the permit would go back
    // to the count and be taken from there, and no handover would be tested.
    until([&] { return semaphore.waiting() == 1; });
    held.release();
    // 0 is what the coroutine saw while it held the permit. The count rises to 1 only when its
    // frame, and the permit in it, is gone, which the join makes certain.
    EXPECT_EQ(holder.get(), 0u);
    runner.join();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, QueuedWaiterKeepsItsContextRunning) {
    // The only work of this context is a queued plain-handler waiter; a release
    // from another thread must still find the context running.
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::io_context io;
    std::optional<boost::system::error_code> result;
    // async_wait() reports only an error code and gives no Permit object, so the handler owns what
    // it was granted and must call release() itself. Without that call the last check would find 0
    // available.
    semaphore.async_wait(std::nullopt, asio::bind_executor(io, [&](boost::system::error_code ec) {
                             result = ec;
                             semaphore.release();
                         }));
    std::thread releaser([&] {
        until([&] { return semaphore.waiting() == 1; });
        held.release();
    });
    io.run();
    releaser.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, DeadlinePassesAndLeavesTheLineIntact) {
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::io_context io;
    auto first = asio::co_spawn(io, got_permit(semaphore), asio::use_future);
    auto impatient = asio::co_spawn(io, got_permit(semaphore, 1ms), asio::use_future);
    auto last = asio::co_spawn(io, got_permit(semaphore), asio::use_future);
    // Runs until the deadline has passed; the two others are still in line.
    while (impatient.wait_for(0s) != std::future_status::ready) io.run_one();
    // The waiter that left stood between the other two, so this also checks that taking one out of
    // the middle keeps its neighbours linked.
    EXPECT_FALSE(impatient.get());
    EXPECT_EQ(semaphore.waiting(), 2u);
    EXPECT_EQ(semaphore.available(), 0u);
    held.release();
    io.run();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(last.get());
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_EQ(semaphore.waiting(), 0u);
}

// The waiter's own thread is blocked past its deadline (as by a busy wait on
// the same thread): it still leaves the line on time, is never handed the
// permit, and hears of it once its thread runs again.
TEST(Semaphore, DeadlinePassesWhileTheWaitersThreadIsBlocked) {
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::io_context io;
    // The thread may reach run() before anything is spawned; without the guard run() would find no
    // work and return at once.
    auto work = asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto waited = asio::co_spawn(io, got_permit(semaphore, 200ms), asio::use_future);
    until([&] { return semaphore.waiting() == 1; });
    std::promise<void> unblock;
    // Occupies the only thread of the context until unblock is set, so no timer handler on that
    // context can run when the 200 ms are over.
    asio::post(io, [blocked = unblock.get_future()]() mutable { blocked.wait(); });
    const auto start = std::chrono::steady_clock::now();
    // Bounded at 10 s, so that a waiter that never leaves the line shows as a failed check below
    // and not as a hang.
    while (semaphore.waiting() != 0 && std::chrono::steady_clock::now() - start < 10s)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(semaphore.waiting(), 0u);
    // With the line empty the permit goes back to the count, although the waiter's coroutine has
    // not yet heard that it timed out.
    held.release();
    EXPECT_EQ(semaphore.available(), 1u);
    // Must come before waited.get(): the result is delivered by the thread that is still blocked.
    unblock.set_value();
    EXPECT_FALSE(waited.get());
    work.reset();
    thread.join();
}

// A release that comes after a waiter's deadline, before its timer has run,
// passes it by.
TEST(Semaphore, ReleaseNeverServesAWaiterPastItsDeadline) {
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::io_context io;
    auto late = asio::co_spawn(io, got_permit(semaphore, 200ms), asio::use_future);
    auto patient = asio::co_spawn(io, got_permit(semaphore), asio::use_future);
    while (semaphore.waiting() != 2) io.run_one();
    // Nobody runs the context during this sleep, so the 200 ms deadline passes while the timer's
    // handler is still pending. The release that follows has to skip the first in line and serve
    // the second.
    std::this_thread::sleep_for(300ms);
    held.release();
    io.run();
    EXPECT_FALSE(late.get());
    EXPECT_TRUE(patient.get());
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, PermitBeforeTheDeadlineStopsItsTimer) {
    // A served waiter's hour-long timer must not keep the context busy.
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::io_context io;
    auto got = asio::co_spawn(io, got_permit(semaphore, 1h), asio::use_future);
    // Posted after the spawn, so that the waiter is in line, with its timer set, before the permit
    // is released. If the timer were left running, io.run() below would last the full hour.
    asio::post(io, [&] { held.release(); });
    io.run();
    EXPECT_TRUE(got.get());
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, ZeroDeadlineWithAFreePermitStillGetsIt) {
    Semaphore semaphore(1);
    asio::io_context io;
    // A limit of 0 ms bounds the waiting only: where a permit is free there is nothing to wait
    // for, so the expired deadline must not refuse it.
    auto got = asio::co_spawn(io, got_permit(semaphore, 0ms), asio::use_future);
    io.run();
    EXPECT_TRUE(got.get());
}

TEST(Semaphore, CancellationRemovesTheWaiter) {
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::io_context io;
    asio::cancellation_signal signal;
    auto cancelled = asio::co_spawn(io, got_permit(semaphore),
                                    asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    auto next = asio::co_spawn(io, got_permit(semaphore), asio::use_future);
    while (semaphore.waiting() != 2) io.run_one();
    // Coroutines started by co_spawn react to terminal cancellation by default, hence this type.
    // The signal is emitted on the thread that also steps the context, so it cannot race with the
    // coroutine.
    signal.emit(asio::cancellation_type::terminal);
    while (cancelled.wait_for(0s) != std::future_status::ready) io.run_one();
    EXPECT_FALSE(cancelled.get());
    EXPECT_EQ(semaphore.waiting(), 1u);
    held.release();
    io.run();
    EXPECT_TRUE(next.get());
    EXPECT_EQ(semaphore.available(), 1u);
    EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(Semaphore, LosingARaceAgainstATimerCancelsTheWait) {
    using namespace asio::experimental::awaitable_operators;
    Semaphore semaphore(1);
    Permit held = semaphore.try_acquire();
    asio::io_context io;
    auto winner = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
            // The || operator cancels the loser and waits for it to finish before it gives a
            // result; index 0 would be the permit, 1 is the timer. So the waiter has already left
            // the line when io.run() returns.
            auto result = co_await (semaphore.acquire() || timer.async_wait(asio::use_awaitable));
            co_return result.index();
        },
        asio::use_future);
    io.run();
    EXPECT_EQ(winner.get(), 1u);
    EXPECT_EQ(semaphore.waiting(), 0u);
    held.release();
    EXPECT_EQ(semaphore.available(), 1u);
}

TEST(Semaphore, ManyWaitersUnderLoad) {
    constexpr int count = 2000;
    constexpr std::size_t permits = 3;
    Semaphore semaphore(permits);
    asio::thread_pool pool(8);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> served{0};
    std::atomic<int> refused{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < count; ++i) {
        auto body = [&, i]() -> asio::awaitable<void> {
            // Every seventh gives up almost at once; the rest wait as long as it takes.
            std::optional<Semaphore::Duration> timeout;
            // Taken by i = 0, 7, ... 1995, which makes 286 of the 2000 callers.
            if (i % 7 == 0) timeout = 1us;
            Permit permit = co_await semaphore.acquire(timeout);
            if (!permit) {
                ++refused;
                co_return;
            }
            const int now = ++inside;
            int seen = most.load();
            // Raises `most` to `now` unless another thread has stored more. A failed exchange
            // reloads `seen`, so the loop ends as soon as the stored maximum is at least `now`.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, 10us);
            co_await pause.async_wait(asio::use_awaitable);
            // Counted down while the permit is still held, since the permit goes only when the
            // coroutine ends. `inside` therefore never exceeds the number of permits out, and a
            // `most` above 3 would mean one too many was granted.
            --inside;
            ++served;
        };
        done.push_back(asio::co_spawn(pool, body, asio::use_future));
    }
    for (auto& d : done) d.get();
    pool.join();
    EXPECT_LE(most.load(), static_cast<int>(permits));
    EXPECT_EQ(served + refused, count);
    // 2000 - 285 - 1 = 1714, exactly the callers without a time limit: all of them must be served,
    // while the 286 impatient ones may end either way.
    EXPECT_GE(served.load(), count - count / 7 - 1);
    EXPECT_EQ(semaphore.available(), permits);
    EXPECT_EQ(semaphore.waiting(), 0u);
}

}  // namespace
