// The endpoints file named by TORVEX_ENDPOINTS and the relay bootstrap document built from the
// configuration it gives.
#include "common/build_config.h"
#include "engine/relay_bootstrap.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BuildConfig config = BuildConfig::defaults();
    QString problem;
    if (BuildConfig::applyOverrides(config, fuzz::bytes(data, size), &problem))
        bootstrapDocument(config);
    return 0;
}
