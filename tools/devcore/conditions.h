#pragma once

#include <QString>

// How a simulated outbound (a protocol this core cannot speak) behaves right now, read from the
// JSON file named by TORVEX_DEVCORE_CONDITIONS: tag -> "direct" | "block" | delay in ms.
struct Condition {
    bool blocked = false;
    int delayMs = 50; // what a probe answers; traffic goes direct
};

// Re-reads the file on every call so that tests can change it while the core runs.
Condition conditionFor(const QString& tag);
