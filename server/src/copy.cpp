#include "copy.hpp"

namespace tovik::server {

int copy_store(const std::filesystem::path& from, const std::string& to, const Log& log) {
    (void)from;
    (void)to;
    log.error("copy-store is not available yet");
    return 1;
}

}  // namespace tovik::server
