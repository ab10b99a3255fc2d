// Prints what the code itself holds of the reference: the loader's keys, the routes the
// service registers and the metrics it exposes, for the test that holds doc/reference.toml
// to them. Never installed.
//
//   reference-lists -c CONFIG   one line per item, fields separated by tabs:
//     key     NAME TYPE PRESET
//     reason  KEY KIND REASON        (KIND: bad or missing; "{}" in REASON: a filled part)
//     warning KEY LINE               (a line the start prints and goes on; the path as "...")
//     route   LISTENER PATH          (LISTENER: service or metrics; a [[contact_form]]
//                                     table's path is the operator's, not listed)
//     metric  NAME TYPE LABELS       (LABELS: comma-separated, "le" left out)
//
// CONFIG should turn every optional part on (audio, metrics listener, mail queue, a
// [[contact_form]] table with two receivers), so that each route and metric is there. One request
// goes to every route first, so that the families a request creates appear too.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "captcha/store.h"
#include "http/server.h"
#include "service/app.h"
#include "service/config.h"
#include "service/config_reasons.h"
#include "service/contact_mail.h"
#include "service/service.h"
#include "store/store.h"

namespace {

namespace asio = boost::asio;

// GET on every path of both routers; the body of the last GET /metrics goes to `exposition`.
asio::awaitable<void> touchRoutes(const http::Router* service, const http::Router* metrics,
                                  std::string* exposition) {
    for (const http::Router* router : {service, metrics}) {
        for (const std::string& path : router->Paths()) {
            http::Request r{boost::beast::http::verb::get, path, 11};
            http::Response w;
            co_await router->Serve(w, r);
            if (router == metrics && path == "/metrics") *exposition = w.body();
        }
    }
}

// "name{a="x",b="y"} 1" -> family name and label names; samples of a histogram or summary
// carry the family's name with a suffix, which `types` resolves.
void addSample(const std::string& line, const std::map<std::string, std::string>& types,
               std::map<std::string, std::set<std::string>>& labels) {
    std::string name = line.substr(0, line.find_first_of("{ "));
    if (!types.contains(name)) {
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            std::string s(suffix);
            if (name.ends_with(s) && types.contains(name.substr(0, name.size() - s.size()))) {
                name.resize(name.size() - s.size());
                break;
            }
        }
    }
    std::set<std::string>& names = labels[name];
    size_t open = line.find('{');
    if (open == std::string::npos || open > line.find(' ')) return;
    size_t at = open + 1;
    while (at < line.size() && line[at] != '}') {
        size_t eq = line.find('=', at);
        if (eq == std::string::npos) return;
        std::string label = line.substr(at, eq - at);
        if (label != "le") names.insert(label);
        // Skip the quoted value, with its escapes.
        at = eq + 2;
        while (at < line.size() && line[at] != '"') at += line[at] == '\\' ? 2 : 1;
        at += 1;
        if (at < line.size() && line[at] == ',') at += 1;
    }
}

void printMetrics(const std::string& exposition) {
    std::map<std::string, std::string> types;
    std::map<std::string, std::set<std::string>> labels;
    std::istringstream in(exposition);
    std::vector<std::string> samples;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("# TYPE ")) {
            std::istringstream fields(line.substr(7));
            std::string name, type;
            fields >> name >> type;
            types[name] = type;
        } else if (!line.empty() && line[0] != '#') {
            samples.push_back(line);
        }
    }
    for (const std::string& line : samples) addSample(line, types, labels);
    for (const auto& [name, type] : types) {
        std::string joined;
        for (const std::string& label : labels[name]) {
            joined += (joined.empty() ? "" : ",") + label;
        }
        std::cout << "metric\t" << name << '\t' << type << '\t' << joined << '\n';
    }
}

int run(int argc, char** argv) {
    if (!captcha::Init()) return 1;
    contactd::Settings settings;
    if (std::optional<int> status = contactd::Configure(argc, argv, settings)) return *status;

    for (const contactd::ConfigKey& key : contactd::ConfigKeys()) {
        std::cout << "key\t" << key.name << '\t' << key.type << '\t' << key.preset << '\n';
    }
    for (const contactd::LoaderReason& reason : contactd::LoaderReasons()) {
        std::cout << "reason\t" << reason.key << '\t' << (reason.missing ? "missing" : "bad")
                  << '\t' << reason.reason << '\n';
    }
    // The start's one warning: a login that cannot be the sender.
    contactd::Config loginOnly;
    loginOnly.SMTPUsername = "apikey";
    std::string warning = contactd::SenderWarning(loginOnly, "...");
    if (!warning.empty()) warning.pop_back();  // the line break
    std::cout << "warning\tsmtp_username\t" << warning << '\n';

    asio::io_context ioc;
    base::Result<std::unique_ptr<queue::MailQueue>> mailQueue =
        contactd::OpenMailQueue(settings.queue, ioc.get_executor());
    if (!mailQueue.ok()) {
        std::cerr << mailQueue.error().message();
        return 1;
    }
    std::set<std::string> tablePaths;
    for (size_t i = 1; i < settings.service.forms.size(); ++i) {
        tablePaths.insert(settings.service.forms[i].settings.path);
    }
    contactd::Service service(std::move(settings.service), ioc.get_executor(),
                              contactd::OpenStore(settings.store, ioc.get_executor()),
                              std::move(*mailQueue));
    http::Router router;
    service.Routes(router);
    http::Router metricsRouter;
    service.MetricsRoutes(metricsRouter);
    service.CountConnections(std::make_shared<http::OpenConnections::element_type>(0));
    for (const std::string& path : router.Paths()) {
        if (!tablePaths.contains(path)) std::cout << "route\tservice\t" << path << '\n';
    }
    for (const std::string& path : metricsRouter.Paths()) {
        std::cout << "route\tmetrics\t" << path << '\n';
    }

    std::string exposition;
    asio::co_spawn(ioc, touchRoutes(&router, &metricsRouter, &exposition),
                   [&ioc](const std::exception_ptr&) { ioc.stop(); });
    ioc.run();
    printMetrics(exposition);
    std::cout.flush();
    // The mail queue's loop and the service refer to each other; end without unwinding them,
    // as the service binary does.
    std::_Exit(exposition.empty() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "reference-lists: " << e.what() << '\n';
        return 1;
    }
}
