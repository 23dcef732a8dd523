#include "font_preparation.h"

#include "theme.h"

#include <QFontMetricsF>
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
        // Fallback orders are computed per family and script on the first text measured.
        for (const QString& family : {interFamily, condensedFamily}) {
            QFont font(family);
            font.setPixelSize(14);
            QFontMetricsF(font).horizontalAdvance(QStringLiteral("Aa Жж 0"));
        }
    });
}

FontPreparation::~FontPreparation() {
    if (m_thread->thread.joinable())
        m_thread->thread.join();
}

} // namespace theme
