// The operator's endpoints on the metrics listener: GET /metrics (the Prometheus text
// format) and GET /healthz (200 "ok", or 503 and the reason). Both take GET and HEAD only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/server.h"
#include "service/health.h"
#include "service/metrics.h"
#include "service/store_health.h"
#include "store/store.h"

namespace contactd {

class OpsApi {
  public:
    OpsApi(store::Store& store, Metrics& metrics, Health& health, StoreHealth& storeHealth)
        : store_(store), metrics_(metrics), health_(health), storeHealth_(storeHealth) {}
    OpsApi(const OpsApi&) = delete;
    OpsApi& operator=(const OpsApi&) = delete;

    void Routes(http::Router& router);

    // GET /metrics: every metric in the Prometheus text format.
    boost::asio::awaitable<void> HandleMetrics(http::Response& w, const http::Request& r);
    // GET /healthz: 200 "ok" while the service can serve, else 503 and why not.
    boost::asio::awaitable<void> HandleHealth(http::Response& w, const http::Request& r);

  private:
    store::Store& store_;
    Metrics& metrics_;
    Health& health_;
    StoreHealth& storeHealth_;
};

}  // namespace contactd
