// Passwords: Argon2id hashing and verification in PHC strings, on the blocking
// pool behind the two-permit gate.
#include "tovik/auth.hpp"

#include "auth_gate.hpp"
#include "platform/crypto.hpp"
#include "platform/memory.hpp"
#include "utf8.hpp"

#include <argon2.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovik::auth {
namespace asio = boost::asio;

namespace {
// Argon2 computations at once: the gate's permits, the pool's threads and the
// kept work areas.
constexpr std::size_t computations = 2;
}  // namespace

namespace detail {
// Both live for the whole process and are never destroyed, so work still running
// on the pool at exit never meets a destroyed gate.
Semaphore& gate() {
    static auto* instance = new Semaphore(computations);
    return *instance;
}

asio::thread_pool& blocking() {
    static auto* instance = new asio::thread_pool(computations);
    return *instance;
}

// Jobs that may still touch their caller's executor: from their start on the
// pool until the work guard on that executor is released, after the answer is
// posted.
struct Unsettled {
    std::mutex mutex;
    std::condition_variable settled;
    std::size_t jobs = 0;
};

Unsettled& unsettled() {
    static auto* instance = new Unsettled;
    return *instance;
}

}  // namespace detail

namespace {

using Result = std::expected<std::string, Error>;

constexpr std::uint32_t t_cost = 2;
constexpr std::uint32_t m_cost = 19456;
constexpr std::uint32_t lanes = 1;
constexpr std::size_t salt_size = 16;
constexpr std::size_t hash_size = 32;
constexpr std::size_t phc_size = 97;
constexpr std::size_t block_size = 1024;  // bytes in one block of Argon2's memory

// B64 of the hash format: standard alphabet, no padding.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::vector<unsigned char>> b64_decode(std::string_view text) {
    // One character left over after groups of four carries only 6 bits, too few for a byte, so no
    // encoder produces such a length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = b64_value(c);
        if (v < 0) return std::nullopt;
        // Only the low `count` bits are still pending; older ones shift off the top of the
        // unsigned value harmlessly. Two characters give 12 bits: the upper 8 become a byte and 4
        // stay for the next round.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<unsigned char>(bits >> count));
        }
    }
    // Bits short of a full byte are dropped: 22 characters hold 132 bits and yield 16 bytes with 4
    // over, 43 hold 258 and yield 32 with 2 over.
    return out;
}

// $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
struct Phc {
    // The views in this struct point into the text given to parse_phc, which must outlive it.
    std::string_view id;
    std::optional<std::string_view> version;
    std::vector<std::pair<std::string_view, std::string_view>> params;
    std::optional<std::string_view> salt;
    std::optional<std::string_view> hash;
};

// True for empty text, so callers that need at least one character test for that themselves.
bool all_of(std::string_view text, bool (*allowed)(char)) {
    for (char c : text) {
        if (!allowed(c)) return false;
    }
    return true;
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool value_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '/' || c == '+' ||
           c == '.' || c == '-';
}
bool b64_char(char c) {
    return b64_value(c) >= 0;
}

// Splits the text at each '$', then consumes the fields in their fixed order with `i`, skipping
// optional ones that are absent. It checks syntax only; whether the algorithm, version and
// parameters can be used is for verify to decide.
std::optional<Phc> parse_phc(std::string_view text) {
    if (text.empty() || text.front() != '$') return std::nullopt;
    std::vector<std::string_view> fields;
    for (std::size_t at = 1;;) {
        const auto end = text.find('$', at);
        fields.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        // Refuses "$$" and a trailing '$', and guarantees below that the id exists and that a salt
        // or hash, if present, is not empty.
        if (fields.back().empty()) return std::nullopt;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    Phc phc;
    std::size_t i = 0;
    phc.id = fields[i++];
    if (phc.id.size() > 32 || !all_of(phc.id, name_char)) return std::nullopt;
    if (i < fields.size() && fields[i].starts_with("v=")) {
        phc.version = fields[i++].substr(2);
        if (phc.version->empty() || !all_of(*phc.version, digit)) return std::nullopt;
    }
    // A salt cannot contain '=', so that character alone tells a parameter list from a salt when
    // the list is left out.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        std::string_view list = fields[i++];
        for (std::size_t at = 0;;) {
            const auto end = list.find(',', at);
            auto param = list.substr(at, end == std::string_view::npos ? end : end - at);
            const auto eq = param.find('=');
            // Also catches a trailing comma: "m=1," leaves an empty last item without '='.
            if (eq == std::string_view::npos) return std::nullopt;
            auto name = param.substr(0, eq);
            auto value = param.substr(eq + 1);
            if (name.empty() || name.size() > 32 || !all_of(name, name_char)) return std::nullopt;
            if (value.empty() || !all_of(value, value_char)) return std::nullopt;
            phc.params.emplace_back(name, value);
            if (end == std::string_view::npos) break;
            at = end + 1;
        }
    }
    if (i < fields.size()) {
        phc.salt = fields[i++];
        // Wider than B64, since the format lets a salt hold '.' and '-'. Such a salt parses here
        // but fails in b64_decode, so verify answers credentials rather than internal.
        if (!all_of(*phc.salt, value_char)) return std::nullopt;
    }
    if (i < fields.size()) {
        phc.hash = fields[i++];
        if (!all_of(*phc.hash, b64_char) || phc.hash->size() % 4 == 1) return std::nullopt;
    }
    if (i != fields.size()) return std::nullopt;
    return phc;
}

// Accepts one spelling per number: "0" passes, while "07", "+7", "7x" and the overflowing
// "4294967296" give no value.
std::optional<std::uint32_t> decimal(std::string_view text) {
    std::uint32_t value = 0;
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Argon2's work areas, one per permit, each made on its first need and kept for
// the life of the process: an allocator hands a block this large back to the
// system when freed, and every sign-in would fault its pages in afresh.
// Argon2 wipes an area before giving it back. A stored hash asking for more
// memory than ours gets a block of its own. Safe to share between threads.
class WorkAreas {
  public:
    static constexpr std::size_t size = std::size_t{m_cost} * block_size;

    // A free kept area, or null when the request is larger or none is free.
    std::uint8_t* take(std::size_t bytes) {
        if (bytes > size) return nullptr;
        std::lock_guard lock(mutex_);
        for (auto& area : areas_) {
            if (area.busy) continue;
            if (!area.memory) area.memory = memory::lasting(size);
            if (!area.memory) return nullptr;
            area.busy = true;
            return area.memory;
        }
        return nullptr;
    }

    // Whether `memory` was a kept area (now free again).
    bool give(std::uint8_t* memory) {
        std::lock_guard lock(mutex_);
        for (auto& area : areas_) {
            if (area.memory != memory) continue;
            area.busy = false;
            return true;
        }
        return false;
    }

  private:
    struct Area {
        std::uint8_t* memory = nullptr;
        bool busy = false;
    };
    std::mutex mutex_;
    std::array<Area, computations> areas_;
};

// Never destroyed, like the gate: a computation may still run at exit.
WorkAreas& work_areas() {
    static auto* instance = new WorkAreas;
    return *instance;
}

int allocate_area(std::uint8_t** memory, std::size_t bytes) {
    *memory = work_areas().take(bytes);
    if (!*memory) *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

void free_area(std::uint8_t* memory, std::size_t) {
    if (!work_areas().give(memory)) std::free(memory);
}

// An Argon2id computation of `out` over the password and salt, in a kept area.
int compute(argon2_context& context, const std::string& password) {
    // Read only: the clear-password flag stays off.
    context.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    context.pwdlen = static_cast<std::uint32_t>(password.size());
    context.threads = 1;  // the gate bounds CPU use by counting computations
    context.flags = ARGON2_DEFAULT_FLAGS;
    context.allocate_cbk = allocate_area;
    context.free_cbk = free_area;
    return argon2_ctx(&context, Argon2_id);
}

void b64_encode(const unsigned char* data, std::size_t size, std::string& out) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 63]);
        }
    }
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
}

// Failures of the computation itself, as opposed to parameters it refuses.
bool machine_failure(int rc) {
    return rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL;
}

Result make_hash(const std::string& password) {
    unsigned char salt[salt_size];
    crypto::random(salt);
    unsigned char hash[hash_size];
    argon2_context context{};
    context.out = hash;
    context.outlen = hash_size;
    context.salt = salt;
    context.saltlen = salt_size;
    context.t_cost = t_cost;
    context.m_cost = m_cost;
    context.lanes = lanes;
    context.version = ARGON2_VERSION_13;
    const int rc = compute(context, password);
    if (rc != ARGON2_OK) return std::unexpected(Error::internal);
    std::string out = "$argon2id$v=" + std::to_string(ARGON2_VERSION_13) +
                      "$m=" + std::to_string(m_cost) + ",t=" + std::to_string(t_cost) +
                      ",p=" + std::to_string(lanes) + "$";
    b64_encode(salt, salt_size, out);
    out.push_back('$');
    b64_encode(hash, hash_size, out);
    crypto::erase(hash, hash_size);
    if (out.size() != phc_size) return std::unexpected(Error::internal);
    return out;
}

Result verify(const std::string& password, const std::string& stored) {
    auto phc = parse_phc(stored);
    if (!phc) return std::unexpected(Error::internal);
    const auto unusable = std::unexpected(Error::credentials);
    if (phc->id != "argon2id" || !phc->salt || !phc->hash) return unusable;

    std::uint32_t version = ARGON2_VERSION_10;  // the format's meaning of no `v=`
    if (phc->version) {
        auto v = decimal(*phc->version);
        if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13)) return unusable;
        version = *v;
    }
    std::optional<std::uint32_t> m, t, p;
    for (auto [name, value] : phc->params) {
        std::optional<std::uint32_t>* slot = name == "m"   ? &m
                                             : name == "t" ? &t
                                             : name == "p" ? &p
                                                           : nullptr;
        if (!slot || *slot) return unusable;  // unknown or repeated
        *slot = decimal(value);
        if (!*slot) return unusable;
    }
    if (!m || !t || !p) return unusable;
    auto salt = b64_decode(*phc->salt);
    auto expected = b64_decode(*phc->hash);
    if (!salt || !expected) return unusable;
    if (salt->size() < ARGON2_MIN_SALT_LENGTH || expected->size() < ARGON2_MIN_OUTLEN) {
        return unusable;
    }

    std::vector<unsigned char> actual(expected->size());
    argon2_context context{};
    context.out = actual.data();
    context.outlen = static_cast<std::uint32_t>(actual.size());
    context.salt = salt->data();
    context.saltlen = static_cast<std::uint32_t>(salt->size());
    context.t_cost = *t;
    context.m_cost = *m;
    context.lanes = *p;
    context.version = version;
    const int rc = compute(context, password);
    if (rc != ARGON2_OK) {
        return std::unexpected(machine_failure(rc) ? Error::internal : Error::credentials);
    }
    const bool equal = crypto::same(actual.data(), expected->data(), actual.size());
    crypto::erase(actual.data(), actual.size());
    if (!equal) return std::unexpected(Error::credentials);
    return stored;
}

// Owns all that the computation needs, so the pool thread never reaches into the coroutine that
// started it. An empty `stored` asks for a new hash, a filled one for verification.
struct Job {
    std::string password;
    std::optional<std::string> stored;
    Permit permit;
    detail::Watch watch;

    // Runs on a thread of the blocking pool, where nothing may escape: this is
    // that thread's exception boundary.
    Result run() noexcept {
        Result result = std::unexpected(Error::internal);
        try {
            if (watch) watch(true);
            result = stored ? verify(password, *stored) : make_hash(password);
            if (watch) watch(false);
        } catch (...) {
            result = std::unexpected(Error::internal);
        }
        // Placed after the catch so that the password is wiped even when the computation throws.
        crypto::erase(password.data(), password.size());
        return result;
    }
};

// Runs the job on the blocking pool; completes on the caller's executor. The job
// keeps its permit until it ends, even when nobody waits for the result anymore.
template <typename Token>
auto async_run(Job job, Token&& token) {
    return asio::async_initiate<Token, void(Result)>(
        [](auto handler, Job job) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            {
                std::lock_guard lock(detail::unsettled().mutex);
                ++detail::unsettled().jobs;
            }
            asio::post(detail::blocking(), [handler = std::move(handler), job = std::move(job),
                                            work = std::move(work)]() mutable {
                Result result = job.run();
                job.permit.release();
                auto executor = work.get_executor();
                asio::post(executor,
                           [handler = std::move(handler), result = std::move(result)]() mutable {
                               std::move(handler)(std::move(result));
                           });
                // Until here the caller's context must live: its owner waits
                // for this in settle() before destroying it.
                work.reset();
                std::lock_guard lock(detail::unsettled().mutex);
                if (--detail::unsettled().jobs == 0) detail::unsettled().settled.notify_all();
            });
        },
        token, std::move(job));
}

}  // namespace

namespace detail {

asio::awaitable<Result> password(std::string password, std::optional<std::string> stored,
                                 Watch watch) {
    // Both limits apply to hashing and verification alike, and come before the gate so that
    // refused input never waits for a permit. The upper one counts bytes, the lower one
    // characters: 15 two-byte characters pass, 200 three-byte ones (600 bytes) do not.
    if (password.size() > 512) co_return std::unexpected(Error::invalid);
    auto characters = utf8::count(password);
    if (!characters || *characters < 15) co_return std::unexpected(Error::invalid);

    Permit permit = co_await gate().acquire();
    if (!permit) co_return std::unexpected(Error::internal);  // the wait was cancelled
    // A named job and result: g++ 12 destroys a temporary aggregate inside a
    // co_await expression twice.
    Job job{std::move(password), std::move(stored), std::move(permit), std::move(watch)};
    Result result = co_await async_run(std::move(job), asio::use_awaitable);
    co_return result;
}

}  // namespace detail

asio::awaitable<std::expected<std::string, Error>> password(std::string password,
                                                            std::optional<std::string> stored) {
    co_return co_await detail::password(std::move(password), std::move(stored), nullptr);
}

bool settle(std::chrono::milliseconds bound) {
    std::unique_lock lock(detail::unsettled().mutex);
    return detail::unsettled().settled.wait_for(lock, bound,
                                                [] { return detail::unsettled().jobs == 0; });
}

}  // namespace tovik::auth
