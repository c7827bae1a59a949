#include "options.hpp"

#include <charconv>
#include <string_view>

namespace tovik::server {

const char* const usage =
    "Usage: tovik-server [--listen HOST:PORT] [--store FILE | --temporary] [--secure-cookie]\n"
    "\n"
    "Serves the TOVIK page and its workspace API over HTTP.\n"
    "\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8080; port 0 picks a free "
    "one)\n"
    "  --store FILE        workspace database to use (default: workspace.sqlite3 in\n"
    "                      $XDG_DATA_HOME/tovik-server, or ~/.local/share/tovik-server)\n"
    "  --temporary         keep the workspace in a private temporary file, removed on exit\n"
    "  --secure-cookie     mark the session cookie Secure (when served behind HTTPS)\n"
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
