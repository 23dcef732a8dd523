/*
 * Connects Qt's shared network information object to one listener, or does nothing without a
 * backend.
 */
#include "system_events.h"

#include <QNetworkInformation>

void watchDefaultNetwork(SystemEvents& events) {
    if (!QNetworkInformation::loadDefaultBackend())
        return;
    QNetworkInformation* information = QNetworkInformation::instance();
    if (!information)
        return;
    const auto changed = [&events] {
        emit events.networkChanged();
    };
    // With events as the context object, Qt drops both connections when it is destroyed.
    QObject::connect(information, &QNetworkInformation::reachabilityChanged, &events, changed);
    QObject::connect(information, &QNetworkInformation::transportMediumChanged, &events, changed);
}
