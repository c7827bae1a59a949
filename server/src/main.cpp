// tovik-server: the browser-mode workspace server.
#include "copy.hpp"
#include "log.hpp"
#include "options.hpp"
#include "server.hpp"

#include "tovik/core.hpp"
#include "tovik/privacy.hpp"
#include "tovik/text.hpp"
#include "tovik/version.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view program = "tovik-server";

// Whether standard error is journald's stream: start-up failures then carry
// the error priority, as the log's lines do.
bool journal = false;

int fail(std::string_view why) {
    std::cerr << (journal ? "<3>" : "") << program << (journal ? ": " : ": error: ") << why
              << std::endl;
    return 1;
}

// $XDG_DATA_HOME/tovik-server, or ~/.local/share/tovik-server.
std::optional<fs::path> data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "tovik-server";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* entry = getpwuid(getuid());
        if (!entry || !entry->pw_dir) return std::nullopt;
        home = entry->pw_dir;
    }
    return fs::path(home) / ".local" / "share" / "tovik-server";
}

// A private temporary store, removed (with SQLite's side files) when the server stops.
class TemporaryStore {
  public:
    static std::optional<TemporaryStore> make() {
        std::error_code ec;
        fs::path folder = fs::temp_directory_path(ec);
        if (ec) folder = "/tmp";
        std::string name = (folder / "tovik-server-XXXXXX.sqlite3").string();
        int fd = mkstemps(name.data(), static_cast<int>(std::string_view(".sqlite3").size()));
        if (fd < 0) return std::nullopt;
        fchmod(fd, 0600);
        close(fd);
        return TemporaryStore(name);
    }
    TemporaryStore(TemporaryStore&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TemporaryStore& operator=(TemporaryStore&& other) noexcept {
        if (this != &other) {
            remove();
            path_ = std::exchange(other.path_, {});
        }
        return *this;
    }
    ~TemporaryStore() { remove(); }
    const fs::path& path() const { return path_; }
    void remove() {
        if (path_.empty()) return;
        std::error_code ec;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            fs::path file = path_;
            file += suffix;
            fs::remove(file, ec);
        }
        path_.clear();
    }

  private:
    explicit TemporaryStore(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Held connections must not run the process out of descriptors before the
// connection cap is reached: take the soft limit up to the hard one, and keep
// the cap below it with room for the store and the listener.
std::size_t connection_cap(std::size_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    constexpr rlim_t reserve = 64;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > wanted + reserve) return wanted;
    return limit.rlim_cur > 2 * reserve ? limit.rlim_cur - reserve : limit.rlim_cur / 2;
}

// The start-up line: what an operator asks first of a running server.
// A PostgreSQL store is named by its parts, never by its address as given.
std::string started(const tovik::server::Options& options,
                    const tovik::server::ServerSettings& settings, const std::string& origin,
                    const tovik::server::Store& store, unsigned threads, unsigned store_threads) {
    std::string line = std::string(program) + " " + std::string(tovik::version) + " listening on " +
                       origin + "; store " + (options.temporary ? "temporary " : "") +
                       tovik::server::store_name(store) + "; max connections " +
                       std::to_string(settings.max_connections) + "; threads " +
                       std::to_string(threads) + " and " +
                       (store_threads == 1 ? std::string("one") : std::to_string(store_threads)) +
                       " for the store";
    if (settings.public_origin) line += "; public origin " + settings.public_origin->text();
    if (settings.trusted_proxy) line += "; trusted proxy " + settings.trusted_proxy->to_string();
    if (settings.secure_cookie) line += "; secure cookie";
    line += settings.access_log ? "; access log on" : "; access log off";
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    auto environment = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    auto parsed =
        tovik::server::parse(std::span<const char* const>(argv + 1, argv + argc), environment);
    if (!parsed) {
        std::cerr << program << ": " << parsed.error() << " (see " << program << " --help)"
                  << std::endl;
        return 2;
    }
    if (const auto* copy = std::get_if<tovik::server::CopyStore>(&*parsed)) {
        journal = tovik::server::journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
        return tovik::server::copy_store(copy->from, copy->to.address,
                                         tovik::server::Log::descriptor(STDERR_FILENO, journal));
    }
    const auto& options = std::get<tovik::server::Options>(*parsed);
    if (options.help) {
        std::cout << tovik::server::usage << std::flush;
        return 0;
    }
    if (options.version) {
        std::cout << program << " " << tovik::version << std::endl;
        return 0;
    }

    // Standard error is the log; under systemd, journald's stream.
    journal = tovik::server::journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
    const tovik::server::Log log = tovik::server::Log::descriptor(STDERR_FILENO, journal);
    std::optional<TemporaryStore> temporary;
    tovik::server::Store store;
    if (options.temporary) {
        temporary = TemporaryStore::make();
        if (!temporary) return fail("cannot create a temporary store");
        store = tovik::server::FileStore{temporary->path()};
    } else if (options.store) {
        store = *options.store;
        // A store file made here is the owner's alone; one that exists keeps its mode.
        if (const auto* file = std::get_if<tovik::server::FileStore>(&store))
            if (auto made = tovik::create_private(file->path); !made)
                return fail("cannot create the store " + made.error());
    } else {
        auto folder = data_folder();
        if (!folder) return fail("cannot find the user data folder (set HOME or XDG_DATA_HOME)");
        // The server's own folder: owner-only even when an earlier start made it
        // readable to all, as the desktop's is.
        if (auto made = tovik::make_private(*folder, tovik::store_file_name); !made)
            return fail("cannot make the store private: " + made.error().text);
        store = tovik::server::FileStore{*folder / tovik::store_file_name};
    }
    const auto* postgres = std::get_if<tovik::server::PostgresStore>(&store);

    // A small pool: the HTTP work is light and the store has few connections, so more
    // threads mostly add wake-ups (measured: 15 threads serve a third less than 3). On
    // SQLite one: its one connection is the limit, and a second thread costs more in
    // hand-offs than it adds (measured side by side at 16 to 256 connections and at
    // fixed rates).
    unsigned threads = postgres ? std::clamp(std::thread::hardware_concurrency() / 4, 2u, 4u) : 1;
    // Each action blocks its thread while the database works: one store thread
    // per connection of the core's pool.
    unsigned store_threads =
        postgres ? static_cast<unsigned>(tovik::Core::postgres_connections) : 1;
    tovik::server::Runtime runtime(threads, log, store_threads);
    auto& io = runtime.main();
    auto halt = [&] {
        runtime.stop();
        runtime.join();
    };

    std::optional<tovik::Core> core;
    {
        // A failed action's cause comes with its outcome; a connection the
        // pool could not open is no action's, and is said here.
        tovik::Core::Options pg;
        pg.failure = [log](std::string_view text) { log.warning("store: " + std::string(text)); };
        auto opening = postgres
                           ? tovik::Core::open(postgres->address, pg)
                           : tovik::Core::local(std::get<tovik::server::FileStore>(store).path);
        auto opened = asio::co_spawn(io, std::move(opening), asio::use_future).get();
        if (!opened) {
            halt();
            return fail("cannot open the store " + tovik::server::store_name(store) + ": " +
                        tovik::one_line(opened.error().cause));
        }
        core.emplace(std::move(*opened));
    }

    tovik::server::ServerSettings settings;
    settings.temporary = options.temporary;
    settings.secure_cookie = options.secure_cookie;
    settings.host = tovik::server::url_host(options.host);
    settings.public_origin = options.public_origin;
    settings.trusted_proxy = options.trusted_proxy;
    settings.max_connections = connection_cap(options.max_connections);
    settings.timings = options.timings;
    settings.log = log;
    settings.access_log = options.access_log;
    settings.store_here = !postgres;
    std::optional<tovik::server::Server> server;
    server.emplace(runtime, *core, settings);

    std::string address = settings.host + ":" + std::to_string(options.port);
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(options.host, std::to_string(options.port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
    if (!ec) ec = server->listen(endpoints.begin()->endpoint());
    if (ec) {
        halt();
        return fail("cannot listen on " + address + ": " + ec.message());
    }

    std::promise<bool> stopped;
    server->start([&stopped](bool clean) { stopped.set_value(clean); });
    if (!journal) std::cout << "TOVIK server listening on " << server->origin() << std::endl;
    log.notice(started(options, settings, server->origin(), store, threads, store_threads));

    bool clean = stopped.get_future().get();
    if (!clean) {
        // Requests still running after the grace period: leave without waiting for them.
        if (temporary) temporary->remove();
        std::cout.flush();
        log.notice("exit 0, without the requests still running");
        std::_Exit(0);
    }
    halt();
    server.reset();
    core.reset();
    log.notice("exit 0");
    return 0;
}
