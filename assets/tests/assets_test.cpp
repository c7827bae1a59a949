/*
 * Tests the asset functions on the real embedded page, so the table must hold an index.html and at
 * least one script. Expected values are mostly derived by walking that table: entries are looked
 * up again, unpacked, and the scripts among them hashed anew. Damage is simulated on copies of an
 * entry, which leaves the table as it was for the other tests.
 */
#include "tovik/assets.hpp"

#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace assets = tovik::assets;

namespace {

// Packs up to three bytes into 24 bits and reads them back as four 6-bit indexes. The single byte
// 0x4d gives 19, 16 and two pads, so "TQ==". Empty input gives an empty string.
std::string base64(std::span<const unsigned char> bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
        std::uint32_t bits = std::uint32_t(bytes[at]) << 16;
        if (n > 1) bits |= std::uint32_t(bytes[at + 1]) << 8;
        if (n > 2) bits |= bytes[at + 2];
        // n input bytes fill n + 1 characters; the rest of the group of four is padding.
        for (std::size_t i = 0; i < 4; ++i)
            out += i <= n ? alphabet[(bits >> (18 - 6 * i)) & 63] : '=';
    }
    return out;
}

// The system's SHA-256, not the embedder's, so the two are checked against each other.
std::string hash_source(const std::string& bytes) {
    return "'sha256-" + base64(tovik::crypto::sha256(bytes)) + "'";
}

}  // namespace

TEST(Assets, TableIsSortedAndHoldsThePage) {
    auto table = assets::all();
    ASSERT_FALSE(table.empty());
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
    const assets::Asset* index = assets::find("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->type, "text/html; charset=utf-8");
    // Comparing addresses also catches a repeated path: find stops at the first of the equal
    // entries, so the second would not find itself.
    for (const auto& asset : table) EXPECT_EQ(assets::find(asset.path), &asset) << asset.path;
}

TEST(Assets, EveryAssetDecompressesToItsSize) {
    for (const auto& asset : assets::all()) {
        auto bytes = assets::decompress(asset);
        ASSERT_TRUE(bytes) << asset.path;
        EXPECT_EQ(bytes->size(), asset.size) << asset.path;
    }
    auto index = assets::decompress(*assets::find("/index.html"));
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<html"), std::string::npos);
}

TEST(Assets, DamagedDataGivesNothing) {
    const assets::Asset& index = *assets::find("/index.html");
    std::vector<unsigned char> bytes(index.brotli.begin(), index.brotli.end());
    std::vector<std::vector<unsigned char>> damaged = {
        {},                                                 // nothing at all
        {bytes.begin(), bytes.begin() + bytes.size() / 2},  // cut short
        std::vector<unsigned char>(bytes.size(), 0xff),     // garbage
    };
    for (const auto& data : damaged) {
        assets::Asset copy = index;
        // The span only borrows the bytes of `data`, which outlive the copy.
        copy.brotli = data;
        EXPECT_FALSE(assets::decompress(copy));
    }
    // A size that disagrees with the data is damage too, in either direction.
    for (std::size_t size : {index.size - 1, index.size + 1}) {
        assets::Asset copy = index;
        // For 100 real bytes, a recorded 99 gives a buffer of 100, so decoding succeeds and only
        // the size comparison rejects it. A recorded 101 fails the same comparison from the other
        // side.
        copy.size = size;
        EXPECT_FALSE(assets::decompress(copy)) << size;
    }
}

TEST(Assets, ResolveFallsBackToIndex) {
    const assets::Asset* index = assets::find("/index.html");
    const assets::Asset* script = nullptr;
    for (const auto& asset : assets::all())
        if (asset.path.ends_with(".js")) script = &asset;
    ASSERT_NE(script, nullptr);
    // An owned string, so that the cases can append to it.
    std::string script_path(script->path);

    struct Case {
        std::string request;
        const assets::Asset* expected;
    };
    // "/?next=..." is cut to the root before any lookup, so a script named in the query has no
    // effect. The last case drops one character to show that a near match is not enough.
    const Case cases[] = {
        {"/", index},
        {"", index},
        {"/index.html", index},
        {"/settings", index},
        {"/no/such/file.js", index},
        {"/assets/", index},
        {script_path, script},
        {script_path + "?v=2", script},
        {script_path + "#top", script},
        {"/?next=" + script_path, index},
        {script_path.substr(0, script_path.size() - 1), index},
    };
    for (const auto& c : cases) EXPECT_EQ(&assets::resolve(c.request), c.expected) << c.request;
}

TEST(Assets, HashesMatchTheScripts) {
    std::vector<std::string> expected;
    for (const auto& asset : assets::all()) {
        if (!asset.path.ends_with(".js")) continue;
        EXPECT_EQ(asset.type, "text/javascript; charset=utf-8");
        // Collected in table order, which is the order script_hashes promises, so the lists can be
        // compared index by index.
        expected.push_back(hash_source(*assets::decompress(asset)));
    }
    auto hashes = assets::script_hashes();
    // Stops the test on a mismatch, since the loop below indexes both lists by one length.
    ASSERT_EQ(hashes.size(), expected.size());
    for (std::size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(hashes[i], expected[i]);
}

TEST(Assets, PolicyListsHashesAndConnectSources) {
    std::string scripts = "script-src 'self'";
    for (auto hash : assets::script_hashes()) scripts += " " + std::string(hash);
    EXPECT_EQ(assets::policy(),
              "default-src 'self'; " + scripts +
                  "; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
                  "data:; object-src 'none'; base-uri 'none'");
    // The closing "; " in the expected text shows that the extra sources end the directive and the
    // next one still follows.
    EXPECT_NE(assets::policy("ipc: http://ipc.localhost")
                  .find("; connect-src 'self' ipc: http://ipc.localhost; "),
              std::string::npos);
}
