/*
 * Checks the text rules, the password coroutine and the gate that limits how many password
 * computations run at once. The username and label rules go through tables of inputs; the password
 * tests hash or verify on a private io_context and compare the result. The Gate tests stop
 * computations partway through a watch callback and then look at permits, threads and order. All
 * of them use one shared gate with two permits, so each test has to leave both free for the next.
 */
#include "tovik/auth.hpp"

#include "auth_gate.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tovik::Error;
namespace auth = tovik::auth;
namespace asio = boost::asio;
using Result = std::expected<std::string, Error>;

// "é" and a four-byte emoji, for counting scalar values against bytes.
const std::string e_acute = "\xC3\xA9";
const std::string emoji = "\xF0\x9F\x98\x80";

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(Helpers, RandomIsFreshLowerHex) {
    // Sixty-four values of 64 hex digits each; a repeat would make the set smaller than the number
    // drawn.
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto value = auth::random();
        ASSERT_EQ(value.size(), 64u);
        EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Helpers, DigestIsSha256Hex) {
    EXPECT_EQ(auth::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(auth::digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes, not text up to a NUL.
    EXPECT_NE(auth::digest(std::string("a\0b", 3)), auth::digest("a"));
}

TEST(Helpers, NowIsAfter2020) {
    auto now = auth::now();
    ASSERT_TRUE(now.has_value());
    EXPECT_GT(*now, 1577836800);
}

struct TextCase {
    std::string input;
    std::optional<std::string> expected;  // nothing: invalid
};

// Runs a text rule over a table of cases.
template <typename Rule, std::size_t N>
void check(Rule rule, const TextCase (&cases)[N]) {
    for (const auto& c : cases) {
        // The result may be a view into the input, as label's is. The case outlives it, so the
        // comparison below reads valid memory.
        auto got = rule(c.input);
        if (c.expected) {
            // A fatal assertion returns from this helper only, so the cases after a failing one
            // are not run.
            ASSERT_TRUE(got.has_value()) << '"' << c.input << '"';
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value()) << '"' << c.input << '"';
            EXPECT_EQ(got.error(), Error::invalid);
        }
    }
}

TEST(Username, Table) {
    // Lengths run from 3 to 40 after trimming. Letters outside ASCII are refused, not folded, even
    // when they resemble an allowed letter or would fold to one, like the Kelvin sign. Some
    // literals are split after a hex escape because a following b or c would be read as another
    // hex digit.
    const TextCase cases[] = {
        {"  Alice.Smith  ", "alice.smith"},
        {"ALICE", "alice"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},  // folding covers A to Z
        {"\t\nbob_1-x\r\n", "bob_1-x"},
        // Unicode white space around is trimmed too (no-break and ideographic space).
        {"\xC2\xA0"
         "carol\xE3\x80\x80",
         "carol"},
        {"ab", std::nullopt},
        {"abc", "abc"},
        {std::string(40, 'a'), std::string(40, 'a')},
        {std::string(41, 'a'), std::nullopt},
        {"  ab  ", std::nullopt},  // length counts after trimming
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"ali ce", std::nullopt},
        {"alice@home", std::nullopt},
        // Each allowed class at its edges, and the ASCII characters either side.
        {"az09.-_", "az09.-_"},
        {"AZ-x", "az-x"},
        {"ab`c", std::nullopt},  // before a
        {"ab{c", std::nullopt},  // after z
        {"ab@c", std::nullopt},  // before A
        {"ab[c", std::nullopt},  // after Z
        {"ab/c", std::nullopt},  // before 0, after .
        {"ab:c", std::nullopt},  // after 9
        {"ab,c", std::nullopt},  // before -
        {"ab+c", std::nullopt},
        {"ab^c", std::nullopt},  // before _
        {"ab~c", std::nullopt},
        {"ab\x7f"
         "c",
         std::nullopt},
        {"ab!c", std::nullopt},
        {"ab\x01"
         "c",
         std::nullopt},
        {"ren" + e_acute, std::nullopt},
        {"\xEF\xBD\x81"
         "bc",
         std::nullopt},  // fullwidth a
        {"\xE2\x84\xAA"
         "im",
         std::nullopt},  // Kelvin sign, which folds to k
        {"\xC4\xB0"
         "sa",
         std::nullopt},  // dotted capital I
        {"\xD0\xB0"
         "bc",
         std::nullopt},  // Cyrillic a
        {"abc" + emoji, std::nullopt},
        {"al\xFFice", std::nullopt},  // not UTF-8
        {std::string("al\0ice", 6), std::nullopt},
    };
    check(auth::username, cases);
}

TEST(Label, Table) {
    // The limit of 60 counts characters, not bytes: sixty emoji take 240 bytes and pass. White
    // space that is also a control character, such as tab or NEL, is refused inside the text.
    const TextCase cases[] = {
        {"  Design team  ", "Design team"},
        {"Caf" + e_acute, "Caf" + e_acute},
        {"\xE2\x80\x83Notes\xE2\x80\xA8", "Notes"},  // em space, line separator
        {repeat(emoji, 60), repeat(emoji, 60)},
        {repeat(emoji, 61), std::nullopt},
        {std::string(60, 'x'), std::string(60, 'x')},
        {" " + std::string(60, 'x') + " ", std::string(60, 'x')},
        {std::string(61, 'x'), std::nullopt},
        {"", std::nullopt},
        {"    ", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\x7F"
         "b",
         std::nullopt},
        {"a\xC2\x85"
         "b",
         std::nullopt},  // NEL inside: C1 control
        {"a\xC2\x9F"
         "b",
         std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"bad\xC3", std::nullopt},           // truncated sequence
        {"\xED\xA0\x80", std::nullopt},      // surrogate
        {"\xC0\xAF", std::nullopt},          // overlong
        {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
    };
    check(auth::label, cases);
}

TEST(Label, IsAViewIntoTheArgument) {
    const std::string text = "  Name  ";
    auto got = auth::label(text);
    ASSERT_TRUE(got.has_value());
    // The pointer lies two bytes in, past the leading spaces: nothing is copied, so the caller
    // must keep the text alive for as long as it uses the label.
    EXPECT_EQ(got->data(), text.data() + 2);
}

// Runs one password call on its own io_context and waits for it.
Result password(std::string text, std::optional<std::string> stored = std::nullopt) {
    asio::io_context io;
    auto future =
        asio::co_spawn(io, auth::password(std::move(text), std::move(stored)), asio::use_future);
    // Returns only when the coroutine has finished, since a computation on another thread counts
    // as outstanding work here. The future is then ready, and get() would rethrow an exception
    // from the coroutine.
    io.run();
    return future.get();
}

const std::string good = "correct horse battery staple";

TEST(Password, LengthRuleComesFirst) {
    struct Case {
        std::string password;
        bool accepted;
    };
    // The lower limit counts characters and the upper one bytes. Fourteen "é" are 28 bytes but too
    // short; 128 emoji are exactly 512 bytes and pass, and one more makes 516 and fails.
    const Case cases[] = {
        {std::string(14, 'a'), false},  {std::string(15, 'a'), true},
        {repeat(e_acute, 14), false},  // 28 bytes but 14 characters
        {repeat(e_acute, 15), true},    {std::string(512, 'a'), true},
        {std::string(513, 'a'), false}, {repeat(emoji, 128), true},              // 512 bytes
        {repeat(emoji, 129), false},    {std::string(20, 'a') + "\xFF", false},  // not UTF-8
    };
    // Against a hash of another password: accepted lengths reach verification and
    // fail there with `credentials`; refused ones give `invalid` without it.
    auto stored = password(good);
    ASSERT_TRUE(stored.has_value());
    for (const auto& c : cases) {
        auto got = password(c.password, *stored);
        // Every case fails, because none is the hashed password; which error comes back shows how
        // far the call got.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.accepted ? Error::credentials : Error::invalid)
            << c.password.size() << " bytes";
    }
}

TEST(Password, HashesAreFreshAndVerify) {
    auto first = password(good);
    auto second = password(good);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    // Each hash draws its own salt, so the same password gives different strings.
    EXPECT_NE(*first, *second);
    for (const auto& hash : {*first, *second}) {
        // The fixed prefix takes 31 characters, the 16-byte salt 22 in unpadded base64, a dollar
        // sign 1 and the 32-byte hash 43: 97 in all. The hash therefore begins at 31 + 22 + 1 =
        // 54.
        ASSERT_EQ(hash.size(), 97u);
        EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
        EXPECT_EQ(hash[31 + 22], '$');
        const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        EXPECT_EQ(hash.substr(31, 22).find_first_not_of(b64), std::string::npos) << hash;
        EXPECT_EQ(hash.substr(54).find_first_not_of(b64), std::string::npos) << hash;
        // A successful check hands back the stored string itself, not a new hash.
        EXPECT_EQ(password(good, hash), Result(hash));
        EXPECT_EQ(password(good + "!", hash), Result(std::unexpected(Error::credentials)));
    }
}

// Builds a hash string straight from the argon2 library, so that tests can choose parameters which
// the code under test does not use for new hashes. It has one lane, a 16-byte salt and a 32-byte
// hash.
std::string encoded(argon2_type type, std::uint32_t t, std::uint32_t m, std::uint32_t version,
                    const std::string& text) {
    const std::string salt = "sixteen byte slt";
    std::vector<char> out(argon2_encodedlen(t, m, 1, salt.size(), 32, type));
    const int rc = argon2_hash(t, m, 1, text.data(), text.size(), salt.data(), salt.size(), nullptr,
                               32, out.data(), out.size(), type, version);
    // Not an ASSERT, because those need a function that returns void.
    EXPECT_EQ(rc, ARGON2_OK);
    // Converting from the pointer stops at the terminating NUL, which drops any unused tail of the
    // buffer.
    return out.data();
}

TEST(Password, HonoursTheStoredParameters) {
    // Cheaper than a new hash, at 4096 KiB and one pass. The right password verifies only if these
    // values are read from the string; with 19456 and 2 the result would differ.
    const auto cheap = encoded(Argon2_id, 1, 4096, ARGON2_VERSION_13, good);
    EXPECT_TRUE(cheap.starts_with("$argon2id$v=19$m=4096,t=1,p=1$")) << cheap;
    EXPECT_EQ(password(good, cheap), Result(cheap));
    EXPECT_EQ(password(good + ".", cheap), Result(std::unexpected(Error::credentials)));

    // The older algorithm version, 0x10, is written as 16 in decimal, as 0x13 is written as 19.
    const auto old = encoded(Argon2_id, 3, 4096, ARGON2_VERSION_10, good);
    EXPECT_TRUE(old.starts_with("$argon2id$v=16$")) << old;
    EXPECT_EQ(password(good, old), Result(old));
}

TEST(Password, StoredStringsThatCannotBeUsed) {
    const auto cheap = encoded(Argon2_id, 1, 4096, ARGON2_VERSION_13, good);
    // Searching from 20 passes over the dollar at 14, before the parameters, and finds the one at
    // 29, before the salt.
    const auto salt_and_hash = cheap.substr(cheap.find("$", 20));  // "$<salt>$<hash>"
    struct Case {
        std::string stored;
        Error expected;
    };
    // Text that breaks the string format is `internal`, a fault in the stored data. Text that
    // keeps the format but cannot be verified, through another algorithm, an unsupported version
    // or parameters out of range, looks like a wrong password. One lane needs at least 8 KiB, so
    // m=1 is too little, and m=99999999999 does not fit 32 bits.
    const Case cases[] = {
        // Not a PHC string at all.
        {"", Error::internal},
        {"plain text", Error::internal},
        {"argon2id$v=19$m=4096,t=1,p=1" + salt_and_hash, Error::internal},
        {"$argon2id$$m=4096", Error::internal},
        {"$ARGON2ID$v=19", Error::internal},
        {"$argon2id$v=19$m=4096,t=1,p=1" + salt_and_hash + "$extra", Error::internal},
        {"$argon2id$v=19$m=4096,t=1,p=1$c2FsdHNhbHQ$no*b64", Error::internal},
        // Well-formed, but not something this build can verify with.
        {encoded(Argon2_i, 1, 4096, ARGON2_VERSION_13, good), Error::credentials},
        {"$foo$bar", Error::credentials},
        {"$argon2id", Error::credentials},
        {"$argon2id$v=18$m=4096,t=1,p=1" + salt_and_hash, Error::credentials},
        {"$argon2id$v=19$m=4096,t=1" + salt_and_hash, Error::credentials},
        {"$argon2id$v=19$m=4096,t=1,p=1,x=2" + salt_and_hash, Error::credentials},
        {"$argon2id$v=19$m=4096,t=0,p=1" + salt_and_hash, Error::credentials},
        {"$argon2id$v=19$m=1,t=1,p=1" + salt_and_hash, Error::credentials},
        {"$argon2id$v=19$m=99999999999,t=1,p=1" + salt_and_hash, Error::credentials},
        {"$argon2id$v=19$m=4096,t=1,p=1$c2FsdA$" + cheap.substr(cheap.rfind('$') + 1),
         Error::credentials},  // 4-byte salt
    };
    for (const auto& c : cases) {
        // The password is the right one for the salt and hash reused above, so a refusal comes
        // from the stored string alone.
        EXPECT_EQ(password(good, c.stored), Result(std::unexpected(c.expected))) << c.stored;
    }
}

// Blocks each computation in its watch until the test lets it go, and records
// the order of beginnings and ends.
class Gate : public ::testing::Test {
  protected:
    // The callback runs on the computing thread, with true as the work begins and false as it
    // ends. Only beginnings block.
    asio::awaitable<Result> watched() {
        return auth::detail::password(good, std::nullopt, [this](bool begins) {
            std::unique_lock lock(mutex);
            const auto thread = std::this_thread::get_id();
            events.push_back({begins, thread});
            // Signalled before blocking, so that a test waiting for this beginning can see it and
            // later release the thread.
            changed.notify_all();
            // Release goes by thread, not by computation: a later one that lands on a released
            // thread passes without stopping. Waiting gives up the mutex, so other watches can
            // still record.
            if (begins) changed.wait(lock, [&] { return released.contains(thread); });
        });
    }

    struct Record {
        bool begins;
        std::thread::id thread;
    };

    // Counts beginnings by adding the flag as 0 or 1. Call it with `mutex` held, since watches
    // append from other threads.
    std::size_t begun() const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.begins;
        return n;
    }

    // Guards both `events` and `released`; `changed` is signalled after either one grows.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Record> events;
    std::set<std::thread::id> released;
};

TEST_F(Gate, ThirdComputationWaitsForAPermit) {
    auto& gate = auth::detail::gate();
    // The test needs an idle gate; a permit still out from earlier would make the counts below
    // wrong.
    ASSERT_EQ(gate.available(), 2u);

    asio::io_context io;
    // Keeps run() from returning on the other thread until the guard is reset at the end.
    auto guard = asio::make_work_guard(io);
    std::thread caller([&] { io.run(); });
    std::vector<std::future<Result>> results;
    for (int i = 0; i < 3; ++i) {
        results.push_back(asio::co_spawn(io, watched(), asio::use_future));
    }

    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return begun() == 2; });
    // Two computations hold both permits; the third is queued at the gate, not
    // merely behind busy pool threads.
    while (gate.waiting() != 1) {
        // Nothing signals `changed` when a coroutine queues at the gate, so this polls, giving up
        // the mutex between looks so that the watches are not held up.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    EXPECT_EQ(gate.available(), 0u);
    EXPECT_EQ(begun(), 2u);
    // Hashing is slow, so it must stay off the thread that runs the caller's context.
    for (const auto& e : events) EXPECT_NE(e.thread, caller.get_id());

    // The first event is certainly a beginning, since an end can only follow one.
    const auto first = events.front().thread;
    released.insert(first);
    changed.notify_all();
    changed.wait(lock, [&] { return begun() == 3; });
    // The third began after the first ended, on the thread (or permit) it left.
    ASSERT_EQ(events.size(), 4u);
    // The order is begin, begin, end, begin. The second computation is still blocked, so the end
    // must belong to the first.
    EXPECT_FALSE(events[2].begins);
    EXPECT_EQ(events[2].thread, first);
    EXPECT_TRUE(events[3].begins);

    // Covers the third computation too, in case it began on a thread that has not been released.
    for (const auto& e : events) released.insert(e.thread);
    changed.notify_all();
    // The watches need the mutex to record their ends, so waiting on the results while holding it
    // would deadlock.
    lock.unlock();
    for (auto& r : results) EXPECT_TRUE(r.get().has_value());
    // Comes after the results are in: dropping the guard lets run() return, and only then can
    // join() finish.
    guard.reset();
    caller.join();
    EXPECT_EQ(gate.available(), 2u);
    EXPECT_EQ(gate.waiting(), 0u);
}

TEST_F(Gate, PermitReturnsWhenTheWorkEndsAndTheCallerResumesOnItsExecutor) {
    auto& gate = auth::detail::gate();
    asio::io_context io;
    std::thread::id resumed_on;
    std::size_t available_on_resume = 0;
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Result> {
            auto result = co_await watched();
            resumed_on = std::this_thread::get_id();
            // Read at the moment of resumption, to show that the permit is free before the caller
            // continues and not some time after.
            available_on_resume = gate.available();
            co_return result;
        },
        asio::use_future);
    // Start the coroutine but do not run the caller's context any further.
    for (;;) {
        // poll() runs what is ready and returns without blocking. Once the computation has begun
        // the loop ends, so its answer stays queued until run() below.
        io.poll();
        std::lock_guard lock(mutex);
        if (begun() == 1) break;
    }
    EXPECT_EQ(gate.available(), 1u);
    {
        std::lock_guard lock(mutex);
        released.insert(events.front().thread);
        changed.notify_all();
    }
    // The permit comes back although the caller has not resumed yet.
    while (gate.available() != 2) std::this_thread::yield();
    // A zero wait only asks for the state. The result cannot be ready, because nobody is running
    // the context that would resume the coroutine.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    io.run();
    EXPECT_TRUE(future.get().has_value());
    // The caller continues on the thread that runs its context, here the test's own, and not on
    // the one that hashed.
    EXPECT_EQ(resumed_on, std::this_thread::get_id());
    EXPECT_EQ(available_on_resume, 2u);
}

// A context that awaited a password may go only once the computation is done
// with it: it posts its answer there and then releases the work it held.
TEST_F(Gate, SettleWaitsUntilTheComputationIsDoneWithItsCallersContext) {
    auto io = std::make_unique<asio::io_context>();
    auto future = asio::co_spawn(*io, watched(), asio::use_future);
    for (;;) {
        io->poll();
        std::lock_guard lock(mutex);
        if (begun() == 1) break;
    }
    // The computation is still blocked in its watch, so the 50 milliseconds run out and settle
    // reports false.
    EXPECT_FALSE(auth::settle(std::chrono::milliseconds(50)));
    // Stopped before the release, so the answer may be posted but the coroutine is not resumed.
    io->stop();
    {
        std::lock_guard lock(mutex);
        released.insert(events.front().thread);
        changed.notify_all();
    }
    // True means the computation no longer touches the context. Destroying it below before that
    // would leave the other thread using freed memory.
    EXPECT_TRUE(auth::settle(std::chrono::seconds(30)));
    // Never resumed: its answer goes with the context.
    io.reset();
    // Destroying the context destroys the suspended coroutine and its unfulfilled promise, which
    // the future reports as a broken promise.
    EXPECT_THROW(future.get(), std::future_error);
}

TEST(Password, CancelledWhileWaitingForTheGate) {
    auto& gate = auth::detail::gate();
    // Holding both permits by hand makes the call below queue at the gate, with no computation
    // started.
    tovik::Permit first = gate.try_acquire();
    tovik::Permit second = gate.try_acquire();
    ASSERT_TRUE(first && second);
    asio::io_context io;
    asio::cancellation_signal signal;
    auto result = asio::co_spawn(io, auth::password(good, std::nullopt),
                                 asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    while (gate.waiting() != 1) io.run_one();
    // Sent only once the coroutine is known to be queued, so that the wait itself is what gets
    // cancelled.
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    // Both permits are still held, so the call ended by cancellation alone, and it reports that as
    // an `internal` result, not an exception.
    EXPECT_EQ(result.get(), Result(std::unexpected(Error::internal)));
    // The cancelled waiter has left the queue; one left behind could take a permit that nobody
    // would use.
    EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
