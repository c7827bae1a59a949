// The shared helpers (random values, digests, the clock) and the text rules
// for usernames and labels.
#include "tovik/auth.hpp"

#include "platform/crypto.hpp"
#include "utf8.hpp"

#include <chrono>

namespace tovik::auth {
namespace {

// Each byte becomes two digits, high half first, so 0x3A gives "3a" and the result is twice as
// long as the input.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string sha256(std::string_view bytes) {
    const crypto::Sha256 sum = crypto::sha256(bytes);
    return hex(sum.data(), sum.size());
}

}  // namespace

std::string random() {
    unsigned char bytes[32];
    crypto::random(bytes);
    auto out = sha256(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
    // The raw bytes are wiped once hashed, so only their digest leaves the function.
    crypto::erase(bytes, sizeof bytes);
    return out;
}

std::string digest(std::string_view text) {
    return sha256(text);
}

std::expected<std::int64_t, Error> now() {
    using namespace std::chrono;
    // floor rounds down even below zero: half a second before 1970 gives -1 and is refused, where
    // a truncating cast would give 0 and pass.
    const auto seconds = floor<std::chrono::seconds>(system_clock::now().time_since_epoch());
    if (seconds.count() < 0) return std::unexpected(Error::internal);
    return static_cast<std::int64_t>(seconds.count());
}

std::expected<std::string, Error> username(std::string_view text) {
    auto trimmed = utf8::trim(text);
    if (!trimmed || trimmed->empty()) return std::unexpected(Error::invalid);
    if (trimmed->size() < 3 || trimmed->size() > 40) return std::unexpected(Error::invalid);
    std::string out(*trimmed);
    for (char& c : out) {
        // Folding comes before the check, so "Ann.B" becomes "ann.b". Bytes of a non-ASCII
        // character match none of the ranges and are refused, which makes the byte limits above
        // character limits for every accepted name.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!allowed) return std::unexpected(Error::invalid);
    }
    return out;
}

std::expected<std::string_view, Error> label(std::string_view text) {
    auto trimmed = utf8::trim(text);
    if (!trimmed || trimmed->empty()) return std::unexpected(Error::invalid);
    std::size_t count = 0;
    for (std::size_t at = 0; at < trimmed->size(); ++count) {
        auto s = utf8::next(*trimmed, at);  // valid: trim checked it
        // The count is tested before the current code point is added to it: the 60th is met with
        // count 59 and passes, the 61st with count 60 and is refused.
        if (count == 60 || utf8::control(s->value)) return std::unexpected(Error::invalid);
        at += s->size;
    }
    return *trimmed;
}

}  // namespace tovik::auth
