#include "platform/boundary.hpp"

#include "tovik/model.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovik::platform {
namespace {

constexpr std::size_t cause_limit = 300;

// One line, printed without allocating: the fault may be a lack of memory.
void write_line(std::string_view what, std::string_view cause, std::string_view then) noexcept {
    cause = cause.substr(0, cause.find_first_of("\r\n"));
    if (cause.size() > cause_limit) cause = cause.substr(0, cause_limit);
    std::fprintf(stderr, "TOVIK: %.*s failed: %.*s%s%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(cause.size()), cause.data(),
                 then.empty() ? "" : "; ", static_cast<int>(then.size()), then.data());
    std::fflush(stderr);
}

}  // namespace

void report(std::string_view what, const std::exception_ptr& error,
            std::string_view then) noexcept {
    if (!error) return;
    // The line is written inside the handler, while the exception is alive.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        write_line(what, e.what(), then);
    } catch (...) {
        write_line(what, "an exception of unknown type", then);
    }
}

void fault(std::string_view what, const std::exception_ptr& error) noexcept {
    report(what, error);
    std::abort();
}

std::string internal_error() {
    return model::write(Error::internal);
}

}  // namespace tovik::platform
