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

    // Monitoring while connected.
    ms routeStatusEvery{5'000};
    ms healthTickEvery{20'000};
    ms gameScanEvery{10'000};

    // Account synchronisation retry.
    ms accountRetry{30'000};
    ms accountRetryNotApproved{300'000};

    // Reconnect back-off: first wait, doubled after every failure up to the cap.
    ms reconnectFirstDelay{2'000};
    ms reconnectMaxDelay{60'000};
};
