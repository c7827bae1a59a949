// Strict UTF-8 decoding and the few character classes the credential rules need.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tovik::utf8 {

struct Scalar {
    char32_t value;
    std::size_t size;  // bytes it took
};

// Decodes the scalar value starting at `at`. Nothing for truncated or overlong
// sequences, surrogates and values past U+10FFFF.
inline std::optional<Scalar> next(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return Scalar{lead, 1};
    std::size_t size;
    char32_t value;
    char32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < size) return std::nullopt;
    for (std::size_t i = 1; i < size; ++i) {
        const unsigned char c = byte(at + i);
        if ((c & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (c & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return Scalar{value, size};
}

// The Unicode White_Space property.
constexpr bool white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// C0, DEL and C1.
constexpr bool control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Number of scalar values, or nothing when the text is not valid UTF-8.
inline std::optional<std::size_t> count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) {
        auto s = next(text, at);
        if (!s) return std::nullopt;
        at += s->size;
    }
    return n;
}

// The text without White_Space at either end, or nothing when it is not valid UTF-8.
inline std::optional<std::string_view> trim(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto s = next(text, at);
        if (!s) return std::nullopt;
        if (!white_space(s->value)) {
            if (begin == text.size()) begin = at;
            end = at + s->size;
        }
        at += s->size;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

}  // namespace tovik::utf8
