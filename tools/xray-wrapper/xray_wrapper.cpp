// Dev stand-in for the auxiliary core: "torvex-xray run -c <file>".
//
// Debian's v2ray 4 carries the traffic, but it still accepts fields that current Xray refuses at
// start. Those are refused here first, with Xray's own words on standard output and its exit code
// for a configuration error (23), so a document the real core would not run never passes a test.
// v2ray takes its config as "-c <file>" and has no "run" command.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using nlohmann::json;

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Go's encoding/json (Xray's infra/conf decodes with it) matches a field exactly first, then
// regardless of case.
const json* field(const json& object, const std::string& name) {
    if (!object.is_object())
        return nullptr;
    if (const auto it = object.find(name); it != object.end())
        return &*it;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (lower(it.key()) == lower(name))
            return &it.value();
    return nullptr;
}

std::string text(const json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// common/errors/feature_errors.go, PrintRemovedFeatureError (its caller prefix is "common/errors").
std::string removedFeature(const std::string& feature, const std::string& migrateTo) {
    return "common/errors: The feature " + feature + " has been removed and migrated to " + migrateTo +
           ". Please update your config(s) according to release note and documentation.";
}

// infra/conf/transport_internet.go: TransportProtocol.Build ("method" overrides "network"), then
// StreamConfig.Build's TLS branch, where TLSConfig.Build refuses "allowInsecure".
std::optional<std::string> streamRefusal(const json& stream) {
    const json* network = field(stream, "method");
    if (!network)
        network = field(stream, "network");
    const std::string protocol = lower(text(network));
    if (protocol == "h2" || protocol == "h3" || protocol == "http")
        return removedFeature("HTTP transport (without header padding, etc.)", "XHTTP stream-one H2 & H3");
    if (protocol == "quic")
        return removedFeature("QUIC transport (without web service, etc.)", "XHTTP stream-one H3");
    if (lower(text(field(stream, "security"))) == "tls") {
        const json* tls = field(stream, "tlsSettings");
        const json* insecure = tls ? field(*tls, "allowInsecure") : nullptr;
        if (insecure && insecure->is_boolean() && insecure->get<bool>())
            return "infra/conf: Failed to build TLS config. > " +
                   removedFeature(R"("allowInsecure")",
                                  R"("pinnedPeerCertSha256"(pcs) and "verifyPeerCertByName"(vcn))");
    }
    return std::nullopt;
}

// infra/conf/vless.go, VLessOutboundConfig.Build: every user needs "encryption" ("none" or a
// post-quantum key set); the simplified form carries it beside "address".
std::optional<std::string> vlessRefusal(const json& settings) {
    std::vector<std::string> encryptions;
    if (field(settings, "address")) {
        encryptions.push_back(text(field(settings, "encryption")));
    } else if (const json* vnext = field(settings, "vnext"); vnext && vnext->is_array()) {
        for (const json& server : *vnext)
            if (const json* users = field(server, "users"); users && users->is_array())
                for (const json& user : *users)
                    encryptions.push_back(text(field(user, "encryption")));
    }
    for (const std::string& encryption : encryptions) {
        if (encryption == "none" || encryption.rfind("mlkem768x25519plus.", 0) == 0)
            continue;
        if (encryption.empty())
            return R"(infra/conf: VLESS users: please add/set "encryption":"none" for every user)";
        return R"(infra/conf: VLESS users: unsupported "encryption": )" + encryption;
    }
    return std::nullopt;
}

// infra/conf/xray.go, Config.Build and OutboundDetourConfig.Build: the stream settings first, the
// protocol's own settings after them; the first refusal ends the start.
std::optional<std::string> documentRefusal(const json& document) {
    const json* outbounds = field(document, "outbounds");
    if (!outbounds || !outbounds->is_array())
        return std::nullopt;
    for (const json& outbound : *outbounds) {
        const std::string tag = text(field(outbound, "tag"));
        const std::string protocol = text(field(outbound, "protocol"));
        const std::string prefix = "infra/conf: failed to build outbound config with tag " + tag + " > ";
        if (const json* stream = field(outbound, "streamSettings"))
            if (const auto refusal = streamRefusal(*stream))
                return prefix + "infra/conf: failed to build stream settings for outbound detour > " +
                       *refusal;
        if (lower(protocol) == "vless")
            if (const json* settings = field(outbound, "settings"))
                if (const auto refusal = vlessRefusal(*settings))
                    return prefix + "infra/conf: failed to build outbound handler for protocol " + protocol +
                           " > " + *refusal;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "run")
        args.erase(args.begin());

    std::string configPath;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-c" || args[i] == "-config")
            configPath = args[i + 1];
    if (!configPath.empty()) {
        std::ifstream file(configPath);
        std::stringstream content;
        content << file.rdbuf();
        // Xray reads JSON with comments; what it cannot parse at all is left to v2ray to refuse.
        const json document = json::parse(content.str(), nullptr, false, true);
        if (!document.is_discarded())
            if (const auto refusal = documentRefusal(document)) {
                // main/run.go, executeRun: the error on standard output, exit code 23.
                std::cout << "Failed to start: main: failed to load config files: [" << configPath << "] > "
                          << *refusal << std::endl;
                return 23;
            }
    }

    std::vector<char*> v2rayArgs;
    std::string program = TORVEX_V2RAY;
    v2rayArgs.push_back(program.data());
    for (std::string& arg : args)
        v2rayArgs.push_back(arg.data());
    v2rayArgs.push_back(nullptr);
    execv(program.c_str(), v2rayArgs.data());
    std::perror("torvex-xray: v2ray");
    return 1;
}
