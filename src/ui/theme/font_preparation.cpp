#include "font_preparation.h"

#include "theme.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <thread>

namespace theme {

struct FontPreparation::Thread {
    std::thread thread;
};

FontPreparation::FontPreparation() : m_thread(std::make_unique<Thread>()) {
    m_thread->thread = std::thread([] {
        // Only lookups: registering fonts stays on the interface thread (it resets the caches of
        // the thread that does it).
        for (const QString& family : {interFamily, QStringLiteral("Roboto Condensed")})
            QFontDatabase::styles(family);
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
