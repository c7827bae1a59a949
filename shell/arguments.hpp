// The desktop program's command line: it takes no options of its own, but
// answers --help (or -h) and --version as every program does, before any
// window or display is needed. Every other argument is ignored. Pure
// functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tovik::shell {

// The text to print and exit 0 with, for the first of --help, -h or --version
// among `arguments` (the program's name not included); nothing otherwise.
std::optional<std::string> standard_answer(std::span<const char* const> arguments);

}  // namespace tovik::shell
