#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <memory>
#include <system_error>

namespace tovik::shell {
namespace asio = boost::asio;

std::expected<void, std::string> open_store(
    const std::expected<std::filesystem::path, std::string>& folder, asio::thread_pool& runtime,
    Bridge& bridge) {
    if (!folder) return std::unexpected(folder.error());
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    if (ec) {
        // Shown as UTF-8 on every platform (Windows keeps paths as UTF-16).
        const std::u8string name = folder->u8string();
        return std::unexpected(std::string(name.begin(), name.end()) + ": " + ec.message());
    }
    std::expected<Core, Error> core;
    try {
        core = asio::co_spawn(runtime, Core::local(*folder / store_file), asio::use_future).get();
    } catch (const std::exception&) {
        core = std::unexpected(Error::internal);
    }
    if (!core) return std::unexpected(std::string("Could not open the local workspace database"));
    bridge.place(std::make_shared<Desktop>(std::move(*core)));
    return {};
}

int failed(std::string_view why) {
    std::cerr << "TOVIK could not start: " << why << std::endl;
    return 101;
}

}  // namespace tovik::shell
