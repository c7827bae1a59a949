/*
 * Turns the command line and TOVIK_STORE into a checked Command, or into one message saying what
 * is wrong. `parse` hands copy-store to `parse_copy`; otherwise it walks the arguments once, gives
 * each value to the parser for its kind and stops at the first fault. A store, whether from an
 * option, the variable or copy-store, goes through `parse_store`, which tells a file from a
 * PostgreSQL address and refuses passwords. The environment is read last, so that it fills in a
 * store only where the arguments left it open.
 */
#include "options.hpp"

#include "tovik/address.hpp"
#include "tovik/core.hpp"
#include "tovik/text.hpp"

#include <cctype>
#include <charconv>
#include <string_view>
#include <system_error>

namespace tovik::server {

// Put together at start-up rather than written as one literal, so that the store's file name and
// the default connection limit shown are the constants themselves and cannot drift from them.
const std::string usage =
    std::string(
        "Usage: tovik-server [--listen HOST:PORT] [--store ADDRESS | --temporary] "
        "[--secure-cookie]\n"
        "                    [--public-origin URL] [--trusted-proxy ADDRESS] [--max-connections "
        "N]\n"
        "                    [--access-log]\n"
        "       tovik-server copy-store FILE ADDRESS\n"
        "\n"
        "Serves the TOVIK page and its workspace API over HTTP.\n"
        "\n"
        "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8080; port 0 picks a free "
        "one)\n"
        "  --store ADDRESS     where the workspace is kept: a SQLite file, or a PostgreSQL\n"
        "                      address such as postgresql://db.example/tovik or\n"
        "                      'host=db.example dbname=tovik' (default:\n"
        "                      $TOVIK_STORE, else ") +
    std::string(store_file_name) + " in $XDG_DATA_HOME/tovik-server\n" +
    "                      or ~/.local/share/tovik-server)\n"
    "  --temporary         keep the workspace in a private temporary SQLite file, removed on\n"
    "                      exit\n"
    "  --secure-cookie     mark the session cookie Secure (when served behind HTTPS)\n"
    "  --public-origin URL the origin browsers use when a proxy serves this server under\n"
    "                      another name, such as https://tovik.example\n"
    "  --trusted-proxy ADDRESS\n"
    "                      take the client's address from X-Forwarded-For on requests\n"
    "                      from this peer (sign-in attempts are counted per address)\n"
    "  --max-connections N open connections at most (default " +
    std::to_string(default_max_connections) +
    "); at the limit the\n"
    "                      connection idle the longest is closed to make room\n"
    "  --access-log        log a line per request on standard error: client address,\n"
    "                      method, path, status, bytes and milliseconds\n"
    "  -h, --help          show this help and exit\n"
    "  --version           show the version and exit\n"
    "\n"
    "copy-store copies the SQLite store FILE into the empty PostgreSQL database at\n"
    "ADDRESS; stop the server that uses FILE first.\n"
    "\n"
    "A PostgreSQL address never holds the password: libpq reads it from its password\n"
    "file (PGPASSFILE, default ~/.pgpass) or from a service file (service=NAME in the\n"
    "address, with PGSERVICEFILE).\n";

namespace {

// Begins with a colon because it follows the name of the source, as in "--store: an address must
// not hold a password". It says where the password belongs and quotes nothing of the address.
constexpr std::string_view password_refused =
    ": an address must not hold a password; put it in libpq's password file (PGPASSFILE, "
    "default ~/.pgpass) or in a service file (service=NAME in the address, with "
    "PGSERVICEFILE)";

// The cast matters: std::tolower is undefined for a negative value, which a plain char above 0x7f
// may be.
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// `prefix` must be in lower case already, as only `text` is folded.
bool starts_with_any_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

// Whether a libpq URI, after its scheme, carries a password: in the user part,
// which libpq takes up to the first '@' before any '/' and splits at its first
// ':'; or as a query parameter whose key, decoded and in any case, is
// password (or sslpassword, the client key's).
bool carries_password(std::string_view rest) {
    // In "ann:pw@db/x" the first of the two is '@', and the ':' before it means a password. In
    // "db:5432/x" it is '/', so the ':' only sets off a port.
    if (auto end = rest.find_first_of("@/"); end != std::string_view::npos && rest[end] == '@')
        if (rest.substr(0, end).find(':') != std::string_view::npos) return true;
    auto query = rest.find('?');
    if (query == std::string_view::npos) return false;
    std::string_view params = rest.substr(query + 1);
    while (true) {
        auto amp = params.find('&');
        std::string_view param = params.substr(0, amp);
        // %XX decoded once, as libpq decodes a URI's parts; a malformed
        // escape is kept as written (libpq refuses the address then).
        std::string_view written = param.substr(0, param.find('='));
        // Compared after decoding, trimming and lowering, so that "pass%77ord" and "PassWord" are
        // both caught. A parameter without '=' is taken as all key.
        std::string key = percent_decoded(written).value_or(std::string(written));
        auto first = key.find_first_not_of(" \t");
        auto last = key.find_last_not_of(" \t");
        key = first == std::string::npos ? "" : key.substr(first, last - first + 1);
        for (char& c : key) c = lower(c);
        if (key == "password" || key == "sslpassword") return true;
        if (amp == std::string_view::npos) return false;
        params.remove_prefix(amp + 1);
    }
}

// libpq's keyword=value form: a keyword, then '=', before any other byte
// (spaces aside). A file name is a path; one that begins so is given with its
// folder ("./host=a").
bool keyword_form(std::string_view text) {
    // "host=a" and "host = a" both pass. "my file" fails because 'f' follows the first word where
    // '=' should be, and "./host=a" fails because it starts with no word at all.
    std::size_t i = text.find_first_not_of(" \t\n\r\f\v");
    if (i == std::string_view::npos) return false;
    std::size_t start = i;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_'))
        ++i;
    if (i == start) return false;
    i = text.find_first_not_of(" \t\n\r\f\v", i);
    return i != std::string_view::npos && text[i] == '=';
}

constexpr std::string_view file_hint =
    "; a SQLite file whose name looks like one is given with its folder, as ./NAME";

// A connection string that still names a file: one of that name is here, or
// it ends as store files are named.
bool meant_as_file(std::string_view text) {
    // Goes by the ending first, so "dbname=x.db" counts as a file even if none of that name
    // exists. The look in the file system uses the form that does not throw; an error there counts
    // as no such file.
    for (std::string_view suffix : {".sqlite3", ".sqlite", ".db"})
        if (text.ends_with(suffix)) return true;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(std::string(text)), ec);
}

}  // namespace

// `source` names where the text came from and opens each message, so one function serves --store,
// TOVIK_STORE and both arguments of copy-store. The order of the tests matters: URI schemes first,
// then the keyword form, and whatever is left is a file name. A file is not opened or looked for
// here; callers that need it to exist must check.
std::expected<Store, std::string> parse_store(std::string_view text, std::string_view source) {
    const std::string from(source);
    if (text.empty()) return std::unexpected(from + " needs a file name or a PostgreSQL address");
    bool uri = false;
    for (std::string_view scheme : postgres_schemes) {
        if (!starts_with_any_case(text, scheme)) continue;
        // libpq knows the scheme in lower case only; any other spelling is
        // refused rather than taken for a file name.
        if (!text.starts_with(scheme))
            return std::unexpected(from + ": write the address's scheme in lower case, as " +
                                   std::string(scheme));
        // Looked for in the raw text, before the address is parsed, so a URI with a password gets
        // this message even if something else in it is malformed.
        if (carries_password(text.substr(scheme.size())))
            return std::unexpected(from + std::string(password_refused));
        for (char c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return std::unexpected(from + ": the address holds a control character");
        uri = true;
    }
    // A URI skips the keyword test, as its scheme has already settled what it is. Text that is
    // neither becomes a path as it stands, with no check on its characters.
    if (!uri && !keyword_form(text)) return FileStore{std::filesystem::path(std::string(text))};
    // Nothing of the text goes into a message: it may hold a password.
    auto read = read_postgres_address(text);
    if (!read) {
        std::string why = from + ": the PostgreSQL address: " + read.error();
        if (!uri) why += std::string(file_hint);
        return std::unexpected(std::move(why));
    }
    // The scan above covers URIs only; a password in the keyword form, as in "host=a password=b",
    // is refused from what the parser read.
    if (read->password) return std::unexpected(from + std::string(password_refused));
    // Only the keyword form can be mistaken for a file name. Refusing the doubtful case keeps a
    // store file called "a=b.db" from being read as a connection string.
    if (!uri && meant_as_file(text))
        return std::unexpected(from + ": the value reads as a PostgreSQL connection string" +
                               std::string(file_hint));
    return PostgresStore{std::string(text)};
}

std::string store_name(const Store& store) {
    if (const auto* file = std::get_if<FileStore>(&store)) return file->path.string();
    return describe_postgres_address(std::get<PostgresStore>(store).address);
}

// Splits the text into a host without brackets and a port. `url_host` puts the brackets back where
// the host goes into a URL.
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text) {
    std::string_view host, port;
    if (text.starts_with('[')) {
        // In "[::1]:8080" the closing bracket is at 4, so the host is the 3 bytes from 1 and the
        // port starts at 6. A bracket at the very end, as in "[::1]", has no port and is refused.
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::unexpected("--listen wants HOST:PORT, for example 127.0.0.1:8080");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon is the split, so "::1:8080" leaves "::1" as host. A colon remaining there
        // means an IPv6 address without brackets, where the port could not be told from the last
        // group.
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
    // from_chars takes no sign or leading space and reports overflow, and the end test refuses
    // trailing text such as "80x". 70000 fits in `value`, so the range needs its own test before
    // the cast to 16 bits would cut it. Port 0 is let through on purpose, to get a free one.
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
    // One final slash is forgiven, since URLs are often copied with it; any further path is
    // refused by the next test, as are a query, a fragment and user information.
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
    // A port is what a browser could put in an origin: 1 to 65535, no sign.
    std::size_t name_end = origin.host.starts_with('[') ? origin.host.find(']') : 0;
    if (name_end == std::string::npos) return std::unexpected(fault);
    if (auto colon = origin.host.find(':', name_end); colon != std::string::npos) {
        std::string_view port = std::string_view(origin.host).substr(colon + 1);
        unsigned long number = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || number == 0 ||
            number > 65535)
            return std::unexpected(fault);
    }
    return origin;
}

// A colon in a bare host can only come from an IPv6 address, so "::1" becomes "[::1]" and a port
// can be added after it. A host already in brackets must not be passed.
std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

namespace {

// copy-store FILE ADDRESS
std::expected<CopyStore, std::string> parse_copy(std::span<const char* const> args) {
    // `args` starts after the word copy-store. Both arguments go through `parse_store`, so the
    // password rules hold here too, and then each must turn out to be the right kind of store.
    if (args.size() != 2)
        return std::unexpected(
            "copy-store wants two arguments: the SQLite store FILE and the PostgreSQL ADDRESS");
    for (std::string_view arg : args)
        if (arg.starts_with('-')) return std::unexpected("copy-store takes no options");
    auto from = parse_store(args[0], "copy-store FILE");
    if (!from) return std::unexpected(from.error());
    const auto* file = std::get_if<FileStore>(&*from);
    if (!file)
        return std::unexpected("copy-store copies from a SQLite store FILE, not from an address");
    auto to = parse_store(args[1], "copy-store ADDRESS");
    if (!to) return std::unexpected(to.error());
    const auto* address = std::get_if<PostgresStore>(&*to);
    if (!address)
        return std::unexpected(
            "copy-store copies into a PostgreSQL ADDRESS (postgresql://... or host=... "
            "dbname=...), not into a file");
    // Opening a file that is not there would make an empty store of it and
    // copy nothing: a misspelt name must fail here.
    std::error_code ec;
    // The form with `ec` does not throw, and an error counts as not being a file. A folder is
    // refused as well.
    if (!std::filesystem::is_regular_file(file->path, ec))
        return std::unexpected("copy-store: " + file->path.string() + " is not a file");
    return CopyStore{file->path, *address};
}

bool looks_like_address(std::string_view text) {
    for (std::string_view scheme : postgres_schemes)
        if (starts_with_any_case(text, scheme)) return true;
    return keyword_form(text);
}

}  // namespace

// `args` leaves out the program's name. copy-store is recognised only as the first argument; later
// it would be an unexpected one. When no store is named anywhere, `store` stays empty and the
// caller picks the default.
std::expected<Command, std::string> parse(std::span<const char* const> args,
                                          const Environment& environment) {
    if (!args.empty() && std::string_view(args.front()) == "copy-store") {
        auto copy = parse_copy(args.subspan(1));
        if (!copy) return std::unexpected(copy.error());
        return std::move(*copy);
    }
    Options options;
    bool listen_seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inline_value;
        // Cut at the first '=', so "--store=host=db" gives "--store" and "host=db". Arguments
        // without "--" are left whole, which lets "host=db" on its own be recognised as an address
        // further down.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Moves `i` past the argument it takes, so the loop does not read that value as an option.
        // Call it once per option; a second call would take another argument.
        auto value = [&]() -> std::expected<std::string_view, std::string> {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " needs a value");
            return std::string_view(args[++i]);
        };
        // The target doubles as the mark that the flag was given, so it must start out false for
        // the repeat to be noticed.
        auto flag = [&](bool& target) -> std::expected<void, std::string> {
            if (inline_value) return std::unexpected(std::string(arg) + " takes no value");
            if (target) return std::unexpected(std::string(arg) + " given twice");
            target = true;
            return {};
        };
        std::expected<void, std::string> ok;
        if (arg == "--listen") {
            // Host and port have defaults, so unlike the optional fields they cannot show whether
            // the option was given.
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
            auto store = parse_store(*text, "--store");
            if (!store) return std::unexpected(store.error());
            options.store = std::move(*store);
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
            // Takes a numeric IPv4 or IPv6 address only: a host name is not looked up, and a port
            // makes it fail.
            auto address = boost::asio::ip::make_address(std::string(*text), ec);
            if (ec) return std::unexpected("--trusted-proxy wants an IP address");
            options.trusted_proxy = address;
        } else if (arg == "--max-connections") {
            auto text = value();
            if (!text) return std::unexpected(text.error());
            std::size_t n = 0;
            // Zero, a sign, trailing text and a number too large for size_t are all refused. The
            // server may still use fewer, as main lowers the figure to suit the descriptor limit.
            auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
            if (ec != std::errc{} || end != text->data() + text->size() || n == 0)
                return std::unexpected("--max-connections wants a positive number");
            options.max_connections = n;
        } else if (arg == "--test-timing") {
            // Shortens a wait for the tests: NAME=MILLISECONDS.
            auto text = value();
            if (!text) return std::unexpected(text.error());
            // "idle=250" gives the name "idle" and 250 ms. Without '=' the whole text is the name
            // and the number is empty, which the test below refuses. The usage text does not list
            // this option.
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
            // Parsing goes on after this, so a wrong argument later in the line is still reported
            // instead of the help.
            ok = flag(options.help);
        } else if (arg == "--version") {
            ok = flag(options.version);
        } else if (arg.starts_with('-')) {
            return std::unexpected("unknown option " + std::string(arg));
        } else if (looks_like_address(arg)) {
            // Not repeated: it may hold a password.
            return std::unexpected("unexpected argument: give a PostgreSQL address with --store");
        } else {
            return std::unexpected("unexpected argument " + std::string(arg));
        }
        // Only the flags set `ok`; the options with a value return their own errors, and an
        // untouched `ok` counts as success.
        if (!ok) return std::unexpected(ok.error());
    }
    // At this point `store` can only come from --store. TOVIK_STORE together with --temporary is
    // therefore no conflict; its value is checked below and then left unused.
    if (options.store && options.temporary) {
        if (std::holds_alternative<PostgresStore>(*options.store))
            return std::unexpected(
                "--temporary keeps the workspace in a SQLite file of its own; it cannot go "
                "with a PostgreSQL --store");
        return std::unexpected("--store and --temporary exclude each other");
    }
    // Help and version return before the variable is read, so a bad TOVIK_STORE cannot stop them.
    // Without an `environment` the arguments alone decide.
    if (options.help || options.version || !environment) return options;
    // Checked even when the command line wins: a password there is refused
    // wherever it would be read from.
    if (auto text = environment("TOVIK_STORE"); text && !text->empty()) {
        auto store = parse_store(*text, "TOVIK_STORE");
        if (!store) return std::unexpected(store.error());
        if (!options.store && !options.temporary) options.store = std::move(*store);
    }
    return options;
}

}  // namespace tovik::server
