#include "tovik/address.hpp"

#include <libpq-fe.h>

#include <memory>

namespace tovik {

namespace {

struct OptionsFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// A part for the log: control bytes (a quoted value may hold a line feed) as
// '?', and no more of it than a line needs.
std::string printable(const char* value) {
    constexpr std::size_t most = 200;
    std::string text;
    for (const char* c = value; *c && text.size() < most; ++c) {
        auto byte = static_cast<unsigned char>(*c);
        text += byte < 0x20 || byte == 0x7f ? '?' : *c;
    }
    return text;
}

}  // namespace

std::expected<PostgresAddress, std::string> read_postgres_address(std::string_view text) {
    const std::string address(text);
    if (address.find('\0') != std::string::npos)
        return std::unexpected("the address holds a NUL byte");
    // libpq's message is not passed on: some of them quote the address.
    char* message = nullptr;
    std::unique_ptr<PQconninfoOption, OptionsFree> options(
        PQconninfoParse(address.c_str(), &message));
    if (message) PQfreemem(message);
    if (!options) return std::unexpected("libpq cannot read it as a connection string");
    PostgresAddress read;
    std::string hostaddr;
    for (const PQconninfoOption* option = options.get(); option->keyword; ++option) {
        if (!option->val) continue;
        std::string_view keyword = option->keyword;
        if (keyword == "password" || keyword == "sslpassword") read.password = true;
        if (keyword == "host") read.host = printable(option->val);
        if (keyword == "hostaddr") hostaddr = printable(option->val);
        if (keyword == "port") read.port = printable(option->val);
        if (keyword == "dbname") read.database = printable(option->val);
        if (keyword == "user") read.user = printable(option->val);
    }
    if (read.host.empty()) read.host = std::move(hostaddr);
    // Several hosts without ports give only the commas between them.
    if (read.port.find_first_not_of(',') == std::string::npos) read.port.clear();
    // libpq takes such a name as a plain one here, yet it is an address (with
    // whatever it holds) that the log would repeat.
    if (read.database.find('=') != std::string::npos || postgres_uri(read.database))
        return std::unexpected("its database name is itself a connection string");
    return read;
}

std::string describe_postgres_address(std::string_view text) {
    auto read = read_postgres_address(text);
    if (!read) return "PostgreSQL (an address libpq cannot read)";
    std::string parts;
    auto add = [&](std::string_view name, const std::string& value) {
        if (value.empty()) return;
        parts += parts.empty() ? " " : ", ";
        parts += std::string(name) + " " + value;
    };
    add("host", read->host);
    add("port", read->port);
    add("database", read->database);
    add("user", read->user);
    return parts.empty() ? "PostgreSQL (libpq's defaults)" : "PostgreSQL" + parts;
}

}  // namespace tovik
