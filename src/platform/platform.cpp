/*
 * Chooses the platform class at compile time and creates the event listener on first request.
 */
#include "platform.h"

#include "system_events.h"

#include <QtGlobal>

// Defined here because the unique_ptr member needs the complete SystemEvents type to delete it.
Platform::Platform() = default;
Platform::~Platform() = default;

SystemEvents& Platform::systemEvents() {
    if (!m_systemEvents)
        m_systemEvents = createSystemEvents();
    return *m_systemEvents;
}

#ifdef Q_OS_WIN
#include "windows_platform.h"
std::unique_ptr<Platform> createPlatform() {
    return std::make_unique<WindowsPlatform>();
}
#else
#include "linux_platform.h"
std::unique_ptr<Platform> createPlatform() {
    return std::make_unique<LinuxPlatform>();
}
#endif
