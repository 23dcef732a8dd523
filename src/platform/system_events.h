#pragma once

#include <QObject>
#include <memory>

// What the system says about the path to the network: it woke from sleep, or its default network
// changed. A tunnel may have broken silently at either moment. Nothing is listened to before
// start(), so a program that never connects pays nothing for it.
class SystemEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Begins listening; later calls do nothing. This base listens to nothing (tests emit by hand).
    virtual void start() {}

signals:
    void resumedFromSleep();
    void networkChanged();
};

// The listener for the system this program was built for.
std::unique_ptr<SystemEvents> createSystemEvents();

// Emits `networkChanged` of `events` whenever the system's network information reports a change
// of reachability or transport medium, where Qt has a backend for this system.
void watchDefaultNetwork(SystemEvents& events);
