// Console relay throughput: MB/s of 64 KiB binary messages and messages/s of 16-byte ones,
// browser-to-node and node-to-browser, through the proxy's relay (its router served as the
// program serves it), straight to the sink's WebSocket endpoint, and through Debian's
// websockify to the sink's raw TCP port (payload bytes counted there: the sink writes each
// message as one write, and websockify frames what one read of it returns).
//
//   [SERVER_CPUS=0] [SINK_CPUS=1] [CLIENT_CPUS=2] [PROXY_THREADS=4] bench_vnc_relay
//       [--websockify /usr/bin/websockify] [--route NAME]... [--figure NAME]... [--runs N]
//
// The proxy's threads (and websockify) run on SERVER_CPUS, the sink on SINK_CPUS, the client
// on CLIENT_CPUS (cpu lists as taskset takes them: "0", "0-3", "0,2"). Each figure is the
// median of N rounds (3 unless told) after one warm-up run, which sizes each route's timed
// runs to about a second; a round runs every route once. --route picks routes
// ("quelm-vnc-proxy", "direct", "websockify"); all three without it. --figure picks figures
// ("up-64K", "down-64K", "up-16B", "down-16B"; the others print as 0); all four without it.
// For the proxy it also prints the context switches of its threads per MB and per 1000
// messages, and at the end the ratios to the other routes. The threads are named ("proxy-N",
// "sink", "client") for `perf stat --per-thread`.
#include "app.hpp"
#include "state.hpp"

#include <quelm/server/server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A cpu list as taskset takes it ("0", "0-3", "0,2,4-5").
cpu_set_t parse_cpus(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string part = list.substr(at, end - at);
        const auto dash = part.find('-');
        const int first = std::atoi(part.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
        for (int c = first; c <= last; ++c) CPU_SET(c, &set);
        at = end + 1;
    }
    return set;
}

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

void pin(const cpu_set_t& set) { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }

// Context switches (voluntary and not) of the given threads of this process so far.
unsigned long long context_switches(const std::vector<pid_t>& threads) {
    unsigned long long total = 0;
    for (pid_t tid : threads) {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

tcp::acceptor listen(asio::io_context& io) {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a;
}

// The sink's WebSocket endpoint: the first text message says "up BYTES" (count what comes,
// then answer "done") or "down COUNT SIZE" (send COUNT messages of SIZE bytes).
asio::awaitable<void> ws_session(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(64 * 1024 * 1024);
    // Each message one frame in one write, as the raw port writes it (Beast would send
    // 4 KiB fragments).
    ws.auto_fragment(false);
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::use_awaitable);
    std::string command = beast::buffers_to_string(buffer.data());
    buffer.clear();
    unsigned long long a = 0, b = 0;
    if (std::sscanf(command.c_str(), "up %llu", &a) == 1) {
        unsigned long long got = 0;
        while (got < a) {
            std::size_t n = co_await ws.async_read(buffer, asio::use_awaitable);
            got += n;
            buffer.clear();
        }
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::string("done")), asio::use_awaitable);
    } else if (std::sscanf(command.c_str(), "down %llu %llu", &a, &b) == 2) {
        std::string payload(b, 'x');
        ws.binary(true);
        for (unsigned long long i = 0; i < a; ++i) co_await ws.async_write(asio::buffer(payload), asio::use_awaitable);
    }
    beast::flat_buffer rest;
    auto [ec, n] = co_await ws.async_read(rest, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
}

// The sink's raw TCP port: a line "up BYTES" (count them, then answer "d") or "down COUNT
// SIZE" (COUNT writes of SIZE bytes, as the WebSocket endpoint sends COUNT messages).
asio::awaitable<void> raw_session(tcp::socket socket) {
    std::string command;
    co_await asio::async_read_until(socket, asio::dynamic_buffer(command), '\n', asio::use_awaitable);
    std::size_t buffered = command.size() - command.find('\n') - 1;
    unsigned long long a = 0, b = 0;
    if (std::sscanf(command.c_str(), "up %llu", &a) == 1) {
        std::vector<char> buf(256 * 1024);
        unsigned long long got = buffered;
        while (got < a) got += co_await socket.async_read_some(asio::buffer(buf), asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(std::string("d")), asio::use_awaitable);
    } else if (std::sscanf(command.c_str(), "down %llu %llu", &a, &b) == 2) {
        std::string payload(b, 'x');
        for (unsigned long long i = 0; i < a; ++i) co_await asio::async_write(socket, asio::buffer(payload), asio::use_awaitable);
    }
    char c;
    co_await socket.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
}

template <typename Session>
asio::awaitable<void> accept_all(tcp::acceptor& acceptor, Session session) {
    while (true) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
}

struct Route {
    int port;
    std::string target;
    bool raw_sink;  // the sink's raw TCP port behind websockify
};

// One run: seconds for `count` messages of `size` bytes in the given direction.
double run_once(const Route& route, bool up, std::size_t count, std::size_t size) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(route.port)});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.read_message_max(64 * 1024 * 1024);
    ws.auto_fragment(false);
    // A masked message goes out in one write, not in pieces of Beast's 4 KiB buffer.
    ws.write_buffer_bytes(1024 * 1024);
    if (route.raw_sink) {
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& r) { r.set(beast::http::field::sec_websocket_protocol, "binary"); }));
    }
    ws.handshake("127.0.0.1", route.target);
    const unsigned long long total = static_cast<unsigned long long>(count) * size;
    ws.binary(route.raw_sink);
    ws.text(!route.raw_sink);
    std::string command = up ? "up " + std::to_string(total) : "down " + std::to_string(count) + " " + std::to_string(size);
    if (route.raw_sink) command += "\n";
    ws.write(asio::buffer(command));
    ws.binary(true);
    std::string payload(size, 'p');
    beast::flat_buffer buffer;
    auto start = Clock::now();
    if (up) {
        for (std::size_t i = 0; i < count; ++i) ws.write(asio::buffer(payload));
        ws.read(buffer);
    } else {
        unsigned long long got = 0;
        while (got < total) {
            got += ws.read(buffer);
            buffer.clear();
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string websockify = "/usr/bin/websockify";
    std::vector<std::string> picked;
    std::vector<std::string> figures;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--websockify") {
            websockify = argv[i + 1];
        } else if (option == "--route") {
            picked.emplace_back(argv[i + 1]);
        } else if (option == "--figure") {
            figures.emplace_back(argv[i + 1]);
        } else if (option == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    const std::string server_cpus = env_or("SERVER_CPUS", "0"), sink_cpus = env_or("SINK_CPUS", "1"),
                      client_cpus = env_or("CLIENT_CPUS", "2");
    const cpu_set_t server_set = parse_cpus(server_cpus), sink_set = parse_cpus(sink_cpus),
                    client_set = parse_cpus(client_cpus);
    std::printf("proxy and websockify on cpus %s, sink on %s, client on %s; median of %d rounds after a warm-up\n",
                server_cpus.c_str(), sink_cpus.c_str(), client_cpus.c_str(), runs);

    // The sink.
    asio::io_context sink_io;
    auto ws_acceptor = listen(sink_io);
    auto raw_acceptor = listen(sink_io);
    const int ws_port = ws_acceptor.local_endpoint().port(), raw_port = raw_acceptor.local_endpoint().port();
    asio::co_spawn(sink_io, accept_all(ws_acceptor, ws_session), asio::detached);
    asio::co_spawn(sink_io, accept_all(raw_acceptor, raw_session), asio::detached);
    std::thread sink([&] {
        pin(sink_set);
        pthread_setname_np(pthread_self(), "sink");
        sink_io.run();
    });

    // The proxy's router, served on 4 threads as the program serves it.
    // PROXY_THREADS other than the program's 4 only to see what the threads cost.
    const int threads = std::max(1, std::atoi(env_or("PROXY_THREADS", "4").c_str()));
    asio::io_context proxy_io(threads);
    auto db = quelm_controller::db::make_database("sqlite::memory:", {});
    auto state = quelm_vnc_proxy::AppState::create(std::move(*db), 300, "http://127.0.0.1/vnc", nullptr);
    const std::string token = "bench-token";
    state->token_cache.insert(token, quelm_vnc_proxy::TokenCacheEntry{"node", "ve", "ws://127.0.0.1:" + std::to_string(ws_port),
                                                                      quelm_vnc_proxy::Clock::time_point::max()});
    quelm_server::Server server(quelm_vnc_proxy::build_router(state, keystone_middleware::middleware::AuthTokenLayer()));
    auto proxy_acceptor = listen(proxy_io);
    const int proxy_port = proxy_acceptor.local_endpoint().port();
    const int proxy_fd = proxy_acceptor.release();
    asio::co_spawn(
        proxy_io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer never(proxy_io, asio::steady_timer::time_point::max());
            auto wait = [&]() -> asio::awaitable<void> {
                co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            };
            co_await server.serve({quelm_server::ListenSocket::Kind::Tcp, proxy_fd}, wait());
        },
        asio::detached);
    std::vector<std::thread> proxy_threads;
    std::vector<pid_t> proxy_tids(static_cast<std::size_t>(threads));
    std::atomic<int> started{0};
    for (int i = 0; i < threads; ++i)
        proxy_threads.emplace_back([&, i] {
            pin(server_set);
            pthread_setname_np(pthread_self(), ("proxy-" + std::to_string(i)).c_str());
            proxy_tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
            ++started;
            proxy_io.run();
        });
    while (started < threads) std::this_thread::yield();

    // websockify on the proxy's cpus.
    int wsfy_port = 0;
    {
        asio::io_context io;
        auto a = listen(io);
        wsfy_port = a.local_endpoint().port();
    }
    pid_t wsfy = fork();
    if (wsfy == 0) {
        sched_setaffinity(0, sizeof server_set, &server_set);
        // Its log of every connection stays out of the figures.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::string listen_arg = "127.0.0.1:" + std::to_string(wsfy_port);
        std::string target = "127.0.0.1:" + std::to_string(raw_port);
        execl(websockify.c_str(), websockify.c_str(), "--log-file=/dev/null", listen_arg.c_str(), target.c_str(), nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));

    pin(client_set);
    pthread_setname_np(pthread_self(), "client");
    const Route routes[] = {
        {proxy_port, "/v1/vnc/websockify?token=" + token, false},
        {ws_port, "/v1/vnc/ve", false},
        {wsfy_port, "/", true},
    };
    const char* names[] = {"quelm-vnc-proxy", "direct", "websockify"};
    const char* figure_names[] = {"up-64K", "down-64K", "up-16B", "down-16B"};
    const std::size_t big = 64 * 1024, big_count = 4096;  // 256 MiB
    const std::size_t small = 16, small_count = 200000;
    bool on[3];
    for (int r = 0; r < 3; ++r) on[r] = picked.empty() || std::find(picked.begin(), picked.end(), names[r]) != picked.end();
    // Per figure: one warm-up run of each route, which also sizes its timed runs to about a
    // second each (a fast route's 0.3 s run met one slow spell of the machine whole, a slow
    // one's 10 s run averaged it out); then `runs` rounds that run every route in turn, so
    // that a slower spell meets all routes of a round alike. The ratios are the medians of
    // the rounds' ratios.
    constexpr double kRunSeconds = 1.0;
    double rates[3][4] = {}, ratios[3][4] = {};
    std::string switches;
    for (int f = 0; f < 4; ++f) {
        if (!figures.empty() && std::find(figures.begin(), figures.end(), figure_names[f]) == figures.end()) continue;
        const bool up = f % 2 == 0, large = f < 2;
        const std::size_t warm_count = large ? big_count : small_count, size = large ? big : small;
        std::size_t count[3] = {};
        for (int r = 0; r < 3; ++r) {
            if (!on[r]) continue;
            const double seconds = run_once(routes[r], up, warm_count, size);
            const double scaled = static_cast<double>(warm_count) * kRunSeconds / seconds;
            count[r] = static_cast<std::size_t>(std::clamp(scaled, warm_count / 8.0, warm_count * 16.0));
        }
        // Messages (or MB) per second of `n` messages in `seconds`.
        auto rate_of = [&](std::size_t n, double seconds) {
            return (large ? static_cast<double>(n) * big / 1e6 : static_cast<double>(n)) / seconds;
        };
        std::vector<double> rate[3], ratio[3];
        unsigned long long spent = 0;
        for (int round = 0; round < runs; ++round) {
            for (int r = 0; r < 3; ++r) {
                if (!on[r]) continue;
                const auto before = context_switches(proxy_tids);
                rate[r].push_back(rate_of(count[r], run_once(routes[r], up, count[r], size)));
                if (r == 0) spent += context_switches(proxy_tids) - before;
            }
            for (int r = 1; r < 3; ++r)
                if (on[0] && on[r]) ratio[r].push_back(rate[0].back() / rate[r].back());
        }
        for (int r = 0; r < 3; ++r) {
            if (on[r]) rates[r][f] = median(rate[r]);
            if (!ratio[r].empty()) ratios[r][f] = median(ratio[r]);
        }
        if (on[0]) {
            const double volume = runs * (large ? count[0] * big / 1e6 : count[0] / 1000.0);
            switches += " " + std::string(figure_names[f]) + " " + std::to_string(spent / volume).substr(0, 6) +
                        (large ? "/MB" : "/1000 msgs");
        }
    }
    std::printf("%-16s %14s %14s %14s %14s\n", "route", "up MB/s 64K", "down MB/s 64K", "up msg/s 16B", "down msg/s 16B");
    for (int r = 0; r < 3; ++r)
        if (on[r])
            std::printf("%-16s %14.0f %14.0f %14.0f %14.0f\n", names[r], rates[r][0], rates[r][1], rates[r][2], rates[r][3]);
    if (!switches.empty()) std::printf("proxy thread context switches:%s\n", switches.c_str());
    for (int r = 1; r < 3; ++r) {
        if (!on[0] || !on[r]) continue;
        std::printf("proxy / %-10s", names[r]);
        for (int f = 0; f < 4; ++f)
            if (ratios[r][f] > 0) std::printf(" %s %.2f", figure_names[f], ratios[r][f]);
        std::printf("\n");
    }
    std::fflush(stdout);
    kill(wsfy, SIGTERM);
    waitpid(wsfy, nullptr, 0);
    std::_Exit(0);
}
