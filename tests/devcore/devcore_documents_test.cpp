// Which documents and command lines devcore accepts, and how it refuses the others.
#include "devcore_fixture.h"
#include "srs_codec.h"

#include <QDir>

namespace {

using namespace devcore_test;

// The smallest document the tests build on; they change a copy of it. Listen port 0 lets the
// system pick a free port, so runs do not collide. In the nested braces the outermost pair of a
// list value makes the array, the next one an object and the innermost ones its key-value pairs.
// "direct" is outbound 0, so an outbound appended later gets index 1.
ordered_json minimal() {
    return {{"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 0}}}},
            {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
            {"route", {{"final", "direct"}}}};
}

// Each row carries one fault and a piece of text the error output must contain, usually the
// offending name, so a refusal for some other reason does not pass.
TEST(DevcoreDocuments, RefusesWhatItCannotRun) {
    // Removed with its contents when the test ends, so it has to outlive the loop below, where the
    // core is given paths into it.
    QTemporaryDir dir;
    const QString garbage = dir.filePath("garbage.srs");
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The escape ends after 02 because "t" is not a hexadecimal digit. The file thus has a
    // plausible beginning, and it is the body that cannot be unpacked.
    file.write("SRS\x02this is not zlib");
    file.close();
    // Declares the rule set and also uses it in a rule, so the reference itself is sound and the
    // file at the path is the sole thing left to refuse.
    auto withRuleSet = [&](const QString& path) {
        ordered_json document = minimal();
        document["route"]["rule_set"] = {
            {{"type", "local"}, {"tag", "geoip-ru"}, {"format", "binary"}, {"path", path.toStdString()}}};
        document["route"]["rules"] = {{{"rule_set", {"geoip-ru"}}, {"outbound", "direct"}}};
        return document;
    };
    // Edits a fresh minimal document per call, so no row inherits the fault of another.
    auto edited = [](const std::function<void(ordered_json&)>& edit) {
        ordered_json document = minimal();
        edit(document);
        return document;
    };

    struct Case {
        const char* name;
        // Held as text and not as json, because the first row is cut off in the middle of an array
        // and could not be expressed as a json value.
        std::string document;
        const char* says;
    };
    const Case cases[] = {
        {"bad JSON", "{\"inbounds\": [", "decode config"},
        {"unknown outbound type", edited([](ordered_json& d) {
                                      d["outbounds"].push_back({{"type", "warp"}, {"tag", "w"}});
                                  }).dump(),
         "unknown outbound type: warp"},
        {"unknown inbound type", edited([](ordered_json& d) {
                                     d["inbounds"].push_back({{"type", "redirect"}, {"tag", "r"}});
                                 }).dump(),
         "unknown inbound type: redirect"},
        {"duplicate outbound tag", edited([](ordered_json& d) {
                                       // The second outbound has another type but the same tag:
                                       // tags must be unique across types, since rules and groups
                                       // refer to outbounds by tag alone.
                                       d["outbounds"].push_back({{"type", "block"}, {"tag", "direct"}});
                                   }).dump(),
         "duplicate outbound tag: direct"},
        {"duplicate inbound tag",
         edited([](ordered_json& d) { d["inbounds"].push_back(d["inbounds"][0]); }).dump(),
         "duplicate inbound tag: in"},
        {"route rule to an unknown outbound",
         edited([](ordered_json& d) {
             d["route"]["rules"] = {{{"inbound", {"in"}}, {"outbound", "nowhere"}}};
         }).dump(),
         "outbound not found: nowhere"},
        {"unknown final", edited([](ordered_json& d) { d["route"]["final"] = "proxy"; }).dump(),
         "outbound not found: proxy"},
        {"group with an unknown member",
         edited([](ordered_json& d) {
             // One member exists and one does not, so the error has to name the missing member as
             // well as the group that asks for it.
             d["outbounds"].push_back(
                 {{"type", "selector"}, {"tag", "s"}, {"outbounds", {"direct", "ghost"}}});
         }).dump(),
         "dependency[ghost] not found for outbound[s]"},
        {"DNS rule to an unknown server",
         edited([](ordered_json& d) {
             // The DNS section is otherwise complete: it declares "dns-direct", and the rule asks
             // for "dns-remote", which is not in the server list.
             d["dns"] = {{"servers", {{{"type", "local"}, {"tag", "dns-direct"}}}},
                         {"rules", {{{"domain_suffix", {"ru"}}, {"server", "dns-remote"}}}}};
         }).dump(),
         "dns server not found: dns-remote"},
        {"rule naming an undeclared rule set",
         edited([](ordered_json& d) {
             d["route"]["rules"] = {{{"rule_set", {"geosite-ru"}}, {"outbound", "direct"}}};
         }).dump(),
         "rule-set not found: geosite-ru"},
        {"missing rule-set file", withRuleSet(dir.filePath("absent.srs")).dump(), "absent.srs"},
        {"undecodable rule-set file", withRuleSet(garbage).dump(), "garbage.srs"},
        {"misspelt field", edited([](ordered_json& d) { d["route"]["finale"] = "direct"; }).dump(),
         "unknown field \"finale\""},
    };
    for (const Case& c : cases) {
        // A new core per row keeps the error output of one document from satisfying the check of
        // the next.
        Devcore core;
        EXPECT_EQ(core.runToEnd(QByteArray::fromStdString(c.document)), 1) << c.name;
        const QString error = core.standardError();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says))) << c.name << ": " << error.toStdString();
        // The expected words could also turn up inside a crash dump, so a refusal counts only when
        // the output shows no panic.
        EXPECT_FALSE(error.contains(QLatin1String("panic"))) << c.name;
    }
}

// What sing-box 1.12 refuses after decoding, when it creates and starts the outbounds, and the
// strictness of its decoder: each a "FATAL[0000]" line and exit code 1, before anything listens.
TEST(DevcoreDocuments, RefusesWhatTheRealCoreRefusesAtStart) {
    const ordered_json goodTls = {{"enabled", true}, {"server_name", "a.example"}};
    // The public key is 43 characters of unpadded URL-safe base64. That is 258 bits, enough for
    // the 32 bytes of an X25519 key with two bits to spare. The short id is hexadecimal with an
    // even number of digits, so it forms whole bytes.
    const ordered_json reality = {{"enabled", true},
                                  {"server_name", "a.example"},
                                  {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                                  {"reality",
                                   {{"enabled", true},
                                    {"public_key", "zUs6UShSMcActqGI6S_zAQum-ix3gYIhYodTVmOD7YU"},
                                    {"short_id", "6b3f91c7"}}}};
    // Appends the outbound after "direct", so it lands at index 1; the row for a URL test without
    // members expects exactly "outbound[1]" in its message.
    auto with = [](ordered_json outbound) {
        ordered_json document = minimal();
        document["outbounds"].push_back(std::move(outbound));
        return document;
    };
    auto server = [](const char* type, const char* tag) {
        return ordered_json{{"type", type}, {"tag", tag}, {"server", "198.51.100.1"}, {"server_port", 443}};
    };
    // Takes its object by value, so the base passed in stays unchanged. It serves at both levels:
    // inside with() it alters an outbound, and around with() it alters the whole document.
    auto edited = [](ordered_json outbound, const std::function<void(ordered_json&)>& edit) {
        edit(outbound);
        return outbound;
    };
    // This outbound and the two below are complete enough to start, which the first three rows
    // confirm. The later rows remove or alter a detail of one of them, so a refusal can be put
    // down to that detail.
    const ordered_json hy2 = edited(server("hysteria2", "h"), [&](ordered_json& o) {
        o["password"] = "p";
        o["tls"] = goodTls;
    });
    const ordered_json tuic = edited(server("tuic", "t"), [&](ordered_json& o) {
        o["uuid"] = "2dd61d6e-5b6c-4a6b-9d0f-3e9a1c7b5f24";
        o["password"] = "p";
        o["tls"] = goodTls;
    });
    // The flow and the reality block go together here; the reality rows below each break one part
    // of the nested TLS object and leave the outbound's other fields as they are.
    const ordered_json vless = edited(server("vless", "v"), [&](ordered_json& o) {
        o["uuid"] = "2dd61d6e-5b6c-4a6b-9d0f-3e9a1c7b5f24";
        o["flow"] = "xtls-rprx-vision";
        o["tls"] = reality;
    });

    struct Case {
        const char* name;
        ordered_json document;
        // The text is searched for anywhere in the error output, so a row may quote just the part
        // of the message that identifies its fault.
        const char* says; // nullptr: the document starts
    };
    const Case cases[] = {
        {"hysteria2 with TLS", with(hy2), nullptr},
        {"tuic with TLS and a UUID", with(tuic), nullptr},
        {"vless with reality", with(vless), nullptr},
        {"hysteria2 without TLS", with(edited(hy2, [](ordered_json& o) { o.erase("tls"); })), "TLS required"},
        {"hysteria with TLS off",
         with(edited(server("hysteria", "h1"),
                     [](ordered_json& o) {
                         // A TLS object that is present but switched off must be refused in the
                         // same way as a missing one.
                         o["tls"] = {{"enabled", false}};
                     })),
         "TLS required"},
        {"tuic without TLS", with(edited(tuic, [](ordered_json& o) { o.erase("tls"); })), "TLS required"},
        {"tuic with a placeholder UUID", with(edited(tuic, [](ordered_json& o) { o["uuid"] = "u"; })),
         "invalid uuid"},
        {"tuic with a UUID one digit short",
         with(edited(tuic, [](ordered_json& o) { o["uuid"] = "2dd61d6e-5b6c-4a6b-9d0f-3e9a1c7b5f2"; })),
         "invalid uuid"},
        {"reality without uTLS", with(edited(vless, [](ordered_json& o) { o["tls"].erase("utls"); })),
         "uTLS is required by reality client"},
        {"reality with a placeholder key",
         with(edited(vless, [](ordered_json& o) { o["tls"]["reality"]["public_key"] = "k"; })), "public_key"},
        {"reality with a padded key",
         with(edited(vless,
                     [](ordered_json& o) {
                         // The same key as in the valid document with one "=" added. Unpadded
                         // base64 does not admit that character, so decoding itself fails, before
                         // the length comes into question.
                         o["tls"]["reality"]["public_key"] = "zUs6UShSMcActqGI6S_zAQum-ix3gYIhYodTVmOD7YU=";
                     })),
         "decode public_key"},
        {"reality with a 31-byte key",
         with(edited(vless,
                     [](ordered_json& o) {
                         // These 42 characters decode without trouble, but they carry 252 bits,
                         // which makes 31 whole bytes, one short of a key. The message therefore
                         // differs from the one for a key that cannot be decoded.
                         o["tls"]["reality"]["public_key"] = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw";
                     })),
         "invalid public_key"},
        {"reality with an odd short id",
         with(edited(vless, [](ordered_json& o) { o["tls"]["reality"]["short_id"] = "abc"; })), "short_id"},
        {"wireguard", with({{"type", "wireguard"}, {"tag", "wg"}, {"private_key", "x"}}),
         "ENABLE_DEPRECATED_WIREGUARD_OUTBOUND=true"},
        {"urltest without members",
         with({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", ordered_json::array()}}),
         "initialize outbound[1]: missing tags"},
        {"detour to nowhere", with(edited(hy2, [](ordered_json& o) { o["detour"] = "gone"; })),
         "dependency[gone] not found for outbound[h]"},
        {"detour in a circle",
         edited(with(edited(hy2, [](ordered_json& o) { o["detour"] = "h2"; })),
                [&](ordered_json& d) {
                    // The first outbound detours to "h2" and this one back to "h". Both tags
                    // exist, so the check for missing dependencies has nothing to report and the
                    // circle is what remains to be refused.
                    d["outbounds"].push_back(edited(hy2, [](ordered_json& o) {
                        o["tag"] = "h2";
                        o["detour"] = "h";
                    }));
                }),
         "circular outbound dependency"},
        {"unknown field in an outbound", with(edited(hy2, [](ordered_json& o) { o["obfs_password"] = "x"; })),
         "unknown field \"obfs_password\""},
        {"unknown field in TLS", with(edited(hy2, [](ordered_json& o) { o["tls"]["allowInsecure"] = true; })),
         "unknown field \"allowInsecure\""},
        {"unknown field in an inbound",
         edited(minimal(), [](ordered_json& d) { d["inbounds"][0]["udp"] = true; }), "unknown field \"udp\""},
        {"port as a string", with(edited(hy2, [](ordered_json& o) { o["server_port"] = "443"; })),
         "cannot unmarshal string"},
        {"port out of range", with(edited(hy2, [](ordered_json& o) { o["server_port"] = 70000; })),
         "cannot unmarshal number"},
        {"TLS switch as a string", with(edited(hy2, [](ordered_json& o) { o["tls"]["enabled"] = "true"; })),
         "cannot unmarshal string"},
        {"unknown transport",
         with(edited(vless,
                     [](ordered_json& o) {
                         o["transport"] = {{"type", "h2"}};
                     })),
         "unknown transport type: h2"},
        {"ip_cidr with a leading zero",
         edited(minimal(),
                [](ordered_json& d) {
                    d["route"]["rules"] = {
                        {{"ip_cidr", {"10.0.0.1/8", "010.0.0.1"}}, {"outbound", "direct"}}};
                }),
         "010.0.0.1"},
        {"ip_cidr that is a name",
         edited(minimal(),
                [](ordered_json& d) {
                    // The field takes addresses and prefixes; a host name must be refused at the
                    // start and not be looked up.
                    d["route"]["rules"] = {{{"ip_cidr", {"example.org"}}, {"outbound", "direct"}}};
                }),
         "example.org"},
    };
    for (const Case& c : cases) {
        Devcore core;
        // "check" ends by itself for a good document as well, which the rows without an expected
        // error need: under "run" an accepted document would keep the core going and there would
        // be no exit code to compare.
        const int code = core.runToEnd(QByteArray::fromStdString(c.document.dump()),
                                       {"check", "-c", core.path("config.json")});
        const QString error = core.standardError();
        // An accepted document has no message to look for, so the remaining checks are skipped.
        // The error output is still printed if the exit code is wrong.
        if (!c.says) {
            EXPECT_EQ(code, 0) << c.name << ": " << error.toStdString();
            continue;
        }
        EXPECT_EQ(code, 1) << c.name;
        // The fatal line must open the output, so no other log line may come before the refusal.
        EXPECT_TRUE(error.startsWith(QLatin1String("FATAL[0000] "))) << c.name << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.says))) << c.name << ": " << error.toStdString();
    }
}

TEST(DevcoreDocuments, RefusesBadCommandLines) {
    Devcore core;
    // A document that is valid by itself, so the exit codes below depend on the arguments alone.
    const QByteArray document = QByteArray::fromStdString(minimal().dump());
    // Three different faults: no configuration given, an unknown command, and an unknown option
    // after an otherwise complete "run".
    for (const QStringList& arguments :
         {QStringList{"run"}, QStringList{"serve", "-c", "x"}, QStringList{"run", "-c", "x", "--colour"}}) {
        EXPECT_NE(core.runToEnd(document, arguments), 0) << arguments.join(' ').toStdString();
    }
    EXPECT_TRUE(core.standardError().contains("Usage"));
    // The counterpart to the loop: with the same document, well-formed command lines must end with
    // 0.
    EXPECT_EQ(core.runToEnd(document, {"check", "-c", core.path("config.json")}), 0);
    EXPECT_EQ(core.runToEnd(document, {"version"}), 0);
}

TEST(DevcoreDocuments, ReportsAPortInUseLikeTheRealCore) {
    // Keeps listening until the test ends. The port must stay occupied through both runs, so this
    // object has to outlive the loop.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const std::string port = std::to_string(taken.serverPort());

    // Two documents lead to the same occupied port by different ways: here through the mixed
    // inbound, below through the control API. In the second one the inbound keeps port 0, so the
    // controller is the only listener that can collide.
    ordered_json inbound = minimal();
    inbound["inbounds"][0]["listen_port"] = taken.serverPort();
    ordered_json controller = minimal();
    controller["experimental"] = {
        {"clash_api", {{"external_controller", "127.0.0.1:" + port}, {"secret", "x"}}}};
    for (const ordered_json& document : {inbound, controller}) {
        Devcore core;
        EXPECT_EQ(core.runToEnd(QByteArray::fromStdString(document.dump())), 1);
        EXPECT_TRUE(core.standardError().contains(
            QString::fromStdString("listen tcp 127.0.0.1:" + port + ": bind: address already in use")))
            << core.standardError().toStdString();
    }
}

// The document the program writes for a normal run (tunnel, DNS, rule sets, groups), on free ports.
TEST(DevcoreDocuments, RunsTheProgramsOwnDocument) {
    // Runs a full document end to end: the rule-set files are written first, then the core starts
    // with ports chosen by makeDocument, and after that the control API, the proxy port and the
    // log file are examined in turn.
    Devcore core;
    const QString rules = core.path("rules"), coreDir = core.path("core");
    // The test creates the folder for the rule sets but not coreDir, although the log and the
    // cache file are to go there.
    QDir().mkpath(rules);
    // One small set is enough: the same content goes into four files, since the document needs
    // each tag to lead to a decodable file and no check below depends on which rule matches.
    RuleSet set;
    RuleSetRule rule;
    rule.domainSuffix = QStringList{"gosuslugi.ru"};
    set.rules.push_back(rule);
    // This list gives the file names and tags in the loop and is also the "rule_set" value of a
    // route rule, so a tag cannot be used there without being declared.
    const ordered_json sets = {"geosite-category-ru", "geosite-category-gov-ru", "geoip-ru",
                               "geosite-ru-available-only-inside"};
    ordered_json ruleSets = ordered_json::array();
    for (const auto& name : sets) {
        const QString path = rules + "/" + QString::fromStdString(name.get<std::string>()) + ".srs";
        // The file object is local to the loop body, so it is closed and its buffer written out
        // before the core starts.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(encodeRuleSet(set));
        ruleSets.push_back(
            {{"type", "local"}, {"tag", name}, {"format", "binary"}, {"path", path.toStdString()}});
    }
    // Declared outside makeDocument because the checks after the start need the ports that the
    // latest call wrote into the document.
    quint16 proxyPort = 0, apiPort = 0;
    // A braced list with a single string makes an array of one and not a plain string, which is
    // the form the matching fields below are given.
    const ordered_json forced = {"velmora.example"};
    // This list, like "forced" and "suffixes", is used in both the DNS rules and the route rules.
    // The two must agree: traffic sent to "direct" is resolved by "dns-direct", and forced names
    // use "dns-remote" and "proxy".
    const ordered_json processes = {"Steam.exe", "steam.exe"};
    const ordered_json suffixes = {"ru", "su", "xn--p1ai", "moscow", "tatar"};
    // Order matters in the route rules, as the first match that decides a connection wins. UDP
    // port 443 to a forced name is rejected before the rule that sends forced names to "proxy",
    // which would otherwise take it. In the same way the general rejection of UDP port 443 stands
    // before the rule that hands the remaining UDP to the "udp" group.
    auto makeDocument = [&] {
        proxyPort = freePort();
        apiPort = freePort();
        return ordered_json{
            {"log",
             {{"level", "info"}, {"timestamp", true}, {"output", (coreDir + "/core.log").toStdString()}}},
            {"dns",
             {{"servers",
               {{{"type", "https"}, {"tag", "dns-remote"}, {"server", "9.9.9.9"}, {"detour", "proxy"}},
                {{"type", "local"}, {"tag", "dns-direct"}}}},
              {"rules",
               {{{"domain_suffix", forced}, {"server", "dns-remote"}},
                {{"process_name", processes}, {"server", "dns-direct"}},
                {{"domain_suffix", suffixes}, {"server", "dns-direct"}},
                {{"rule_set",
                  {"geosite-category-ru", "geosite-category-gov-ru", "geosite-ru-available-only-inside"}},
                 {"server", "dns-direct"}}}},
              {"final", "dns-remote"},
              {"strategy", "ipv4_only"}}},
            {"inbounds",
             {{{"type", "tun"},
               {"tag", "tun-in"},
               {"interface_name", "TORVEX"},
               {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
               {"mtu", 9000},
               {"auto_route", true},
               {"strict_route", true},
               {"stack", "mixed"}},
              {{"type", "mixed"}, {"tag", "local-in"}, {"listen", "127.0.0.1"}, {"listen_port", proxyPort}}}},
            {"outbounds",
             {{{"type", "selector"},
               {"tag", "proxy"},
               {"outbounds", {"auto", "relay", "udp-fast-1", "Relay-1", "hy"}},
               {"default", "auto"},
               {"interrupt_exist_connections", true}},
              {{"type", "urltest"},
               {"tag", "auto"},
               {"outbounds", {"udp-fast-1", "hy"}},
               {"url", "http://127.0.0.1:9/generate_204"},
               {"interval", "1m"},
               {"tolerance", 100},
               {"idle_timeout", "30m"},
               {"interrupt_exist_connections", false}},
              {{"type", "urltest"},
               {"tag", "relay"},
               {"outbounds", {"Relay-1"}},
               {"url", "http://127.0.0.1:9/generate_204"},
               {"interval", "1m"},
               {"tolerance", 100},
               {"idle_timeout", "30m"},
               {"interrupt_exist_connections", false}},
              {{"type", "urltest"},
               {"tag", "udp-fast"},
               {"outbounds", {"hy"}},
               {"url", "http://127.0.0.1:9/generate_204"},
               {"interval", "1m"},
               {"tolerance", 100},
               {"idle_timeout", "30m"},
               {"interrupt_exist_connections", false}},
              {{"type", "selector"},
               {"tag", "udp"},
               {"outbounds", {"udp-fast", "proxy"}},
               {"default", "udp-fast"},
               {"interrupt_exist_connections", true}},
              {{"type", "vless"},
               {"tag", "udp-fast-1"},
               {"server", "198.51.100.1"},
               {"server_port", 443},
               {"uuid", "3f7e2d10-6b5a-4c8e-9d21-7e0f5a6b8c34"},
               {"flow", "xtls-rprx-vision"},
               {"tls", {{"enabled", true}, {"server_name", "a.example"}}}},
              {{"type", "hysteria2"},
               {"tag", "hy"},
               {"server", "198.51.100.2"},
               {"server_port", 443},
               {"password", "x"},
               {"tls", {{"enabled", true}, {"server_name", "b.example"}}}},
              {{"type", "vless"},
               {"tag", "Relay-1"},
               {"server", "198.51.100.3"},
               {"server_port", 443},
               {"uuid", "3f7e2d10-6b5a-4c8e-9d21-7e0f5a6b8c34"}},
              {{"type", "direct"}, {"tag", "direct"}}}},
            {"route",
             {{"rules",
               {{{"action", "sniff"}},
                {{"protocol", "dns"}, {"action", "hijack-dns"}},
                {{"ip_is_private", true}, {"outbound", "direct"}},
                {{"process_name", {"torvex-xray.exe"}}, {"outbound", "direct"}},
                {{"domain_suffix", forced}, {"network", {"udp"}}, {"port", {443}}, {"action", "reject"}},
                {{"domain_suffix", forced}, {"outbound", "proxy"}},
                {{"ip_cidr", {"203.0.113.10/32"}}, {"outbound", "proxy"}},
                {{"process_name", processes}, {"outbound", "direct"}},
                {{"domain_suffix", suffixes}, {"outbound", "direct"}},
                {{"rule_set", sets}, {"outbound", "direct"}},
                {{"network", {"udp"}}, {"port", {443}}, {"action", "reject"}},
                {{"network", {"udp"}}, {"outbound", "udp"}}}},
              {"rule_set", ruleSets},
              {"final", "proxy"},
              {"auto_detect_interface", true},
              {"default_domain_resolver", "dns-direct"}}},
            {"experimental",
             {{"cache_file", {{"enabled", true}, {"path", (coreDir + "/cache.db").toStdString()}}},
              {"clash_api",
               {{"external_controller", "127.0.0.1:" + std::to_string(apiPort)}, {"secret", "k"}}}}}};
    };
    ASSERT_TRUE(core.startRetrying(makeDocument)) << core.standardError().toStdString();

    // Built only after the start, when apiPort has its final value; the key equals the "secret" in
    // the document.
    const Api api(apiPort, "k");
    // A selector takes its "default" member at the start, so these two answers need no waiting for
    // a URL-test round.
    EXPECT_EQ(api.now("proxy"), "auto");
    EXPECT_EQ(api.now("udp"), "udp-fast");
    WebServer web(QByteArray("hello"));
    // Goes through the mixed inbound, and that accepted connection is what produces the log line
    // looked for below.
    const HttpResult page = httpRequest("GET", QUrl(web.url()), {}, {}, httpProxy(proxyPort));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "hello");

    // The log goes to the configured file, one info line per accepted connection.
    QFile log(coreDir + "/core.log");
    // The core is still running at this point and the file is read once, without waiting, so the
    // line has to be on disk by the time the page has been answered.
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(
        QStringLiteral("INFO inbound/mixed[local-in]: inbound connection to 127.0.0.1:%1").arg(web.port())))
        << text.toStdString();
}

// The bootstrap document: five mixed inbounds routed by inbound to vless outbounds, "-D" as working folder.
TEST(DevcoreDocuments, RunsTheBootstrapDocument) {
    // Five inbounds lead to five outbounds, two of which are blocked. Index i stands for the same
    // inbound in ports, tags and expected, so a new inbound must be added to the three arrays and
    // to the loop bounds alike.
    Devcore core;
    quint16 ports[5] = {};
    const char* const tags[] = {"b-reality", "b-grpc", "b-relay0", "b-relay1", "b-relay2"};
    // The server name is the one thing that varies; the reality key, short id and fingerprint are
    // the same for the five outbounds.
    auto tls = [](const char* name) {
        return ordered_json{{"enabled", true},
                            {"server_name", name},
                            {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                            {"reality",
                             {{"enabled", true},
                              {"public_key", "zUs6UShSMcActqGI6S_zAQum-ix3gYIhYodTVmOD7YU"},
                              {"short_id", "6b3f91c7"}}}};
    };
    // Overwrites ports at each call. makeDocument calls it again for a new attempt, so ports
    // matches the document built last, while the outbounds and rules hold no ports and are built
    // once.
    auto makeInbounds = [&] {
        ordered_json inbounds = ordered_json::array();
        for (int i = 0; i < 5; ++i) {
            ports[i] = freePort();
            inbounds.push_back(
                {{"type", "mixed"}, {"tag", tags[i]}, {"listen", "127.0.0.1"}, {"listen_port", ports[i]}});
        }
        return inbounds;
    };
    ordered_json outbounds = {{{"type", "vless"},
                               {"tag", "reality"},
                               {"server", "198.51.100.7"},
                               {"server_port", 443},
                               {"uuid", "5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
                               {"flow", "xtls-rprx-vision"},
                               {"tls", tls("a.example")}},
                              {{"type", "vless"},
                               {"tag", "grpc"},
                               {"server", "198.51.100.7"},
                               {"server_port", 2053},
                               {"uuid", "5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
                               {"tls", tls("b.example")},
                               {"transport", {{"type", "grpc"}, {"service_name", "e1f93c05b7"}}}}};
    // "b-reality" gets no rule of its own and so falls through to "final", which names the
    // outbound "reality". The four other inbounds are matched by tag.
    ordered_json rules = {{{"inbound", {"b-grpc"}}, {"outbound", "grpc"}}};
    for (int i = 0; i < 3; ++i) {
        const std::string tag = "relay" + std::to_string(i);
        outbounds.push_back({{"type", "vless"},
                             {"tag", tag},
                             {"server", "192.0.2.1"},
                             {"server_port", 443},
                             {"uuid", "5b0e8c1a-7d2f-4e3b-9a61-0c4d8f2e7b15"},
                             {"flow", "xtls-rprx-vision"},
                             {"tls", tls("c.example")}});
        // Pairs inbound "b-relay0" with outbound "relay0", and so on up to 2. Both names are
        // formed from the same i, so the numbering of the outbounds must follow that of the
        // inbound tags.
        rules.push_back({{"inbound", {"b-relay" + std::to_string(i)}}, {"outbound", tag}});
    }
    auto makeDocument = [&] {
        return ordered_json{{"log", {{"level", "warn"}}},
                            {"inbounds", makeInbounds()},
                            {"outbounds", outbounds},
                            {"route", {{"rules", rules}, {"final", "reality"}}}};
    };
    // The keys are outbound tags, not inbound tags: "relay1" here concerns what enters through
    // "b-relay1". Set before the start, so the first request already meets the block.
    core.setConditions({{"reality", "block"}, {"relay1", "block"}});
    // The test does not create this folder itself, so finding it after the start shows that a
    // working folder need not exist beforehand.
    const QString folder = core.path("bootstrap");
    ASSERT_TRUE(core.startRetrying(makeDocument, {"-D", folder})) << core.standardError().toStdString();
    EXPECT_TRUE(QDir(folder).exists());

    WebServer web(QByteArray("ok"));
    // In the order of tags: "b-reality" ends at the blocked "reality" and fails, "b-grpc" and
    // "b-relay0" pass, "b-relay1" ends at the blocked "relay1" and fails, "b-relay2" passes. A
    // block must not spread to a neighbour, even though the three relays share one server address.
    const bool expected[] = {false, true, true, false, true};
    for (int i = 0; i < 5; ++i) {
        const HttpResult page = httpRequest("GET", QUrl(web.url()), {}, {}, httpProxy(ports[i]));
        // Compares success with success, so a blocked path may fail with whatever status it likes
        // as long as it is not 200.
        EXPECT_EQ(page.status == 200, expected[i]) << tags[i] << " answered " << page.status;
    }
}

} // namespace
