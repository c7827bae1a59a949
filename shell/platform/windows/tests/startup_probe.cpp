// The program's start-up hook on its own, with the real known folder and no
// web view: prints the data folder, then ends as the program would.
#include "bridge.hpp"
#include "platform/folder.hpp"
#include "settings.hpp"
#include "startup.hpp"

#include <boost/asio/thread_pool.hpp>

#include <iostream>

int main() {
    using namespace tovik;
    boost::asio::thread_pool runtime(2);
    shell::Bridge bridge(runtime.get_executor());
    auto folder = platform::data_folder(shell::identifier);
    if (folder) {
        const std::u8string name = folder->u8string();
        std::cout << std::string(name.begin(), name.end()) << std::endl;
    }
    auto opened = shell::open_store(folder, runtime, bridge);
    if (!opened) return shell::failed(opened.error());
    return bridge.desktop() ? 0 : 1;
}
