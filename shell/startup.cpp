#include "startup.hpp"

#include "tovik/privacy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <memory>

namespace tovik::shell {
namespace asio = boost::asio;

namespace {

constexpr std::string_view cannot_open = "Could not open the local workspace database";

}  // namespace

std::expected<void, std::string> make_private(const std::filesystem::path& folder) {
    auto made = tovik::make_private(folder, store_file_name);
    if (made) return {};
    // A store that cannot be opened (a folder in its place, say) is named as such.
    if (made.error().store)
        return std::unexpected(std::string(cannot_open) + ": " + made.error().text);
    return std::unexpected(std::move(made.error().text));
}

std::expected<void, std::string> open_store(
    const std::expected<std::filesystem::path, std::string>& folder, asio::thread_pool& runtime,
    Bridge& bridge) {
    if (!folder) return std::unexpected(folder.error());
    if (auto made = make_private(*folder); !made) return made;
    // A failure says why in the core's words: a newer program's store, not a
    // database, a store that takes no write.
    std::expected<Core, Failure> core = std::unexpected(Error::internal);
    try {
        core =
            asio::co_spawn(runtime, Core::local(*folder / store_file_name), asio::use_future).get();
    } catch (const std::exception&) {
        core = std::unexpected(Error::internal);
    }
    if (!core) {
        const std::string& cause = core.error().cause;
        if (cause.empty()) return std::unexpected(std::string(cannot_open));
        return std::unexpected(std::string(cannot_open) + ": " + cause);
    }
    bridge.place(std::make_shared<Desktop>(std::move(*core)));
    return {};
}

int failed(std::string_view why) {
    std::cerr << "TOVIK could not start: " << why << std::endl;
    return 101;
}

}  // namespace tovik::shell
