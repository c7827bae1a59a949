#include "options.hpp"

#include <cctype>
#include <charconv>
#include <string_view>

namespace tovik::server {

const char* const usage =
    "Usage: tovik-server [--listen HOST:PORT] [--store FILE | --temporary] [--secure-cookie]\n"
    "                    [--public-origin URL] [--trusted-proxy ADDRESS] [--max-connections N]\n"
    "                    [--access-log]\n"
    "\n"
    "Serves the TOVIK page and its workspace API over HTTP.\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8080; port 0 picks a free "
    "one)\n"
    "  --store FILE        workspace database to use (default: workspace.sqlite3 in\n"
    "                      $XDG_DATA_HOME/tovik-server, or ~/.local/share/tovik-server)\n"
    "  --temporary         keep the workspace in a private temporary file, removed on exit\n"
    "  --secure-cookie     mark the session cookie Secure (when served behind HTTPS)\n"
    "  --public-origin URL the origin browsers use when a proxy serves this server under\n"
    "                      another name, such as https://tovik.example\n"
    "  --trusted-proxy ADDRESS\n"
    "                      take the client's address from X-Forwarded-For on requests\n"
    "                      from this peer (sign-in attempts are counted per address)\n"
    "  --max-connections N open connections at most (default 16384); at the limit the\n"
    "                      connection idle the longest is closed to make room\n"
    "  --access-log        log a line per request on standard error: client address,\n"
    "                      method, path, status, bytes and milliseconds\n"
    "  --help              show this help and exit\n"
    "  --version           show the version and exit\n";

std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text) {
    std::string_view host, port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::unexpected("--listen wants HOST:PORT, for example 127.0.0.1:8080");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos)
            return std::unexpected("--listen wants HOST:PORT, for example 127.0.0.1:8080");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos)
            return std::unexpected("--listen: write an IPv6 address in brackets, as [::1]:8080");
    }
    if (host.empty()) return std::unexpected("--listen: the host is missing");
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535)
        return std::unexpected("--listen: the port must be a number from 0 to 65535");
    return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

std::expected<Origin, std::string> parse_origin(std::string_view text) {
    const std::string fault = "--public-origin wants http://HOST[:PORT] or https://HOST[:PORT]";
    Origin origin;
    for (std::string_view scheme : {"http", "https"}) {
        std::string prefix = std::string(scheme) + "://";
        if (text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix) {
            origin.scheme = scheme;
            text.remove_prefix(prefix.size());
        }
    }
    if (origin.scheme.empty()) return std::unexpected(fault);
    if (text.ends_with('/')) text.remove_suffix(1);
    if (text.empty() || text.find_first_of("/?#@ \t\\") != std::string_view::npos)
        return std::unexpected(fault);
    for (char c : text)
        origin.host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Browsers leave the scheme's default port out of an origin.
    std::string_view default_port = origin.scheme == "https" ? ":443" : ":80";
    if (origin.host.ends_with(default_port) && origin.host.size() > default_port.size())
        origin.host.resize(origin.host.size() - default_port.size());
    if (origin.host.starts_with(':')) return std::unexpected(fault);
    return origin;
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::expected<Options, std::string> parse(std::span<const char* const> args) {
    Options options;
    bool listen_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inline_value;
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        auto value = [&]() -> std::expected<std::string_view, std::string> {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
            return std::string_view(args[++i]);
        };
        auto flag = [&](bool& target) -> std::expected<void, std::string> {
            if (inline_value) return std::unexpected(std::string(arg) + " takes no value");
            if (target) return std::unexpected(std::string(arg) + " given twice");
            target = true;
            return {};
        };
        std::expected<void, std::string> ok;
        if (arg == "--listen") {
            if (listen_seen) return std::unexpected("--listen given twice");
            listen_seen = true;
            auto text = value();
            if (!text) return std::unexpected(text.error());
            auto listen = parse_listen(*text);
            if (!listen) return std::unexpected(listen.error());
            options.host = listen->first;
            options.port = listen->second;
        } else if (arg == "--store") {
            if (options.store) return std::unexpected("--store given twice");
            auto text = value();
            if (!text) return std::unexpected(text.error());
            if (text->empty()) return std::unexpected("--store needs a file name");
            options.store = std::filesystem::path(std::string(*text));
        } else if (arg == "--temporary") {
            ok = flag(options.temporary);
        } else if (arg == "--secure-cookie") {
            ok = flag(options.secure_cookie);
        } else if (arg == "--access-log") {
            ok = flag(options.access_log);
        } else if (arg == "--public-origin") {
            if (options.public_origin) return std::unexpected("--public-origin given twice");
            auto text = value();
            if (!text) return std::unexpected(text.error());
            auto origin = parse_origin(*text);
            if (!origin) return std::unexpected(origin.error());
            options.public_origin = std::move(*origin);
        } else if (arg == "--trusted-proxy") {
            if (options.trusted_proxy) return std::unexpected("--trusted-proxy given twice");
            auto text = value();
            if (!text) return std::unexpected(text.error());
            boost::system::error_code ec;
            auto address = boost::asio::ip::make_address(std::string(*text), ec);
            if (ec) return std::unexpected("--trusted-proxy wants an IP address");
            options.trusted_proxy = address;
        } else if (arg == "--max-connections") {
            auto text = value();
            if (!text) return std::unexpected(text.error());
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
            if (ec != std::errc{} || end != text->data() + text->size() || n == 0)
                return std::unexpected("--max-connections wants a positive number");
            options.max_connections = n;
        } else if (arg == "--test-timing") {
            // Shortens a wait for the tests: NAME=MILLISECONDS.
            auto text = value();
            if (!text) return std::unexpected(text.error());
            auto eq = text->find('=');
            std::string_view name = text->substr(0, eq);
            std::string_view number = eq == std::string_view::npos ? "" : text->substr(eq + 1);
            long ms = 0;
            auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
            if (number.empty() || ec != std::errc{} || end != number.data() + number.size() ||
                ms <= 0)
                return std::unexpected("--test-timing wants NAME=MILLISECONDS");
            std::chrono::milliseconds duration(ms);
            if (name == "request") {
                options.timings.request = duration;
            } else if (name == "idle") {
                options.timings.idle = duration;
            } else {
                return std::unexpected("--test-timing: unknown wait " + std::string(name));
            }
        } else if (arg == "--help" || arg == "-h") {
            ok = flag(options.help);
        } else if (arg == "--version") {
            ok = flag(options.version);
        } else if (arg.starts_with('-')) {
            return std::unexpected("unknown option " + std::string(arg));
        } else {
            return std::unexpected("unexpected argument " + std::string(arg));
        }
        if (!ok) return std::unexpected(ok.error());
    }
    if (options.store && options.temporary)
        return std::unexpected("--store and --temporary exclude each other");
    return options;
}

}  // namespace tovik::server
