// The platform's digests against the published test vectors, and its random
// source, so that both the libgcrypt and the CNG build are checked the same way.
#include "platform/crypto.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstring>
#include <set>
#include <string>

namespace tovik {
namespace {

using testing::hex;

// The expected digests are lower-case hex text because they are compared with the output of `hex`,
// not with raw bytes.
struct Vector {
    std::string input;
    const char* sha256;
    const char* sha384;
};

TEST(Crypto, DigestsMatchTheStandardVectors) {
    // The lengths matter as much as the contents. Empty input is padding alone. The 56-byte text
    // leaves no room for SHA-256's padding (56 + 1 + 8 = 65, over its 64-byte block), so it spills
    // into a second block, while SHA-384 with its 128-byte block still needs one. A million bytes
    // runs through many blocks.
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f"
         "14898b95b"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca"
         "134c825a7"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1"
         "fe3c8452b"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd8"
         "7f3d8985"},
    };
    for (const Vector& v : vectors) {
        // Cut to 16 characters so that a failure on the million-byte input doesn't flood the log.
        SCOPED_TRACE(v.input.substr(0, 16));
        EXPECT_EQ(hex(crypto::sha256(v.input)), v.sha256);
        EXPECT_EQ(hex(crypto::sha384(v.input)), v.sha384);
    }
}

TEST(Crypto, RandomFillsEveryByteAndNeverRepeats) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::array<unsigned char, 32> bytes{};
        crypto::random(bytes);
        EXPECT_TRUE(seen.insert(hex(bytes)).second);
    }
    // Each byte position takes many values across the draws: none is left unfilled.
    std::array<std::set<unsigned char>, 32> values;
    // Byte `i` sits at hex digits `2i` and `2i + 1`, so byte 3 is read from digits 6 and 7.
    for (const std::string& h : seen)
        for (std::size_t i = 0; i < 32; ++i)
            values[i].insert(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    // A byte left at its initial zero would show one value; 64 uniform draws give about 57
    // distinct ones, so 16 leaves a wide margin against chance failures.
    for (const auto& v : values) EXPECT_GT(v.size(), 16u);
}

TEST(Crypto, SameAndErase) {
    const unsigned char a[] = {1, 2, 3, 4}, b[] = {1, 2, 3, 5};
    EXPECT_TRUE(crypto::same(a, a, sizeof a));
    EXPECT_FALSE(crypto::same(a, b, sizeof a));
    EXPECT_TRUE(crypto::same(a, b, 3));
    unsigned char secret[] = {9, 9, 9};
    crypto::erase(secret, sizeof secret);
    EXPECT_EQ(secret[0] | secret[1] | secret[2], 0);
}

#ifndef _WIN32
// Where two inputs differ does not change how much of them is compared: with
// the difference in the first byte, the comparison still reads up to the
// last, which here lies on a page that faults. A comparison that stops at the
// first difference (memcmp) returns long before it. (mmap: POSIX only.)
TEST(CryptoDeathTest, SameReadsEveryByteWhereverTheInputsDiffer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Each input: two readable pages, then one that is not.
    auto guarded = [&] {
        void* area =
            mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(area, MAP_FAILED);
        auto* bytes = static_cast<unsigned char*>(area);
        std::memset(bytes, 7, 2 * page);
        EXPECT_EQ(mprotect(bytes + 2 * page, page, PROT_NONE), 0);
        return bytes;
    };
    unsigned char* a = guarded();
    unsigned char* b = guarded();
    b[0] = 8;
    // Within the readable pages the answer is plain.
    EXPECT_FALSE(crypto::same(a, b, 2 * page));
    EXPECT_TRUE(crypto::same(a + 1, b + 1, 2 * page - 1));
    EXPECT_DEATH((void)crypto::same(a, b, 2 * page + 1), "");
    b[0] = 7;
    b[2 * page - 1] = 8;
    EXPECT_FALSE(crypto::same(a, b, 2 * page));
    munmap(a, 3 * page);
    munmap(b, 3 * page);
}
#endif

}  // namespace
}  // namespace tovik
