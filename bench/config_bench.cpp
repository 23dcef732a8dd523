/*
 * Times CoreConfigBuilder::buildCoreConfig on generated subscriptions of 10 to 10000 outbounds and
 * fits how the time grows with their number. The input is filled once before the timed loop, so
 * the cost of generating the subscription stays out of the result.
 */
#include "engine/core_config_builder.h"

#include <benchmark/benchmark.h>

using Json = nlohmann::ordered_json;

namespace {

// A subscription of `count` outbounds with every tag class: plain, UDP, relay and CDN.
Json subscription(int count) {
    Json outbounds = Json::array();
    for (int i = 0; i < count; ++i) {
        Json outbound = Json::object();
        // The kinds repeat every four outbounds: 0 is vless "NL-0", 1 hysteria2 "NL-1", 2 vless
        // "Relay-2", 3 vless "CDN-3". With 10 outbounds that makes three plain, three UDP, two
        // relay and two CDN. The index in the tag keeps tags unique.
        const int kind = i % 4;
        outbound["type"] = kind == 1 ? "hysteria2" : "vless";
        const char* prefix = kind == 2 ? "Relay-" : kind == 3 ? "CDN-" : "NL-";
        outbound["tag"] = prefix + std::to_string(i);
        outbound["server"] = "server" + std::to_string(i) + ".example";
        outbound["server_port"] = 443;
        outbound["uuid"] = "3f7e2d10-6b5a-4c8e-9d21-7e0f5a6b8c34";
        outbounds.push_back(std::move(outbound));
    }
    Json document = Json::object();
    document["outbounds"] = std::move(outbounds);
    return document;
}

void buildCoreConfig(benchmark::State& state) {
    CoreConfigInput input;
    input.subscription = subscription(int(state.range(0)));
    input.routeMode = QStringLiteral("smart");
    input.rulesFolder = QStringLiteral("/nonexistent/rules"); // built-in suffixes, no direct list
    input.coreFolder = QStringLiteral("C:\\TORVEX\\core");
    input.secret = QStringLiteral("secret");
    input.bypassRules.windowsDirectProcesses = {QStringLiteral("Steam.exe"), QStringLiteral("cs2.exe")};
    input.cdnInUse = true;
    input.providerDomain = QStringLiteral("velmora.example");
    input.builtinProxyCidr = QStringLiteral("203.0.113.10/32");
    input.probeUrl = QStringLiteral("http://cp.cloudflare.com/generate_204");
    input.remoteDnsServer = QStringLiteral("1.1.1.1");
    for (auto _ : state)
        benchmark::DoNotOptimize(CoreConfigBuilder::buildCoreConfig(input));
    // Complexity() fits its curve over this N, so it has to be the outbound count.
    state.SetComplexityN(state.range(0));
}

} // namespace

BENCHMARK(buildCoreConfig)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity();

BENCHMARK_MAIN();
