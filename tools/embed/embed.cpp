// Build-time embedder: the one way bytes get into the programs.
//
//   tovik-embed [--depfile <file>] <page folder> <output .cpp>
//     The page build as a C++ source holding every file Brotli-compressed,
//     sorted by path, plus the CSP hash of every script. The depfile names
//     every file and folder read (Make's syntax, as Ninja reads it), so that
//     a page with other files embeds again.
//
//   tovik-embed --migrations <output .cpp> <function> (<version> <description> <script>)...
//     The store's migration scripts, byte for byte, as the core's table.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;  // "/assets/index-abc.js"
    std::string type;
    std::string bytes;
    std::string brotli;
};

std::string content_type(const fs::path& file) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    std::string ext = file.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [suffix, type] : types)
        if (ext == suffix) return std::string(type);
    return "application/octet-stream";
}

bool is_text(std::string_view type) {
    return type.starts_with("text/") || type.find("json") != std::string_view::npos ||
           type == "image/svg+xml";
}

std::optional<std::string> read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<std::string> compress(const std::string& bytes, bool text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return std::nullopt;
    out.resize(size);
    return out;
}

// "'sha256-<base64>'", the form a script-src hash source takes.
std::string hash_source(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string base64(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                  static_cast<int>(length));
    base64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + base64 + "'";
}

std::string literal(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\%03o", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int fail(const std::string& why) {
    std::cerr << "tovik-embed: " << why << "\n";
    return 1;
}

// Writes beside and renames, so a failed run never leaves half a table behind.
int write(const fs::path& output, const std::string& text) {
    fs::path temporary = output;
    temporary += ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        if (!file.flush()) return fail("cannot write " + temporary.string());
    }
    std::error_code ec;
    fs::rename(temporary, output, ec);
    if (ec) return fail("cannot write " + output.string() + ": " + ec.message());
    return 0;
}

// The migration scripts are part of the store's file format: their exact
// bytes (no line-end conversion) go into the table.
int migrations(const fs::path& output, char** args, int count) {
    if (count < 4 || (count - 1) % 3 != 0)
        return fail(
            "usage: tovik-embed --migrations <output .cpp> <function> (<version> <description> "
            "<script>)...");
    const std::string function = args[0];
    ++args;
    --count;
    std::ostringstream out;
    out << "// Generated by tovik-embed from core/migrations; do not edit.\n"
           "#include \"store/migrations.hpp\"\n\n"
           "namespace tovik::store {\nnamespace {\n\nconstexpr Migration all[] = {\n";
    for (int i = 0; i < count; i += 3) {
        const std::string_view version = args[i];
        if (version.empty() || version.find_first_not_of("0123456789") != std::string_view::npos)
            return fail("not a version: " + std::string(version));
        auto bytes = read(args[i + 2]);
        if (!bytes) return fail("cannot read " + std::string(args[i + 2]));
        // Its SHA-384 too, so that opening a store computes no digest.
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(bytes->data(), bytes->size(), sum, &length, EVP_sha384(), nullptr) != 1 ||
            length != 48)
            return fail("cannot digest " + std::string(args[i + 2]));
        out << "    {" << version << ", " << literal(args[i + 1]) << ",\n     std::string_view("
            << literal(*bytes) << ", " << bytes->size() << "),\n     {";
        for (unsigned int b = 0; b < length; ++b) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%s0x%02x", b == 0 ? "" : ",", sum[b]);
            out << hex;
        }
        out << "}},\n";
    }
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const Migration> " << function
        << "() { return all; }\n\n"
           "}  // namespace tovik::store\n";
    return write(output, out.str());
}

// A path in a depfile, with '/' between its parts; spaces, '#' and '$' escaped.
std::string depfile_path(const fs::path& path) {
    std::string out;
    for (char c : path.generic_string()) {
        if (c == ' ' || c == '#') out += '\\';
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--migrations")
        return migrations(argv[2], argv + 3, argc - 3);
    std::optional<fs::path> depfile;
    if (argc == 5 && std::string_view(argv[1]) == "--depfile") {
        depfile = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 3) return fail("usage: tovik-embed [--depfile <file>] <page folder> <output .cpp>");
    const fs::path dist = argv[1];
    const fs::path output = argv[2];

    std::error_code ec;
    if (!fs::is_regular_file(dist / "index.html", ec))
        return fail(dist.string() +
                    " holds no index.html; build the page first (npm run build in web/)");

    std::vector<Entry> entries;
    std::vector<fs::path> read_files{dist};
    for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory()) read_files.push_back(it->path());
        if (!it->is_regular_file()) continue;
        Entry entry;
        entry.path = "/" + fs::relative(it->path(), dist).generic_string();
        entry.type = content_type(it->path());
        auto bytes = read(it->path());
        if (!bytes) return fail("cannot read " + it->path().string());
        entry.bytes = std::move(*bytes);
        auto brotli = compress(entry.bytes, is_text(entry.type));
        if (!brotli) return fail("cannot compress " + it->path().string());
        entry.brotli = std::move(*brotli);
        entries.push_back(std::move(entry));
        read_files.push_back(it->path());
    }
    if (ec) return fail("cannot list " + dist.string() + ": " + ec.message());
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.path < b.path; });

    std::ostringstream out;
    out << "// Generated by tovik-embed from the page build; do not edit.\n"
           "#include \"tovik/assets.hpp\"\n\n#include <array>\n\n"
           "namespace tovik::assets {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i].path << "\nconstexpr unsigned char data" << i << "[] = {";
        const std::string& brotli = entries[i].brotli;
        for (std::size_t j = 0; j < brotli.size(); ++j) {
            if (j % 24 == 0) out << "\n";
            out << static_cast<unsigned>(static_cast<unsigned char>(brotli[j])) << ",";
        }
        out << "\n};\n\n";
    }
    out << "const Asset table[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out << "    {" << literal(entries[i].path) << ", " << literal(entries[i].type) << ", data"
            << i << ", " << entries[i].bytes.size() << "},\n";
    out << "};\n\n";

    std::vector<std::string> hashes;
    for (const Entry& entry : entries)
        if (entry.type.starts_with("text/javascript")) hashes.push_back(hash_source(entry.bytes));
    out << "constexpr std::array<std::string_view, " << hashes.size() << "> hashes = {";
    for (const std::string& hash : hashes) out << "\n    " << literal(hash) << ",";
    out << "\n};\n\n}  // namespace\n\n"
           "std::span<const Asset> all() { return table; }\n"
           "std::span<const std::string_view> script_hashes() { return hashes; }\n\n"
           "}  // namespace tovik::assets\n";

    if (int status = write(output, out.str())) return status;
    if (!depfile) return 0;
    std::sort(read_files.begin(), read_files.end());
    std::string rule = depfile_path(output) + ":";
    for (const fs::path& file : read_files) rule += " \\\n  " + depfile_path(file);
    return write(*depfile, rule + "\n");
}
