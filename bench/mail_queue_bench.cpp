// The mail queue: the time from a mail's failed first attempt to its fsynced entry on this
// machine's disk (median and 99th percentile), and the delivery rate from a queue of many
// mails to a local SMTP peer.
//
//   mail_queue_bench [benchmark flags]       the queue directory: $MAIL_QUEUE_BENCH_DIR, else
//                                            ./mail-queue-bench (emptied before and after)
//   MAIL_QUEUE_BENCH_SMTP=127.0.0.1:2525     the peer of BM_Drain (skipped without it)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mail/smtp.h"
#include "queue/mail_queue.h"
#include "service/contact_mail.h"
#include "service/settings.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path queueDir() {
    const char* dir = std::getenv("MAIL_QUEUE_BENCH_DIR");
    fs::path path = dir ? dir : "mail-queue-bench";
    fs::remove_all(path);
    fs::create_directories(path);
    return path;
}

contactd::Config benchConfig(uint16_t port) {
    contactd::Config c;
    c.SMTPHost = "127.0.0.1";
    c.SMTPPort = port;
    c.SMTPUsername = "contact@example.com";
    c.SMTPPassword = "secret";
    c.SMTPReceiver = "office@example.com";
    return c;
}

// A contact mail with a message of `length` bytes of text, as the endpoint composes it.
mail::Envelope contactMail(size_t length) {
    contactd::ContactMailer mailer(contactd::MailSettingsOf(benchConfig(25)));
    contactd::ContactMessage m{"Ada Lovelace", "ada@example.org", "+44 20 1234", "Engines", ""};
    while (m.message.size() < length) m.message += "Please call me back about the engine. ";
    m.message.resize(length);
    return mailer.Compose(m, std::time(nullptr));
}

asio::awaitable<base::Error> refused(mail::Envelope) {
    co_return base::Error::Of("smtp: cannot connect to 127.0.0.1:25: Connection refused");
}

asio::awaitable<void> sendOne(queue::MailQueue* queue, mail::Envelope envelope,
                              queue::MailQueue::Outcome* outcome, bool* done) {
    *outcome = co_await queue->Send(std::move(envelope));
    *done = true;
}

std::unique_ptr<queue::MailQueue> openQueue(const fs::path& dir, asio::io_context& ioc) {
    queue::MailQueue::Settings settings;
    settings.directory = dir.string();
    settings.retry = std::chrono::hours(1);
    settings.max = 1 << 30;
    auto opened = queue::MailQueue::Open(settings, ioc.get_executor());
    if (!opened.ok()) {
        std::fprintf(stderr, "%s", opened.error().message().c_str());
        std::exit(1);
    }
    return std::move(*opened);
}

// Stores `count` mails through failed first attempts; the time of each store.
std::vector<double> store(queue::MailQueue& queue, asio::io_context& ioc,
                          const mail::Envelope& envelope, int64_t count) {
    std::vector<double> took;
    for (int64_t i = 0; i < count; ++i) {
        queue::MailQueue::Outcome outcome{};
        bool done = false;
        const auto started = Clock::now();
        asio::co_spawn(ioc, sendOne(&queue, envelope, &outcome, &done), asio::detached);
        while (!done) ioc.run_one();
        took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        if (outcome != queue::MailQueue::Outcome::queued) std::exit(1);
    }
    return took;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// From a first attempt that failed (a refused connection, answered at once) to the
// entry written, fsynced, renamed and its directory fsynced: what a visitor waits for
// beyond the attempt itself. Arg: the message length.
void BM_Store(benchmark::State& state) {
    const fs::path dir = queueDir();
    asio::io_context ioc;
    auto queue = openQueue(dir, ioc);
    queue->Start(refused);
    const mail::Envelope envelope = contactMail(static_cast<size_t>(state.range(0)));
    std::vector<double> took;
    for (auto _ : state) {
        std::vector<double> one = store(*queue, ioc, envelope, 1);
        took.push_back(one[0]);
    }
    queue::Entry entry;
    entry.envelope = envelope;
    state.counters["entry_bytes"] = static_cast<double>(queue::EncodeEntry(entry).size());
    state.counters["median_us"] = percentile(took, 0.5);
    state.counters["p99_us"] = percentile(took, 0.99);
    queue->Stop();
    ioc.run_for(std::chrono::milliseconds(50));
    queue.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_Store)->Arg(1000)->Arg(10000)->Iterations(2000)->UseRealTime();

asio::awaitable<base::Error> deliver(mail::Account account, mail::Envelope envelope) {
    co_return co_await mail::Send(std::move(account), std::move(envelope));
}

asio::awaitable<base::Error> accepted(mail::Envelope) { co_return base::Error(); }

// Fills a queue with `count` mails, opens it anew (as after an outage and a restart:
// every mail is tried at once) and delivers them with `deliverWith` on `threads`
// threads, as the service's pool runs them, until the queue is empty.
void drain(benchmark::State& state, const queue::MailQueue::Deliver& deliverWith) {
    const int64_t count = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    const fs::path dir = queueDir();
    {
        asio::io_context ioc;
        auto filling = openQueue(dir, ioc);
        filling->Start(refused);
        store(*filling, ioc, contactMail(1000), count);
        filling->Stop();
        ioc.run_for(std::chrono::milliseconds(50));
    }
    for (auto _ : state) {
        asio::io_context ioc;
        auto queue = openQueue(dir, ioc);
        const auto started = Clock::now();
        queue->Start(deliverWith);
        auto work = asio::make_work_guard(ioc);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
        while (queue->Size() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        state.SetIterationTime(seconds);
        state.counters["mails_per_s"] = static_cast<double>(count) / seconds;
        queue->Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ioc.stop();
        for (std::thread& t : pool) t.join();
    }
    fs::remove_all(dir);
}

// To the SMTP peer of MAIL_QUEUE_BENCH_SMTP through the service's SMTP client.
// Args: the number of mails, the threads.
void BM_Drain(benchmark::State& state) {
    const char* peer = std::getenv("MAIL_QUEUE_BENCH_SMTP");
    if (peer == nullptr || std::string(peer).find(':') == std::string::npos) {
        state.SkipWithError("set MAIL_QUEUE_BENCH_SMTP=host:port");
        return;
    }
    const std::string where(peer);
    mail::Account account;
    account.host = where.substr(0, where.rfind(':'));
    account.port = static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
    account.username = "contact@example.com";
    account.password = "secret";
    drain(state, std::bind_front(deliver, account));
}
BENCHMARK(BM_Drain)->Args({10000, 4})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The queue's own share: every mail accepted at once, without a network.
void BM_DrainQueueOnly(benchmark::State& state) { drain(state, accepted); }
BENCHMARK(BM_DrainQueueOnly)
    ->Args({10000, 4})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
