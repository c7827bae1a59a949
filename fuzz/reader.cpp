// Fuzz target: bytes as a client sends them (request lines, headers, chunked
// bodies, trailers, pipelined requests) through tovik-server's request reader
// with the budgets the server uses, driven as a connection drives it: a body
// announced over its budget is refused at the header, and a request that does
// not keep the connection alive is the last one read. The first byte picks how
// the rest arrives: all at once or in reads of 1 to 127 bytes. Besides "no
// crash, no hang" it checks that the reader never holds more than its header
// budget, that every request it gives has one Host (at most one in HTTP/1.0)
// that is a host and port, a path target and a body within budget, and that
// reading the same bytes all at once gives the same requests (up to the first
// refusal, whose place may move with the split).
//
// Replay: fuzz_reader FILE...
#include "reader.hpp"

#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = boost::beast::http;
using tovik::server::Budgets;
using tovik::server::Reader;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_reader: %s\n", what);
    std::abort();
}

struct Read {
    std::vector<std::string> requests;  // method, target, Host and body of each
    bool refused = false;
};

Read read(std::string_view bytes, std::size_t step) {
    const Budgets budgets;
    Reader reader(budgets);
    Read out;
    std::size_t sent = 0;
    while (true) {
        auto result = reader.parse();
        if (reader.held() > budgets.header) fault("held more than the header budget");
        if (!result) {
            out.refused = true;
            return out;
        }
        if (*result == Reader::Step::header) {
            const auto& request = reader.request();
            auto [first, last] = request.equal_range(http::field::host);
            auto hosts = std::distance(first, last);
            if (hosts > 1 || (hosts == 0 && request.version() >= 11))
                fault("a request with two Hosts, or HTTP/1.1 without one");
            if (request[http::field::host].find_first_of(" \t/@?#\\") != std::string_view::npos)
                fault("a Host that names more than a host and port");
            std::string_view target = request.target();
            if (!target.starts_with('/') && target != "*") fault("a target that is not a path");
            if (reader.announced_too_large()) {
                // Answered 413 unread; the connection ends. Read on, the reader
                // refuses it itself, before making room for it.
                auto next = reader.parse();
                if (next || next.error() != tovik::server::Fault::body_too_large)
                    fault("a body announced over its budget read on");
                out.refused = true;
                return out;
            }
            continue;
        }
        if (*result == Reader::Step::done) {
            auto request = reader.release();
            if (request.body().size() > budgets.body) fault("a body over its budget");
            out.requests.push_back(std::string(request.method_string()) + ' ' +
                                   std::string(request.target()) + ' ' +
                                   std::string(request[http::field::host]) + '\n' + request.body());
            if (!request.keep_alive()) return out;
            reader.next();
            continue;
        }
        if (sent == bytes.size()) return out;
        auto room = reader.prepare();
        if (room.size() == 0) fault("no room to read into");
        std::size_t n = std::min({room.size(), bytes.size() - sent, step});
        std::memcpy(room.data(), bytes.data() + sent, n);
        reader.commit(n);
        sent += n;
    }
}

bool prefix_of(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t step = data[0] & 0x7f;
    Read split = read(bytes, step == 0 ? bytes.size() + 1 : step);
    if (step == 0) return 0;
    Read whole = read(bytes, bytes.size() + 1);
    // A refusal ends the reading: what the refused side read is where the other began.
    const auto& a = split.requests;
    const auto& b = whole.requests;
    bool same = split.refused && whole.refused ? prefix_of(a, b) || prefix_of(b, a)
                : split.refused                ? prefix_of(a, b)
                : whole.refused                ? prefix_of(b, a)
                                               : a == b;
    if (!same) fault("the requests read depend on how the bytes arrive");
    return 0;
}
