// The pieces the service owns and its parts share, handed to each part by reference.
#pragma once

#include "service/content_check.h"
#include "service/metrics.h"
#include "service/pictures.h"
#include "service/proof_of_work.h"
#include "service/store_health.h"
#include "store/store.h"

namespace contactd {

struct Shared {
    store::Store& store;
    ProofOfWork* proofOfWork;  // null: no proof of work
    Pictures& pictures;
    Metrics& metrics;
    StoreHealth& storeHealth;
    ContentCheck* contentCheck = nullptr;  // null: no content check
};

}  // namespace contactd
