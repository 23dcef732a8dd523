#include "font_preparation.h"

#include "platform/heap_tuning.h"
#include "theme.h"

#include <QFontDatabase>
#include <QResource>
#include <thread>

namespace theme {

struct FontPreparation::Thread {
    std::thread thread;
};

FontPreparation::FontPreparation() : m_thread(std::make_unique<Thread>()) {
    m_thread->thread = std::thread([] {
        // Registering resets the font tables; done here, before any text is laid out, it happens
        // once and off the interface thread, which waits for it only if it needs a face first.
        loadFonts();
        // The first look-up after registering reads the system's font list again; done here too.
        // Nothing more: the faces hold every character the program's own texts use, so a page
        // needs no fallback order to be drawn, and any extra work here holds the font tables'
        // lock the interface thread is about to take.
        QFontDatabase::families();
    });
}

FontPreparation::~FontPreparation() {
    if (m_thread->thread.joinable())
        m_thread->thread.join();
}

void releaseFontFilePages() {
    for (const char* file : embeddedFaceFiles()) {
        const QResource resource(QString::fromLatin1(file));
        // Only faces used in place from the program's pages; a decompressed copy is heap memory.
        if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression)
            releaseReadOnlyPages(resource.data(), std::size_t(resource.size()));
    }
}

} // namespace theme
