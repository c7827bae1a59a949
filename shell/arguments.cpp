/*
 * Settles from the arguments alone whether the program only has to print something: they are
 * walked in order, the first one known decides the text, and no match gives nothing, on which the
 * caller goes on to start.
 */
#include "arguments.hpp"

#include "tovik/version.hpp"

#include <string_view>

namespace tovik::shell {

namespace {

constexpr std::string_view usage =
    "Usage: tovik [--help | --version]\n"
    "\n"
    "Opens the TOVIK window: a connected workspace for one person, kept in a local\n"
    "SQLite file in the user's data folder (app.tovik.desktop). Other arguments are\n"
    "ignored.\n"
    "\n"
    "  -h, --help          show this help and exit\n"
    "  --version           show the version and exit\n";

}  // namespace

std::optional<std::string> standard_answer(std::span<const char* const> arguments) {
    for (const char* argument : arguments) {
        // A string_view made from a null pointer is undefined behaviour, so such an entry is
        // passed over.
        if (!argument) continue;
        std::string_view text = argument;
        if (text == "--help" || text == "-h") return std::string(usage);
        if (text == "--version") return "tovik " + std::string(tovik::version) + "\n";
    }
    return std::nullopt;
}

}  // namespace tovik::shell
