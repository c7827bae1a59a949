// Argon2's memory across sign-ins: the work areas stay mapped, and hashes made
// with other memory sizes than ours still verify.
#include "auth_gate.hpp"
#include "tovik/auth.hpp"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <optional>
#include <string>

namespace tovik {
namespace {
namespace asio = boost::asio;
using Result = std::expected<std::string, Error>;

const std::string good = "correct horse battery staple";

// Minor page faults of the calling thread so far.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// One password call; `faults`, when given, gets the faults its computation took.
Result password(std::optional<std::string> stored, std::atomic<long>* faults = nullptr) {
    asio::io_context io;
    auth::detail::Watch watch;
    if (faults) {
        watch = [faults, before = 0L](bool begins) mutable {
            if (begins) {
                before = minor_faults();
            } else {
                *faults = minor_faults() - before;
            }
        };
    }
    auto future = asio::co_spawn(io, auth::detail::password(good, std::move(stored), watch),
                                 asio::use_future);
    io.run();
    return future.get();
}

TEST(PasswordMemory, SignInsAfterTheFirstFaultNoWorkArea) {
    auto stored = password(std::nullopt);
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(password(*stored).has_value());
    // The area is 19 MiB, 4,864 pages; a computation that maps it afresh
    // faults most of them.
    for (int i = 0; i < 4; ++i) {
        std::atomic<long> faults = -1;
        ASSERT_TRUE(password(*stored, &faults).has_value());
        EXPECT_LT(faults, 1000) << "sign-in " << i;
    }
}

TEST(PasswordMemory, OtherMemorySizesStillVerify) {
    const unsigned char salt[16] = "0123456789abcde";
    for (std::uint32_t m : {8u, 4096u, 19456u, 19460u, 65536u}) {
        char encoded[160];
        ASSERT_EQ(argon2id_hash_encoded(1, m, 1, good.data(), good.size(), salt, sizeof salt, 32,
                                        encoded, sizeof encoded),
                  ARGON2_OK);
        EXPECT_EQ(password(std::string(encoded)), Result(encoded)) << m;
        std::string wrong(encoded);
        wrong[wrong.size() - 2] = wrong[wrong.size() - 2] == 'A' ? 'B' : 'A';
        EXPECT_EQ(password(wrong), Result(std::unexpected(Error::credentials))) << m;
    }
}

}  // namespace
}  // namespace tovik
