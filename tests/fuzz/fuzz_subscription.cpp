// The subscription document as downloaded: strict UTF-8, a JSON object, then the protocol list
// and the core configuration built from it.
#include "engine/bypass_rules.h"
#include "engine/core_config_builder.h"
#include "fuzz_support.h"
#include "net/http_request.h"

#include <nlohmann/json.hpp>

// Filters outbounds, lists protocols and builds the core configuration from the parsed input,
// treating std::exception from these steps as a normal refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<QString> text = decodeStrictUtf8(fuzz::bytes(data, size));
    if (!text)
        return 0;
    // With exceptions turned off, a syntax error gives a discarded value instead of a throw, hence
    // the check below.
    const nlohmann::ordered_json document =
        nlohmann::ordered_json::parse(text->toStdString(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return 0;
    // If filtering throws, the protocol list is skipped, but the configuration is still built from
    // the same document.
    try {
        CoreConfigBuilder::filterOutbounds(document);
        CoreConfigBuilder::buildProtocolList(document, {});
    } catch (const std::exception&) {
    }
    CoreConfigInput input;
    input.subscription = document;
    input.rulesFolder = QStringLiteral("/rules");
    input.coreFolder = QStringLiteral("/core");
    input.secret = QStringLiteral("secret");
    input.providerDomain = QStringLiteral("velmora.example");
    input.builtinProxyCidr = QStringLiteral("203.0.113.0/24");
    input.probeUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
    input.remoteDnsServer = QStringLiteral("https://127.0.0.1:9/dns-query");
    // The try sits inside the loop, so a throw with cdnInUse false still leaves the true pass to
    // run.
    for (bool cdn : {false, true}) {
        input.cdnInUse = cdn;
        try {
            CoreConfigBuilder::buildCoreConfig(input);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
