#include "startup.hpp"

#include "tovik/privacy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>
#include <memory>

namespace tovik::shell {
namespace asio = boost::asio;

std::expected<void, std::string> make_private(const std::filesystem::path& folder) {
    return tovik::make_private(folder, store_file);
}

std::expected<void, std::string> open_store(
    const std::expected<std::filesystem::path, std::string>& folder, asio::thread_pool& runtime,
    Bridge& bridge) {
    if (!folder) return std::unexpected(folder.error());
    if (auto made = make_private(*folder); !made) return made;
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
