// The rule documents: "direct.json" and "bypass-rules.json" as stored in the rules folder (from
// the assets or a download), and the core configuration built with the bypass lists.
#include "engine/bypass_rules.h"
#include "engine/core_config_builder.h"
#include "engine/rule_files.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray content = fuzz::bytes(data, size);
    const QString working = fuzz::scratch().path();
    const QString rules = working + QStringLiteral("/rules");
    fuzz::writeFile(rules + QStringLiteral("/direct.json"), content);
    loadDirectList(rules);

    fuzz::writeFile(working + QStringLiteral("/bypass-rules.json"), content);
    BypassRules bypass;
    try {
        bypass = BypassRules::fromJson(loadBypassRules(working));
    } catch (const std::exception&) {
        return 0;
    }
    CoreConfigInput input;
    input.subscription = nlohmann::ordered_json::parse(
        R"({"outbounds":[{"type":"vless","tag":"A","server":"127.0.0.1","server_port":1}]})");
    input.rulesFolder = rules;
    input.coreFolder = working;
    input.bypassRules = bypass;
    try {
        CoreConfigBuilder::buildCoreConfig(input);
    } catch (const std::exception&) {
    }
    return 0;
}
