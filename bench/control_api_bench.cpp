/*
 * Times ControlApiClient::parseLastDelays on generated replies and fits the time to linear growth.
 * The reply is serialised before the timed loop, so only the parsing counts.
 */
#include "engine/control_api_client.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

// A "/proxies" reply as the core sends it: every outbound and group with a short history.
QString proxiesReply(int count) {
    nlohmann::ordered_json proxies = nlohmann::ordered_json::object();
    for (int i = 0; i < count; ++i) {
        nlohmann::ordered_json history = nlohmann::ordered_json::array();
        // Delays differ by entry and by sample: entry 0 has 100, 101, 102 and entry 399 has 499,
        // 500, 501; entry 400 starts again at 100.
        for (int h = 0; h < 3; ++h)
            history.push_back({{"time", "2026-12-15T12:00:00.000Z"}, {"delay", 100 + i % 400 + h}});
        proxies["NL-" + std::to_string(i)] = {
            {"type", "VLESS"}, {"name", "NL-" + std::to_string(i)}, {"udp", true}, {"history", history}};
    }
    return QString::fromStdString(nlohmann::ordered_json{{"proxies", proxies}}.dump());
}

void parseLastDelays(benchmark::State& state) {
    const QString reply = proxiesReply(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(ControlApiClient::parseLastDelays(reply));
    state.SetComplexityN(state.range(0));
}

} // namespace

// The multiplier gives the sizes 10, 100, 1000 and 10000.
BENCHMARK(parseLastDelays)->RangeMultiplier(10)->Range(10, 10'000)->Complexity(benchmark::oN);
BENCHMARK_MAIN();
