#include "font_warm_up.h"

#include <thread>

#ifdef TORVEX_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

struct FontWarmUp::Thread {
    std::thread thread;
};

FontWarmUp::FontWarmUp() {
#ifdef TORVEX_HAVE_FONTCONFIG
    // Parsing the configuration and reading the font caches takes a few milliseconds of the
    // start; fontconfig is thread-safe and the toolkit's own FcInit finds the result.
    m_thread = std::make_unique<Thread>();
    m_thread->thread = std::thread([] { FcInit(); });
#endif
}

FontWarmUp::~FontWarmUp() {
    wait();
}

void FontWarmUp::wait() {
    if (m_thread && m_thread->thread.joinable())
        m_thread->thread.join();
}
