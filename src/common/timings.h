#pragma once

#include <chrono>

// Every interval and limit of the program in one place, so tests can run them in milliseconds.
struct Timings {
    using ms = std::chrono::milliseconds;

    // Process lifetime jobs.
    ms pendingLinkPoll{2'000};
    ms subscriptionRefresh{std::chrono::hours(6)};
    ms firstUpdateCheck{15'000};
    ms updateCheckEvery{std::chrono::hours(1)};

    // Updates: the manifest (connect, first byte of the answer), the installer download's
    // connect and the longest silence within it, and the report's probe through the local proxy.
    ms manifestConnectLimit{10'000};
    ms manifestFirstByteLimit{15'000};
    ms installerConnectLimit{15'000};
    ms installerStallLimit{60'000};
    ms reportProbeConnectLimit{8'000};
    ms reportProbeLimit{12'000};

    // Monitoring while connected.
    ms routeStatusEvery{5'000};
    ms healthTickEvery{20'000};
    ms gameScanEvery{10'000};
    // After a wake-up from sleep or a change of the default network: a health check at once, then
    // one this often for this long.
    ms healBurstEvery{5'000};
    ms healBurstFor{30'000};

    // Account synchronisation retry.
    ms accountRetry{30'000};
    ms accountRetryNotApproved{300'000};

    // Reconnect back-off: first wait, doubled after every failure up to the cap.
    ms reconnectFirstDelay{2'000};
    ms reconnectMaxDelay{60'000};

    // Core process and its start.
    ms coreStopGrace{3'000};
    ms coreReadyLimit{15'000};
    ms coreReadyPoll{300};
    ms subscriptionMaxAge{std::chrono::hours(6)};

    // Control API requests.
    ms controlVersionLimit{2'000};
    ms controlReadLimit{3'000};
    ms controlDelayLimit{8'000};
    ms trafficRetry{2'000};

    // Phone proxy probe: the connect, then each 2-byte answer.
    ms phoneConnectLimit{1'500};
    ms phoneReadLimit{2'000};

    // Rule-file refresh: at most this often, and the limits of its downloads.
    ms rulesRefreshEvery{std::chrono::hours(72)};
    ms rulesConnectLimit{10'000};
    ms ruleSetLimit{30'000};
    ms directListLimit{30'000};
    ms bypassRulesLimit{20'000};

    // Bootstrap run of the main core that reaches the backend while the tunnel is down.
    ms bootstrapListenLimit{8'000};
    ms bootstrapConnectTry{300};
    ms bootstrapConnectPause{200};
    ms bootstrapStopGrace{3'000};

    // Exit-country look-up.
    ms geoConnectLimit{8'000};
    ms geoTotalLimit{10'000};

    // Auxiliary core: how long a stopped instance gets before it is killed.
    ms cdnStopGrace{3'000};

    // Backend requests: the VPN backend (one attempt; the unlink at sign-out as a whole), the token
    // renewal, and the TCP reachability probes that explain a backend without an answer.
    ms vpnDirectConnectLimit{10'000};
    ms vpnTunnelConnectLimit{8'000};
    ms vpnAttemptLimit{15'000};
    ms unlinkLimit{20'000};
    ms accountRefreshLimit{15'000};
    ms reachabilityConnectLimit{5'000};
    // A token older than this is renewed at the next link step; exactly this old is still fresh.
    ms tokenFreshFor{std::chrono::hours(12)};

    // Subscription download and the ".xray" document beside it.
    ms subscriptionConnectLimit{10'000};
    ms subscriptionLimit{20'000};
    ms xrayConnectLimit{8'000};
    ms xrayLimit{25'000};

    // Link step: the quiet one waits this long first; download try n waits n times the step.
    ms quietLinkDelay{3'000};
    ms linkDownloadStep{3'000};

    // Account service: sign-in requests and how long the web-cabinet sign-in waits for the browser.
    ms accountLoginLimit{20'000};
    ms accountRegisterLimit{25'000};
    ms accountIdentityLimit{15'000};
    ms cabinetWait{std::chrono::minutes(15)};
};
