// The Redis captcha store and the ways it could await Redis without blocking
// the service's loop, against a real server: (c) the store as built (Asio
// sockets, hiredis formatting and parsing), (b) synchronous hiredis on a
// bounded pool of threads of its own, awaited, and (a) hiredis' asynchronous
// API bound to the loop through its adapter hooks. Each runs SET ... PX then
// GETDEL pairs from many coroutines at once on a loop of 4 threads. The memory
// store's NewLen + Verify is the floor. bench/redis_store_bench.sh starts a
// server and sets CONTACTD_BENCH_REDIS to its URL.
#include <benchmark/benchmark.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "captcha/store.h"
#include "store/redis_store.h"
#include "store/redis_url.h"

namespace {

namespace asio = boost::asio;

constexpr int64_t digitCount = 6;
constexpr auto lifetime = std::chrono::minutes(10);
constexpr unsigned loopThreads = 4;
constexpr int pairsPerIteration = 2000;
// Threads of candidate (b): as many as the store keeps connections.
constexpr size_t poolThreads = store::redisMaxConnections;

bool redisUrl(store::RedisUrl& url) {
    const char* text = std::getenv("CONTACTD_BENCH_REDIS");
    if (text == nullptr) return false;
    base::Result<store::RedisUrl> parsed = store::ParseRedisUrl(text);
    if (!parsed.ok()) return false;
    url = std::move(*parsed);
    return true;
}

std::vector<const char*> argvOf(const std::vector<std::string>& args, std::vector<size_t>& lens) {
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
        lens.push_back(a.size());
    }
    return argv;
}

std::vector<std::string> setCommand(const std::string& id) {
    return {"SET", std::string(store::redisKeyPrefix) + id, "123456:1734750000123", "PX", "600000"};
}
std::vector<std::string> getdelCommand(const std::string& id) {
    return {"GETDEL", std::string(store::redisKeyPrefix) + id};
}

// (c) The store as the service uses it.
class StoreCandidate {
  public:
    StoreCandidate(const store::RedisUrl& url, asio::any_io_executor executor,
                   store::RedisOptions options = {})
        : store_(url, lifetime, std::move(executor), std::chrono::system_clock::now,
                 std::move(options)) {}

    asio::awaitable<bool> Pair(std::string id) {
        const captcha::Digits digits(digitCount, 1);
        if (co_await store_.Set(id, digits)) co_return false;
        auto entry = co_await store_.Get(std::move(id), true);
        co_return entry.ok() && entry->has_value();
    }

  private:
    store::RedisStore store_;
};

// (b) Blocking hiredis calls on threads of their own, one connection each;
// the coroutine moves to a pool thread for the call and back afterwards.
class PoolCandidate {
  public:
    explicit PoolCandidate(const store::RedisUrl& url) : url_(url), pool_(poolThreads) {}
    ~PoolCandidate() { pool_.join(); }

    asio::awaitable<bool> Pair(std::string id) {
        auto home = co_await asio::this_coro::executor;
        co_await asio::post(asio::bind_executor(pool_.get_executor(), asio::use_awaitable));
        bool ok = run(setCommand(id)) && run(getdelCommand(id));
        co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
        co_return ok;
    }

  private:
    bool run(const std::vector<std::string>& args) {
        thread_local redisContext* c = nullptr;
        if (c == nullptr) {
            timeval connect{0, 500000}, command{1, 0};
            c = redisConnectWithTimeout(url_.host.c_str(), static_cast<int>(url_.port), connect);
            if (c == nullptr || c->err != 0) return false;
            redisSetTimeout(c, command);
        }
        std::vector<size_t> lens;
        std::vector<const char*> argv = argvOf(args, lens);
        auto* reply = static_cast<redisReply*>(
            redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
        bool ok = reply != nullptr && reply->type != REDIS_REPLY_ERROR;
        if (reply != nullptr) freeReplyObject(reply);
        return ok;
    }

    store::RedisUrl url_;
    asio::thread_pool pool_;
};

// (a) hiredis' own asynchronous client, driven by the loop: its event hooks
// wait for the socket through Asio, on a strand per connection; commands are
// pipelined on a few connections. No time limits (hiredis 0.14 has none).
class AsyncCandidate {
  public:
    AsyncCandidate(const store::RedisUrl& url, asio::io_context& io) {
        for (size_t i = 0; i < connections; ++i) links_.push_back(std::make_unique<Link>(url, io));
    }

    asio::awaitable<bool> Pair(std::string id) {
        Link& link = *links_[next_++ % links_.size()];
        bool ok =
            co_await asio::co_spawn(link.strand, link.Run(setCommand(id)), asio::use_awaitable);
        if (ok) {
            ok = co_await asio::co_spawn(link.strand, link.Run(getdelCommand(id)),
                                         asio::use_awaitable);
        }
        co_return ok;
    }

  private:
    static constexpr size_t connections = 4;

    struct Link {
        Link(const store::RedisUrl& url, asio::io_context& io)
            : strand(asio::make_strand(io)), socket(strand) {
            // Resolves and connects without waiting; the name is resolved
            // synchronously, which is why a literal address is used here.
            ac = redisAsyncConnect(url.host.c_str(), static_cast<int>(url.port));
            socket.assign(ac->c.fd);
            ac->ev.data = this;
            ac->ev.addRead = [](void* p) { static_cast<Link*>(p)->want(true, true); };
            ac->ev.delRead = [](void* p) { static_cast<Link*>(p)->want(true, false); };
            ac->ev.addWrite = [](void* p) { static_cast<Link*>(p)->want(false, true); };
            ac->ev.delWrite = [](void* p) { static_cast<Link*>(p)->want(false, false); };
            ac->ev.cleanup = [](void* p) { static_cast<Link*>(p)->socket.release(); };
        }

        template <class Token>
        auto command(std::vector<std::string> args, Token&& token) {
            return asio::async_initiate<Token, void(bool)>(
                [this](auto handler, std::vector<std::string> a) {
                    using Handler = decltype(handler);
                    auto* h = new Handler(std::move(handler));
                    std::vector<size_t> lens;
                    std::vector<const char*> argv = argvOf(a, lens);
                    redisAsyncCommandArgv(ac, &done<Handler>, h, static_cast<int>(argv.size()),
                                          argv.data(), lens.data());
                },
                token, std::move(args));
        }

        // On the strand.
        asio::awaitable<bool> Run(std::vector<std::string> args) {
            co_return co_await command(std::move(args), asio::use_awaitable);
        }

        template <class Handler>
        static void done(redisAsyncContext*, void* r, void* priv) {
            auto* reply = static_cast<redisReply*>(r);
            bool ok = reply != nullptr && reply->type != REDIS_REPLY_ERROR;
            std::unique_ptr<Handler> h(static_cast<Handler*>(priv));
            // Not inside hiredis' read loop: the caller resumes on its own executor.
            auto executor = asio::get_associated_executor(*h);
            asio::post(executor, [handler = std::move(*h), ok]() mutable { handler(ok); });
        }

        void want(bool read, bool on) {
            bool& wanted = read ? wantRead : wantWrite;
            wanted = on;
            if (on) arm(read);
        }

        void arm(bool read) {
            bool& armed = read ? readArmed : writeArmed;
            if (armed) return;
            armed = true;
            socket.async_wait(
                read ? asio::posix::stream_descriptor::wait_read
                     : asio::posix::stream_descriptor::wait_write,
                asio::bind_executor(strand, [this, read](boost::system::error_code ec) {
                    (read ? readArmed : writeArmed) = false;
                    if (ec || !(read ? wantRead : wantWrite)) return;
                    if (read) {
                        redisAsyncHandleRead(ac);
                    } else {
                        redisAsyncHandleWrite(ac);
                    }
                    if (read ? wantRead : wantWrite) arm(read);
                }));
        }

        asio::strand<asio::io_context::executor_type> strand;
        asio::posix::stream_descriptor socket;
        redisAsyncContext* ac = nullptr;
        bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false;
    };

    std::vector<std::unique_ptr<Link>> links_;
    std::atomic<size_t> next_{0};
};

template <class Candidate>
asio::awaitable<void> worker(Candidate* candidate, int pairs, int base, std::atomic<int>* failures,
                             std::atomic<int>* running, asio::io_context* io) {
    for (int i = 0; i < pairs; ++i) {
        if (!co_await candidate->Pair("bench-" + std::to_string(base + i))) ++*failures;
    }
    // The last one ends the iteration: candidate (a) always waits to read.
    if (--*running == 0) io->stop();
}

// One iteration: pairsPerIteration pairs shared by `calls` coroutines.
template <class Candidate>
void runPairs(benchmark::State& state, asio::io_context& io, Candidate& candidate) {
    const auto calls = static_cast<int>(state.range(0));
    std::atomic<int> failures{0};
    std::atomic<int> running{0};
    int round = 0;
    for (auto _ : state) {
        running = calls;
        for (int c = 0; c < calls; ++c) {
            asio::co_spawn(
                io,
                worker(&candidate, pairsPerIteration / calls,
                       (round * calls + c) * pairsPerIteration, &failures, &running, &io),
                asio::detached);
        }
        ++round;
        io.restart();
        std::vector<std::thread> threads;
        for (unsigned t = 1; t < loopThreads; ++t) threads.emplace_back([&io] { io.run(); });
        io.run();
        for (auto& t : threads) t.join();
    }
    if (failures.load() > 0) state.SkipWithError("some commands failed");
    state.SetItemsProcessed(state.iterations() * (pairsPerIteration / calls) * calls);
}

void BM_StoreAsio(benchmark::State& state) {
    store::RedisUrl url;
    if (!redisUrl(url)) return state.SkipWithError("set CONTACTD_BENCH_REDIS (the .sh does)");
    asio::io_context io;
    StoreCandidate candidate(url, io.get_executor());
    runPairs(state, io, candidate);
}

// (c) over TLS: CONTACTD_BENCH_REDISS names a rediss:// server whose certificate
// CONTACTD_BENCH_REDIS_CA signed (bench/redis_tls_bench.sh sets both).
void BM_StoreAsioTls(benchmark::State& state) {
    const char* text = std::getenv("CONTACTD_BENCH_REDISS");
    const char* ca = std::getenv("CONTACTD_BENCH_REDIS_CA");
    if (text == nullptr || ca == nullptr) {
        return state.SkipWithError("set CONTACTD_BENCH_REDISS and CONTACTD_BENCH_REDIS_CA");
    }
    base::Result<store::RedisUrl> url = store::ParseRedisUrl(text);
    if (!url.ok()) return state.SkipWithError(url.error().message().c_str());
    auto tls = store::RedisTlsContext(ca, "", "");
    if (!tls.ok()) return state.SkipWithError(tls.error().message().c_str());
    asio::io_context io;
    StoreCandidate candidate(*url, io.get_executor(),
                             store::RedisOptions{.tls = *tls, .sentinelPassword = ""});
    runPairs(state, io, candidate);
}

void BM_ThreadPool(benchmark::State& state) {
    store::RedisUrl url;
    if (!redisUrl(url)) return state.SkipWithError("set CONTACTD_BENCH_REDIS (the .sh does)");
    asio::io_context io;
    PoolCandidate candidate(url);
    runPairs(state, io, candidate);
}

void BM_HiredisAsync(benchmark::State& state) {
    store::RedisUrl url;
    if (!redisUrl(url)) return state.SkipWithError("set CONTACTD_BENCH_REDIS (the .sh does)");
    asio::io_context io;
    // Never freed: hiredis' contexts and their pending waits end with the process.
    auto* candidate = new AsyncCandidate(url, io);
    runPairs(state, io, *candidate);
}

BENCHMARK(BM_StoreAsio)->ArgName("calls")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_StoreAsioTls)->ArgName("calls")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_ThreadPool)->ArgName("calls")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();
BENCHMARK(BM_HiredisAsync)->ArgName("calls")->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

// The floor: the memory store's NewLen + Verify on one thread.
void BM_MemoryNewLenVerify(benchmark::State& state) {
    captcha::SetCustomStore(captcha::NewMemoryStore(100, lifetime));
    const captcha::Digits wrong(digitCount, 0);
    for (auto _ : state) {
        const std::string id = captcha::NewLen(digitCount);
        benchmark::DoNotOptimize(captcha::Verify(id, wrong));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryNewLenVerify)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A Redis restart while the benchmark runs must not end it on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
