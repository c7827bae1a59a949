// The command line and TOVIK_STORE, parsed in this process with an environment
// of each case's own: where the store is, what is refused, and that a refusal
// never repeats the password it refused.
#include "options.hpp"
#include "harness.hpp"

#include <fstream>
#include <map>

using namespace harness;
using tovik::server::CopyStore;
using tovik::server::FileStore;
using tovik::server::Options;
using tovik::server::PostgresStore;
using tovik::server::Store;

namespace {

// Put into addresses as the password and then searched for in the error messages. It has no
// characters that a URI would need to escape, so a message that repeated it would hold these same
// bytes.
const std::string secret = "s3cret-Pw";

// Each case's environment: a table, never the process's own.
tovik::server::Environment table(std::map<std::string, std::string> variables) {
    // The map is moved into the lambda, so the returned environment owns its table and stays
    // usable after this function ends. A missing name gives nullopt and a variable set to "" gives
    // an empty string, so parse can tell them apart.
    return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto it = variables.find(std::string(name));
        if (it == variables.end()) return std::nullopt;
        return it->second;
    };
}

// The pointers in argv refer to the strings in args, so args has to live through the call. There
// is no program name in front: the first element is already the first argument. The result holds
// either an error text or one of Options and CopyStore.
auto parse(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    return tovik::server::parse(argv, table(std::move(env)));
}

// Gives a failing case a readable label: {"--store", "a.sqlite3"} becomes "--store a.sqlite3".
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

}  // namespace

// What --store takes: a file path as ever, or a libpq URI kept byte for byte.
TEST(Options, TheStoreIsAFileOrAPostgresAddress) {
    const std::string parameters =
        "postgresql://tovik@db.example:5433/tovik?sslmode=verify-full&application_name=a%20b";
    const std::pair<std::string, Store> cases[] = {
        {"workspace.sqlite3", FileStore{"workspace.sqlite3"}},
        {"/var/lib/tovik-server/workspace.sqlite3",
         FileStore{"/var/lib/tovik-server/workspace.sqlite3"}},
        // A scheme without "//", or not at the start, is part of a file name.
        {"postgresql:workspace", FileStore{"postgresql:workspace"}},
        {"./postgres://x", FileStore{"./postgres://x"}},
        {"postgresql://db.example/tovik", PostgresStore{"postgresql://db.example/tovik"}},
        {"postgres://db.example/tovik", PostgresStore{"postgres://db.example/tovik"}},
        {"postgresql://", PostgresStore{"postgresql://"}},
        {parameters, PostgresStore{parameters}},
        {"postgresql://[::1]:5432,db2.example/tovik?target_session_attrs=read-write",
         PostgresStore{
             "postgresql://[::1]:5432,db2.example/tovik?target_session_attrs=read-write"}},
        {"postgresql:///tovik?host=/var/run/postgresql",
         PostgresStore{"postgresql:///tovik?host=/var/run/postgresql"}},
        // Where libpq finds the password is no password.
        {"postgresql://db.example/tovik?passfile=/etc/tovik-server/pgpass",
         PostgresStore{"postgresql://db.example/tovik?passfile=/etc/tovik-server/pgpass"}},
        {"postgresql:///?service=tovik", PostgresStore{"postgresql:///?service=tovik"}},
        // libpq splits the user part at a literal ':' only: this is a user name.
        {"postgresql://to%3Avik@db.example/tovik",
         PostgresStore{"postgresql://to%3Avik@db.example/tovik"}},
        {"postgresql://db.example/tovik?application_name=password",
         PostgresStore{"postgresql://db.example/tovik?application_name=password"}},
        // libpq's keyword=value form is an address too, kept as given.
        {"host=127.0.0.1 user=tovik dbname=tovik",
         PostgresStore{"host=127.0.0.1 user=tovik dbname=tovik"}},
        {" dbname = 'to vik' port=5433", PostgresStore{" dbname = 'to vik' port=5433"}},
        {"service=tovik", PostgresStore{"service=tovik"}},
        {"passfile=/etc/tovik-server/pgpass host=db.example",
         PostgresStore{"passfile=/etc/tovik-server/pgpass host=db.example"}},
        // A file name that is a path, or holds '=' after other text, stays one.
        {"./host=a", FileStore{"./host=a"}},
        {"my store=1.sqlite3", FileStore{"my store=1.sqlite3"}},
        {"/srv/dbname=x", FileStore{"/srv/dbname=x"}},
    };
    for (const auto& [text, store] : cases) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--store", text},
                                                     std::vector<std::string>{"--store=" + text}}) {
            SCOPED_TRACE(joined(args));
            auto parsed = parse(args);
            ASSERT_TRUE(parsed) << parsed.error();
            const auto& options = std::get<Options>(*parsed);
            ASSERT_TRUE(options.store);
            EXPECT_EQ(*options.store, store);
        }
    }
    auto none = parse({});
    ASSERT_TRUE(none);
    EXPECT_FALSE(std::get<Options>(*none).store);
}

// A password in the address is refused wherever it sits and however its key
// is spelt, with a message that says where it goes instead and does not repeat it.
TEST(Options, AnAddressWithAPasswordIsRefused) {
    const std::string addresses[] = {
        "postgresql://tovik:" + secret + "@db.example/tovik",
        "postgres://tovik:" + secret + "@db.example:5432/tovik",
        "postgresql://:" + secret + "@db.example",
        "postgresql://tovik:@db.example/tovik",
        "postgresql://tovik:" + secret + "@db.example:5432,db2.example:5433/tovik",
        // libpq reads a user part up to the first '@' before any '/'.
        "postgresql://db.example?application_name=x:" + secret + "@y",
        "postgresql://db.example/tovik?password=" + secret,
        "postgresql://db.example/tovik?sslmode=require&password=" + secret,
        "postgresql://db.example/tovik?password=" + secret + "&sslmode=require",
        "postgresql://db.example/tovik?PASSWORD=" + secret,
        "postgres://db.example/tovik?PassWord=" + secret,
        "postgresql://db.example/tovik?%70assword=" + secret,
        "postgresql://db.example/tovik?pass%77ord=" + secret,
        "postgresql://db.example/tovik?%50%41%53%53%57%4F%52%44=" + secret,
        "postgresql://db.example/tovik?%70%61%73%73%77%6f%72%64=" + secret,
        "postgresql:///tovik?password=",
        "postgresql://db.example/tovik?sslpassword=" + secret,
        "postgresql://db.example/tovik?a=1&&password=" + secret,
        "host=127.0.0.1 user=tovik password=" + secret + " dbname=tovik",
        "password = '" + secret + "' host=db.example",
        "host=db.example password=",
        "host=db.example sslpassword=" + secret,
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        struct Where {
            std::vector<std::string> args;
            std::map<std::string, std::string> env;
            std::string source;
        };
        const Where places[] = {
            {{"--store", address}, {}, "--store: "},
            {{"--store=" + address}, {}, "--store: "},
            {{}, {{"TOVIK_STORE", address}}, "TOVIK_STORE: "},
            // Refused even where the command line wins over it.
            {{"--store", "a.sqlite3"}, {{"TOVIK_STORE", address}}, "TOVIK_STORE: "},
            {{"--temporary"}, {{"TOVIK_STORE", address}}, "TOVIK_STORE: "},
        };
        for (const auto& where : places) {
            auto parsed = parse(where.args, where.env);
            ASSERT_FALSE(parsed) << where.source;
            const std::string& error = parsed.error();
            EXPECT_TRUE(error.starts_with(where.source)) << error;
            EXPECT_TRUE(error.contains("PGPASSFILE")) << error;
            EXPECT_TRUE(error.contains("~/.pgpass")) << error;
            EXPECT_TRUE(error.contains("service=NAME")) << error;
            EXPECT_TRUE(error.contains("PGSERVICEFILE")) << error;
            EXPECT_FALSE(error.contains(secret)) << error;
            EXPECT_FALSE(error.contains('\n')) << error;
        }
    }
}

// TOVIK_STORE stands in for --store; the command line wins over it.
TEST(Options, TovikStoreGivesTheStoreWhenTheCommandLineDoesNot) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::optional<Store> store;
        bool temporary = false;
    };
    const std::string address = "postgresql://db.example/tovik?sslmode=verify-full";
    const Case cases[] = {
        {"a file", {}, {{"TOVIK_STORE", "/srv/w.sqlite3"}}, FileStore{"/srv/w.sqlite3"}},
        {"an address", {}, {{"TOVIK_STORE", address}}, PostgresStore{address}},
        {"a keyword address",
         {},
         {{"TOVIK_STORE", "host=db.example dbname=tovik"}},
         PostgresStore{"host=db.example dbname=tovik"}},
        {"beside other options",
         {"--listen", "127.0.0.1:9000", "--access-log"},
         {{"TOVIK_STORE", address}},
         PostgresStore{address}},
        {"empty is unset", {}, {{"TOVIK_STORE", ""}}, std::nullopt},
        {"another variable is not it", {}, {{"TOVIK_STORE_FILE", "/srv/w.sqlite3"}}, std::nullopt},
        {"--store wins over an address",
         {"--store", "mine.sqlite3"},
         {{"TOVIK_STORE", address}},
         FileStore{"mine.sqlite3"}},
        {"--store wins over a file",
         {"--store", address},
         {{"TOVIK_STORE", "/srv/w.sqlite3"}},
         PostgresStore{address}},
        {"--temporary wins over a file",
         {"--temporary"},
         {{"TOVIK_STORE", "/srv/w.sqlite3"}},
         std::nullopt,
         true},
        {"--temporary wins over an address",
         {"--temporary"},
         {{"TOVIK_STORE", address}},
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse(c.args, c.env);
        ASSERT_TRUE(parsed) << parsed.error();
        const auto& options = std::get<Options>(*parsed);
        EXPECT_EQ(options.store, c.store);
        EXPECT_EQ(options.temporary, c.temporary);
    }
    // Help and the version are shown whatever the environment holds.
    for (const std::string flag : {"--help", "--version"}) {
        auto parsed = parse({flag}, {{"TOVIK_STORE", "postgresql://a:" + secret + "@b"}});
        ASSERT_TRUE(parsed) << flag;
        EXPECT_TRUE(std::get<Options>(*parsed).help || std::get<Options>(*parsed).version);
    }
}

TEST(Options, StoreUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string error;  // a part of the message
    };
    const Case cases[] = {
        {{"--store", "postgresql://db.example/tovik", "--temporary"}, {}, "SQLite"},
        {{"--temporary", "--store", "postgres://db.example/tovik"}, {}, "PostgreSQL --store"},
        {{"--store", "a.sqlite3", "--temporary"}, {}, "--store and --temporary exclude each other"},
        {{"--store", ""}, {}, "--store needs a file name or a PostgreSQL address"},
        {{}, {{"TOVIK_STORE", "POSTGRESQL://db.example/tovik"}}, "TOVIK_STORE: "},
        {{"--store", "POSTGRESQL://db.example/tovik"}, {}, "lower case"},
        {{"--store", "Postgres://db.example/tovik"}, {}, "lower case"},
        {{"--store", "postgresql://db.example/tovik\nsecond line"}, {}, "control character"},
        {{"--store", "postgresql://db.example/tovik", "--store", "a.sqlite3"}, {}, "given twice"},
        // An address where --store was forgotten is not repeated.
        {{"postgresql://tovik:" + secret + "@db.example"}, {}, "with --store"},
        {{"host=db.example password=" + secret}, {}, "with --store"},
        // A keyword string libpq cannot read is neither an address nor a file,
        // and what it holds is not repeated.
        {{"--store", "host=db.example user=tovik " + secret}, {}, "as ./NAME"},
        {{"--store", "host=db.example passwd=" + secret}, {}, "cannot read"},
        {{}, {{"TOVIK_STORE", "host='" + secret}}, "TOVIK_STORE: the PostgreSQL address"},
        {{"--store", "postgresql://db.example/tovik?passwd=" + secret}, {}, "cannot read"},
        {{"--store", "dbname=postgresql://tovik:" + secret + "@db.example/tovik"},
         {},
         "database name is itself a connection string"},
        {{"--store", "postgresql:///dbname%3Dx%20password%3D" + secret}, {}, "itself"},
        // A connection string that names a store file was meant as one.
        {{"--store", "dbname=workspace.sqlite3"}, {}, "as ./NAME"},
        {{}, {{"TOVIK_STORE", "dbname=tovik.db"}}, "as ./NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        auto parsed = parse(c.args, c.env);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().contains(c.error)) << parsed.error();
        EXPECT_FALSE(parsed.error().contains(secret)) << parsed.error();
    }
}

// A file of the name in the working folder: the connection string was meant
// as that file, which is then named with its folder.
TEST(Options, AConnectionStringThatNamesAFileHereIsRefused) {
    Folder folder;
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    std::ofstream("dbname=tovik") << "";
    auto refused = parse({"--store", "dbname=tovik"});
    auto taken = parse({"--store", "./dbname=tovik"});
    auto address = parse({"--store", "dbname=other"});
    std::filesystem::current_path(before);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().contains("./NAME")) << refused.error();
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(std::get<Options>(*taken).store, Store(FileStore{"./dbname=tovik"}));
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(std::get<Options>(*address).store, Store(PostgresStore{"dbname=other"}));
}

// The log names a PostgreSQL store by its kind, host, port, database and
// user: nothing else the address holds, in either form.
TEST(Options, TheLogNamesAnAddressByItsParts) {
    const std::pair<std::string, std::string> cases[] = {
        {"host=127.0.0.1 port=5433 user=tovik dbname=tovik sslmode=require "
         "application_name=marker",
         "PostgreSQL host 127.0.0.1, port 5433, database tovik, user tovik"},
        {"postgresql://tovik@db.example:5433/tovik?sslmode=require&application_name=marker",
         "PostgreSQL host db.example, port 5433, database tovik, user tovik"},
        {"postgresql://db1.example,db2.example/tovik?options=marker",
         "PostgreSQL host db1.example,db2.example, database tovik"},
        {"hostaddr=192.0.2.7 dbname='a\nb' service=marker",
         "PostgreSQL host 192.0.2.7, database a?b"},
        {"postgresql://", "PostgreSQL (libpq's defaults)"},
        {"service=marker", "PostgreSQL (libpq's defaults)"},
    };
    for (const auto& [address, name] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(tovik::server::store_name(PostgresStore{address}), name);
    }
    EXPECT_EQ(tovik::server::store_name(FileStore{"/srv/w.sqlite3"}), "/srv/w.sqlite3");
}

// copy-store FILE ADDRESS: the first argument names the command; the file
// must exist (opening a missing one would make an empty store to copy).
TEST(Options, CopyStoreTakesAFileAndAnAddress) {
    Folder folder;
    const std::string file = (folder.path() / "workspace.sqlite3").string();
    std::ofstream(file) << "";
    const std::string missing = (folder.path() / "missing.sqlite3").string();
    const std::string address = "postgresql://tovik@db.example/tovik?sslmode=require";

    auto parsed = parse({"copy-store", file, address}, {{"TOVIK_STORE", "/elsewhere.sqlite3"}});
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& copy = std::get<CopyStore>(*parsed);
    EXPECT_EQ(copy.from, file);
    EXPECT_EQ(copy.to, PostgresStore{address});
    auto keywords = parse({"copy-store", file, "host=db.example dbname=tovik"});
    ASSERT_TRUE(keywords) << keywords.error();
    EXPECT_EQ(std::get<CopyStore>(*keywords).to, PostgresStore{"host=db.example dbname=tovik"});

    struct Case {
        std::vector<std::string> args;
        std::string error;  // a part of the message
    };
    const Case cases[] = {
        {{"copy-store"}, "two arguments"},
        {{"copy-store", file}, "two arguments"},
        {{"copy-store", file, address, "extra"}, "two arguments"},
        {{"copy-store", "--force", address}, "no options"},
        {{"copy-store", file, "--help"}, "no options"},
        {{"copy-store", missing, address}, missing + " is not a file"},
        {{"copy-store", folder.path().string(), address}, " is not a file"},
        {{"copy-store", "", address}, "needs a file name"},
        {{"copy-store", file, "other.sqlite3"}, "into a PostgreSQL ADDRESS"},
        {{"copy-store", file, "POSTGRES://db.example/tovik"}, "lower case"},
        {{"copy-store", address, address}, "from a SQLite store FILE"},
        {{"copy-store", file, "postgresql://tovik:" + secret + "@db.example/tovik"},
         "copy-store ADDRESS: an address must not hold a password"},
        {{"copy-store", file, "postgresql://db.example/tovik?Password=" + secret}, "PGPASSFILE"},
        {{"copy-store", "postgresql://tovik:" + secret + "@db.example", address}, "password"},
        {{"copy-store", file, "host=db.example password=" + secret}, "PGPASSFILE"},
        {{"copy-store", "host=db.example dbname=tovik", address}, "from a SQLite store FILE"},
        // Only as the first argument is it the command.
        {{"--temporary", "copy-store", file, address}, "unexpected argument copy-store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        auto parsed = parse(c.args);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().contains(c.error)) << parsed.error();
        EXPECT_FALSE(parsed.error().contains(secret)) << parsed.error();
        EXPECT_FALSE(parsed.error().contains('\n')) << parsed.error();
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// --public-origin is an origin a browser could send: a scheme, a host and a
// port it could name, which a proxy's page is then compared with.
TEST(Options, APublicOriginIsOneABrowserCouldSend) {
    const struct {
        const char* given;
        const char* host;  // as kept, or null when refused
    } cases[] = {
        {"https://Tovik.example", "tovik.example"},
        {"https://tovik.example:443/", "tovik.example"},
        {"https://tovik.example:8443", "tovik.example:8443"},
        {"http://[::1]:8080", "[::1]:8080"},
        {"http://[::1]", "[::1]"},
        {"https://tovik.example:65535", "tovik.example:65535"},
        {"https://tovik.example:65536", nullptr},
        {"https://tovik.example:99999", nullptr},
        {"https://tovik.example:0", nullptr},
        {"https://tovik.example:", nullptr},
        {"https://tovik.example:+8", nullptr},
        {"https://tovik.example:https", nullptr},
        {"https://tovik.example:1:2", nullptr},
        {"http://[::1:8080", nullptr},
        {"https://:8443", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        auto origin = tovik::server::parse_origin(c.given);
        ASSERT_EQ(origin.has_value(), c.host != nullptr)
            << (origin ? origin->host : origin.error());
        if (origin) {
            EXPECT_EQ(origin->host, c.host);
        }
    }
}
