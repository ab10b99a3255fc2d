// The registry of the service's metrics, the figures of /proc/self, and the text exposition.
#include "service/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "base/file.h"

namespace contactd {

namespace {

// From a fraction of a millisecond (an issue, a refusal) to the mail-out's 2-minute limit
// (a contact request waits for its mail).
const prometheus::Histogram::BucketBoundaries requestBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 120};
// A scan on loopback takes a millisecond or two; the longest timeout is a minute.
const prometheus::Histogram::BucketBoundaries contentBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// Upper bounds in seconds, which must stay in ascending order. An exchange that takes longer than
// 120 s is counted in the histogram's implicit last bucket, without an upper bound.
const prometheus::Histogram::BucketBoundaries smtpBuckets = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                             1,    2.5,   5,    10,  30,   120};

// The label for requests that match no named route. The constructor and Request both take it from
// here, so that the time and the count of such requests carry the same endpoint label.
constexpr std::string_view otherEndpoint = "other";

// Converts to floating point, so fractions survive: 1500 ms gives 1.5, where a conversion to whole
// seconds would give 1.
double seconds(Metrics::Duration d) { return std::chrono::duration<double>(d).count(); }

// A counter without labels. Adding it at once makes it appear in the exposition as 0 before the
// first event. The registry owns it, so the reference is valid as long as the registry lives.
prometheus::Counter& counter(prometheus::Registry& registry, const std::string& name,
                             const std::string& help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

// One counter per value of `label`, in the order of the enumeration they stand for.
template <size_t N>
std::array<prometheus::Counter*, N> labelled(prometheus::Registry& registry,
                                             const std::string& name, const std::string& help,
                                             const std::string& label,
                                             const std::array<const char*, N>& values) {
    // All values are added up front, so each is exposed as 0 before it first occurs. The callers
    // index the result with indexOf, so the order of `values` must be that of the enumeration: a
    // swapped pair would compile and count under the wrong label.
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(registry);
    std::array<prometheus::Counter*, N> out{};
    for (size_t i = 0; i < values.size(); ++i) out[i] = &family.Add({{label, values[i]}});
    return out;
}

constexpr const char* spamName = "contactd_spam_dropped_total";

// The two traps' counters; the family is kept for the content check's value.
std::array<prometheus::Counter*, 3> spamCounters(prometheus::Registry& registry,
                                                 prometheus::Family<prometheus::Counter>*& family) {
    // Hands the family back through the reference, so that EnableContentCheck can add its value
    // later without registering the name again.
    family = &prometheus::BuildCounter()
                  .Name(spamName)
                  .Help(
                      "Correctly answered messages dropped as spam, by the trap that caught "
                      "them (rspamd: its content check rejected them).")
                  .Register(registry);
    // The third place stays null until the content check is enabled; SpamDropped tests for that.
    // The order must be that of Metrics::Spam.
    return {&family->Add({{"trap", "honeypot"}}), &family->Add({{"trap", "too_fast"}}), nullptr};
}

// Turns an enumerator into an array index. Nothing checks the range, so a new enumerator needs its
// place in the matching array, and the enumerations must count up from 0.
template <class E>
size_t indexOf(E e) {
    return static_cast<size_t>(e);
}

// A file of /proc, read whole; nothing when it cannot be read.
std::optional<std::string> readProcFile(const char* path) {
    // O_CLOEXEC keeps the descriptor from being inherited by a program started from another thread
    // during the read.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    const base::Error err = base::ReadAll(fd, text);
    ::close(fd);
    // A read that fails midway gives nothing, even if some text had arrived: a cut-off stat line
    // could end in a shortened number that still parses.
    if (err) return std::nullopt;
    return text;
}

// The numeric fields of /proc/self/stat after the command name, from field 3 (the state)
// on: fields[0] is field 3. The name is in parentheses and may hold blanks and parentheses
// of its own, so the fields start after the last closing one.
std::vector<std::string_view> statFields(std::string_view stat) {
    // The fields are views into the caller's text, which must outlive them. For "7 (a) b) S 1
    // 20\n" the search from the right finds the parenthesis after "b", and the fields are "S", "1"
    // and "20".
    std::vector<std::string_view> fields;
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return fields;
    stat.remove_prefix(close + 1);
    while (!stat.empty()) {
        size_t start = stat.find_first_not_of(" \n");
        // Reached when nothing but blanks or the final newline is left; without this, npos would
        // be passed to remove_prefix.
        if (start == std::string_view::npos) break;
        stat.remove_prefix(start);
        size_t end = stat.find_first_of(" \n");
        fields.push_back(stat.substr(0, end));
        // The text ended without a separator, so the field just stored was the last.
        if (end == std::string_view::npos) break;
        stat.remove_prefix(end);
    }
    return fields;
}

std::optional<double> number(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be digits: "12x", an empty text, a negative number, the letter of the
    // state and a value beyond 64 bits all give nothing instead of a partial figure.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<double>(value);
}

// Field n (from 1, as proc(5) counts) of /proc/self/stat.
std::optional<double> statField(const std::vector<std::string_view>& fields, size_t n) {
    // The first two fields were cut off by statFields, so field 22 is fields[19]. The test n < 3
    // comes first because n - 3 is unsigned and would wrap to a huge index.
    if (n < 3 || n - 3 >= fields.size()) return std::nullopt;
    return number(fields[n - 3]);
}

double clockTicks() {
    long ticks = ::sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure; 100 ticks per second, the usual value on Linux, then stands in
    // and keeps the divisions by this result away from zero or a negative number.
    return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

double secondsOf(clockid_t clock) {
    // Zeroed first, so that a clock that cannot be read counts as 0 instead of an indeterminate
    // value.
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// /proc/self/stat gives the start as a time since boot. Now on the wall clock less the time
// since then, rather than the boot time of /proc/stat, which a sandbox may hide.
double processStartTime() {
    // Gives -1 when the file or its field cannot be read; scrapeTime then leaves the start time
    // out.
    std::optional<std::string> stat = readProcFile("/proc/self/stat");
    if (!stat) return -1;
    std::optional<double> start = statField(statFields(*stat), 22);  // starttime, in ticks
    if (!start) return -1;
    // CLOCK_BOOTTIME goes on counting while the machine is suspended, as a time since boot must.
    // With 5000 s since boot and a start at 120000 ticks of 1/100 s, the process began at 1200 s
    // and has run for 3800 s, which is then taken from the wall clock.
    const double sinceStart = secondsOf(CLOCK_BOOTTIME) - *start / clockTicks();
    return secondsOf(CLOCK_REALTIME) - sinceStart;
}

// Descriptors open in this process, without the one that lists them.
std::optional<double> openDescriptors() {
    // Gives nothing when the directory cannot be opened, and the figure is then left out of the
    // exposition instead of shown as 0.
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The open directory stream has a descriptor of its own in the list: with 12 numbered entries,
    // 11 are reported.
    return count - 1;
}

prometheus::MetricFamily family(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
    prometheus::ClientMetric metric;
    // The serializer reads the member that belongs to the family's type, so a value put into the
    // other one would be exposed as 0.
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    return {std::move(name), std::move(help), type, {metric}};
}

prometheus::MetricFamily gaugeFamily(std::string name, std::string help, double value) {
    return family(std::move(name), std::move(help), prometheus::MetricType::Gauge, value);
}

// Codes below this have a counter of their own; Beast never produces more.
constexpr unsigned statusLimit = 600;

}  // namespace

// Holds the registry, which owns the metrics, and direct references and pointers into it, so that
// counting an event needs no lookup by name. None of these pointers is to be deleted.
struct Metrics::Families {
    // The array of atomics makes this type neither copyable nor movable, which is why the
    // endpoints are held through unique_ptr.
    struct Endpoint {
        std::string route;  // empty for "other"
        prometheus::Histogram* seconds = nullptr;
        // Created on first use, so only the codes that occur are exposed.
        std::array<std::atomic<prometheus::Counter*>, statusLimit> byStatus{};
    };

    explicit Families(std::vector<std::string> routes);
    Endpoint& endpointOf(std::string_view route);
    std::vector<prometheus::MetricFamily> scrapeTime() const;

    // Must stay ahead of the members that refer to it: members are initialised in the order of
    // declaration, whatever order the constructor lists, and the initialisers below register with
    // it. It is also destroyed after them.
    prometheus::Registry registry;
    prometheus::Counter& issued;
    std::array<prometheus::Counter*, 3> refused{};
    std::array<prometheus::Counter*, 3> answers{};
    std::array<prometheus::Counter*, 4> mails{};
    // Before spam, which spamCounters sets it for.
    prometheus::Family<prometheus::Counter>* spamFamily = nullptr;
    std::array<prometheus::Counter*, 3> spam{};  // the rspamd value once the check is enabled
    // Set by EnableContentCheck, before serving.
    std::array<prometheus::Counter*, 6> contentChecks{};
    // Doubles as the mark that the content check is enabled: EnableContentCheck and ContentChecked
    // both test it for null. It is a plain pointer, so setting it while other threads count would
    // be a data race.
    prometheus::Histogram* contentSeconds = nullptr;
    // Set by WatchProofOfWork, before serving.
    std::array<prometheus::Counter*, 8> proofs{};
    prometheus::Counter& storeErrors;
    prometheus::Counter& clockSkew;
    prometheus::Counter& certificateRefused;
    prometheus::Histogram& smtpSeconds;
    prometheus::Family<prometheus::Counter>& requests;
    prometheus::Family<prometheus::Histogram>& requestSeconds;
    // The named endpoints, then "other"; fixed after construction.
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    const double startTime;  // seconds since the epoch, or below 0 when unknown

    // Sources of the figures read at scrape time; an empty function leaves its figure out. They
    // run on the thread that calls Exposition, and what they refer to must live as long as that
    // can happen.
    std::function<int64_t()> pictures;
    std::function<std::size_t()> connections;
    std::function<MailQueueState()> mailQueue;
    std::function<uint64_t()> proofOfWork;
};

// Registers the metrics that are exposed whatever options are on; those of the content check and
// of the proof of work are added later by their own methods. The value lists here must follow the
// enumerations whose indexes the counting methods use.
Metrics::Families::Families(std::vector<std::string> routes)
    : issued(counter(registry, "contactd_captchas_issued_total", "Captchas issued.")),
      refused(labelled(registry, "contactd_captchas_refused_total",
                       "Captcha requests refused: at the live-picture cap, by the store, or "
                       "for the picture file.",
                       "reason", std::array<const char*, 3>{"cap", "store", "file"})),
      answers(labelled(registry, "contactd_captcha_answers_total",
                       "Captcha answers: passed, wrong, or unjudged (refused before the store "
                       "was asked, or the store unreachable).",
                       "result", std::array<const char*, 3>{"passed", "wrong", "unjudged"})),
      mails(labelled(registry, "contactd_mails_total",
                     "Contact mails: sent to the mail server, failed, or queued.", "result",
                     std::array<const char*, 4>{"sent", "failed", "queued", "expired"})),
      spam(spamCounters(registry, spamFamily)),
      storeErrors(counter(registry, "contactd_store_errors_total",
                          "Captcha store operations of the endpoints that failed.")),
      clockSkew(counter(registry, "contactd_clock_skew_total",
                        "Correctly answered captchas issued ahead of this instance's clock "
                        "(another host's clock, or a step back); the time trap passed them.")),
      certificateRefused(counter(registry, "contactd_smtp_certificate_refused_total",
                                 "Exchanges with the mail server ended because its certificate "
                                 "did not verify (a configuration fault).")),
      smtpSeconds(prometheus::BuildHistogram()
                      .Name("contactd_smtp_exchange_seconds")
                      .Help("Time of each exchange with the mail server, success or not.")
                      .Register(registry)
                      .Add({}, smtpBuckets)),
      requests(prometheus::BuildCounter()
                   .Name("contactd_http_requests_total")
                   .Help("HTTP requests answered, by endpoint and status code.")
                   .Register(registry)),
      requestSeconds(prometheus::BuildHistogram()
                         .Name("contactd_request_seconds")
                         .Help("Time from routing a request to its answer, by endpoint.")
                         .Register(registry)),
      startTime(processStartTime()) {
    // Comes last, because endpointOf takes the last endpoint for any route it does not find. It
    // also means that the list is not empty even when no route is named.
    routes.emplace_back();  // "other"
    for (std::string& route : routes) {
        auto endpoint = std::make_unique<Endpoint>();
        // The label is copied before the next line moves the route away.
        const std::string label = route.empty() ? std::string(otherEndpoint) : route;
        endpoint->route = std::move(route);
        // The histogram exists from the start, so an endpoint is exposed with a count of 0 before
        // its first request, unlike its status codes.
        endpoint->seconds = &requestSeconds.Add({{"endpoint", label}}, requestBuckets);
        endpoints.push_back(std::move(endpoint));
    }
}

Metrics::Metrics(std::vector<std::string> endpoints)
    : families_(std::make_unique<Families>(std::move(endpoints))) {}

// Defaulted here, where Families is a complete type, as the deletion through unique_ptr requires.
Metrics::~Metrics() = default;

// The pointer leads into the registry, so a Counter must not be used after the Metrics it came
// from is gone.
void Metrics::Counter::Increment() const { counter_->Increment(); }

Metrics::Counter Metrics::AddCounter(const std::string& name, const std::string& help,
                                     const Labels& labels) {
    // The map sorts the labels by name, so the order in which the caller gives them makes no
    // difference.
    std::map<std::string, std::string> values(labels.begin(), labels.end());
    // A family registered again under its name and help is the same family.
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(families_->registry);
    // Adding the same label values again yields the counter that already exists, so two callers
    // asking for the same one count together.
    return Counter(family.Add(values));
}

void Metrics::CaptchaIssued() { families_->issued.Increment(); }
void Metrics::CaptchaRefused(Refusal reason) { families_->refused[indexOf(reason)]->Increment(); }
void Metrics::CaptchaAnswered(Judgement result) {
    families_->answers[indexOf(result)]->Increment();
}
void Metrics::Mail(MailResult result) { families_->mails[indexOf(result)]->Increment(); }
void Metrics::SmtpExchange(Duration elapsed) { families_->smtpSeconds.Observe(seconds(elapsed)); }
void Metrics::StoreError() { families_->storeErrors.Increment(); }
void Metrics::SmtpCertificateRefused() { families_->certificateRefused.Increment(); }
void Metrics::SpamDropped(Spam trap) {
    // The place for rspamd is null until EnableContentCheck fills it; a drop reported before that
    // is not counted.
    if (prometheus::Counter* c = families_->spam[indexOf(trap)]) c->Increment();
}

void Metrics::EnableContentCheck() {
    Families& f = *families_;
    // A second call changes nothing, so several ContentCheck objects can share one Metrics.
    if (f.contentSeconds != nullptr) return;
    // Joins the family of the other traps, so the three are exposed under one name and can be
    // summed.
    f.spam[indexOf(Spam::rspamd)] = &f.spamFamily->Add({{"trap", "rspamd"}});
    auto& checks = prometheus::BuildCounter()
                       .Name("contactd_rspamd_total")
                       .Help(
                           "Content checks by rspamd: clean, marked or rejected by its verdict, "
                           "or unreachable, timeout or invalid (the mail went unmarked).")
                       .Register(f.registry);
    // In the order of ContentResult, because ContentChecked uses the enumerator as the index.
    constexpr std::array<const char*, 6> results = {"clean",       "marked",  "rejected",
                                                    "unreachable", "timeout", "invalid"};
    for (size_t i = 0; i < results.size(); ++i) {
        f.contentChecks[i] = &checks.Add({{"result", results[i]}});
    }
    // Assigned after the counters are in place, so a non-null pointer means that the whole set has
    // been filled in.
    f.contentSeconds = &prometheus::BuildHistogram()
                            .Name("contactd_rspamd_seconds")
                            .Help("Time of each content check by rspamd, success or not.")
                            .Register(f.registry)
                            .Add({}, contentBuckets);
}

void Metrics::ContentChecked(ContentResult result, Duration elapsed) {
    Families& f = *families_;
    // Until the check is enabled the counters are null as well, so this one test covers both lines
    // below.
    if (f.contentSeconds == nullptr) return;
    f.contentSeconds->Observe(seconds(elapsed));
    f.contentChecks[indexOf(result)]->Increment();
}
void Metrics::ProofOfWorkJudged(PowResult result) {
    // Null until WatchProofOfWork has registered the outcomes; until then a judgement is not
    // counted.
    if (prometheus::Counter* c = families_->proofs[indexOf(result)]) c->Increment();
}
void Metrics::ClockSkew() { families_->clockSkew.Increment(); }

Metrics::Families::Endpoint& Metrics::Families::endpointOf(std::string_view route) {
    // A handful of names: a look at each is quicker than hashing.
    if (!route.empty()) {
        // Stops short of the last endpoint, "other", which the final return covers. Written as i +
        // 1 < size() because size() - 1 would wrap on an empty list.
        for (size_t i = 0; i + 1 < endpoints.size(); ++i) {
            if (endpoints[i]->route == route) return *endpoints[i];
        }
    }
    // An unknown route gets no series of its own, so requests for arbitrary paths cannot make the
    // number of exposed series grow.
    return *endpoints.back();
}

// Can run on several threads at once: the endpoint list no longer changes, and the one thing
// created on the way, a status counter, is published through its atomic slot.
void Metrics::Request(std::string_view route, unsigned status, Duration elapsed) {
    Families::Endpoint& endpoint = families_->endpointOf(route);
    endpoint.seconds->Observe(seconds(elapsed));
    // Keeps the index inside byStatus, whose last place is 599. The time has been observed by now,
    // so a request with a higher code is in the histogram but in no counter.
    if (status >= statusLimit) return;
    std::atomic<prometheus::Counter*>& slot = endpoint.byStatus[status];
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // counter behind it. Once the slot is set, this load takes the place of the lookup in the
    // family.
    prometheus::Counter* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) {
        // Two threads may both get here: the family hands both the same counter.
        const std::string label =
            endpoint.route.empty() ? std::string(otherEndpoint) : endpoint.route;
        // The first 404 on an unnamed route creates the series with endpoint "other" and code
        // "404"; later ones find it in the slot. Two racing threads store the same pointer, so
        // neither loses its increment.
        c = &families_->requests.Add({{"endpoint", label}, {"code", std::to_string(status)}});
        slot.store(c, std::memory_order_release);
    }
    c->Increment();
}

// This and the other Watch methods replace a plain std::function that scrapeTime reads without a
// lock, so they must be called before Exposition can run on another thread.
void Metrics::WatchPictures(std::function<int64_t()> live) {
    families_->pictures = std::move(live);
}

void Metrics::WatchConnections(std::function<std::size_t()> open) {
    families_->connections = std::move(open);
}

void Metrics::WatchMailQueue(std::function<MailQueueState()> state) {
    families_->mailQueue = std::move(state);
}

void Metrics::WatchProofOfWork(std::function<uint64_t()> difficulty) {
    // Registered here, so that a service without the proof of work exposes what it did before.
    families_->proofs = labelled(
        families_->registry, "contactd_proof_of_work_total",
        "Proofs of work by outcome: solved, expired, missing, malformed, wrong, unreachable "
        "(the store), busy (no checking thread in time), or repriced (sent back with a fresh "
        "challenge).",
        "result",
        std::array<const char*, 8>{"solved", "expired", "missing", "malformed", "wrong",
                                   "unreachable", "busy", "repriced"});
    // Setting the function is what makes scrapeTime expose the difficulty; the outcome counters
    // just registered are exposed in any case.
    families_->proofOfWork = std::move(difficulty);
}

// Builds the figures that are read when asked for instead of being counted along the way. One that
// cannot be had is left out, so a reader does not mistake a failed read for a real 0.
std::vector<prometheus::MetricFamily> Metrics::Families::scrapeTime() const {
    std::vector<prometheus::MetricFamily> out;
    if (pictures) {
        out.push_back(gaugeFamily("contactd_pictures_live",
                                  "Captcha pictures waiting for removal, with the places that "
                                  "requests in progress hold.",
                                  static_cast<double>(pictures())));
    }
    if (connections) {
        out.push_back(gaugeFamily("contactd_connections_open",
                                  "Connections the service's listener is serving.",
                                  static_cast<double>(connections())));
    }
    if (mailQueue) {
        // Asked once per scrape, so that the length and the age come from the same state of the
        // queue.
        const MailQueueState state = mailQueue();
        out.push_back(gaugeFamily("contactd_mail_queue_length", "Mails waiting in the queue.",
                                  static_cast<double>(state.length)));
        out.push_back(gaugeFamily("contactd_mail_queue_oldest_seconds",
                                  "Age of the oldest mail waiting in the queue; 0 when empty.",
                                  state.oldestSeconds));
    }
    if (proofOfWork) {
        out.push_back(gaugeFamily("contactd_proof_of_work_difficulty",
                                  "Difficulty (expected evaluations) of a proof-of-work "
                                  "challenge issued now.",
                                  static_cast<double>(proofOfWork())));
    }

    // The process's own figures, under the names every Prometheus client uses.
    if (std::optional<std::string> stat = readProcFile("/proc/self/stat")) {
        // The views point into `stat`, which lives until the end of this block.
        const std::vector<std::string_view> fields = statFields(*stat);
        // Fields 14 and 15 are user and system time in clock ticks. With 250 and 50 ticks at 100
        // per second the exposed total is 3 seconds.
        std::optional<double> utime = statField(fields, 14);
        std::optional<double> stime = statField(fields, 15);
        // Needs both parts: the sum with one missing would look like a counter that went
        // backwards.
        if (utime && stime) {
            out.push_back(family(
                "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                prometheus::MetricType::Counter, (*utime + *stime) / clockTicks()));
        }
        if (std::optional<double> vsize = statField(fields, 23)) {
            out.push_back(gaugeFamily("process_virtual_memory_bytes",
                                      "Virtual memory size in bytes.", *vsize));
        }
        // Field 24 counts pages, while the virtual size in field 23 is in bytes already: 512 pages
        // of 4096 bytes are exposed as 2097152.
        if (std::optional<double> rss = statField(fields, 24)) {
            out.push_back(gaugeFamily("process_resident_memory_bytes",
                                      "Resident memory size in bytes.",
                                      *rss * static_cast<double>(::sysconf(_SC_PAGESIZE))));
        }
    }
    if (std::optional<double> fds = openDescriptors()) {
        out.push_back(gaugeFamily("process_open_fds", "Number of open file descriptors.", *fds));
    }
    rlimit limit{};
    // Takes the soft limit, the one at which opening a descriptor fails. An unlimited one has no
    // number to expose and is left out.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        out.push_back(gaugeFamily("process_max_fds", "Maximum number of open file descriptors.",
                                  static_cast<double>(limit.rlim_cur)));
    }
    // Computed once at construction, so a later step of the wall clock does not make the process
    // look restarted.
    if (startTime >= 0) {
        out.push_back(gaugeFamily("process_start_time_seconds",
                                  "Start time of the process since unix epoch in seconds.",
                                  startTime));
    }
    return out;
}

std::string Metrics::Exposition() const {
    // Collect copies the current values out of the registry, and the scrape-time families are
    // appended to that copy. Names must not occur in both, or the text would hold the same family
    // twice.
    std::vector<prometheus::MetricFamily> families = families_->registry.Collect();
    for (prometheus::MetricFamily& f : families_->scrapeTime()) families.push_back(std::move(f));
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace contactd
