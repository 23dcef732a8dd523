#pragma once

#include <memory>

namespace theme {

// Registers the theme's embedded faces and reads the system's font list on a background thread,
// while the start-up builds the controller and the window: both are shared by all threads, so
// the first layout on the interface thread finds them ready. Start it right after the application
// object; it waits for its thread on the way out, before the application object goes.
class FontPreparation {
public:
    FontPreparation();
    ~FontPreparation();

    FontPreparation(const FontPreparation&) = delete;
    FontPreparation& operator=(const FontPreparation&) = delete;

private:
    struct Thread;
    std::unique_ptr<Thread> m_thread;
};

// Registering reads every embedded face in full; afterwards only a few of their pages are read
// now and then. Drops the rest from memory once the first frames are drawn.
void releaseFontFilePages();

} // namespace theme
