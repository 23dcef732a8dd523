#pragma once

#include <memory>

// Loads the system's font configuration on a background thread, started before the toolkit so
// the two overlap; the first text the window lays out then finds it ready. A no-op where the
// toolkit does not use fontconfig.
class FontWarmUp {
public:
    FontWarmUp();
    // Waits for the thread: the toolkit must not tear its font database down under it.
    ~FontWarmUp();
    void wait();

    FontWarmUp(const FontWarmUp&) = delete;
    FontWarmUp& operator=(const FontWarmUp&) = delete;

private:
    struct Thread;
    std::unique_ptr<Thread> m_thread;
};
