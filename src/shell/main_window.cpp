#include "main_window.h"

#include "common/detach.h"
#include "engine/vpn_controller.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QString statusText(VpnStatus status) {
    switch (status) {
    case VpnStatus::Disconnected:
        return QStringLiteral("Отключено");
    case VpnStatus::Connecting:
        return QStringLiteral("Подключение…");
    case VpnStatus::Connected:
        return QStringLiteral("Подключено");
    case VpnStatus::Reconnecting:
        return QStringLiteral("Переподключение…");
    }
    return {};
}

} // namespace

MainWindow::MainWindow(VpnController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_status(new QLabel(this)), m_error(new QLabel(this)),
      m_toggle(new QPushButton(this)) {
    setWindowTitle(QStringLiteral("TORVEX"));
    setMinimumSize(380, 520);
    resize(420, 720);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("TORVEX"), this);
    title->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: 700;"));
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title);
    layout->addStretch(1);
    layout->addWidget(m_status, 0, Qt::AlignHCenter);
    layout->addWidget(m_toggle, 0, Qt::AlignHCenter);
    layout->addWidget(m_error);
    layout->addStretch(2);

    QObject::connect(m_toggle, &QPushButton::clicked, this, [this] { detach(m_controller.toggle()); });
    QObject::connect(&m_controller, &VpnController::changed, this, &MainWindow::refresh);
    refresh();
}

void MainWindow::refresh() {
    const VpnState& state = m_controller.state();
    m_status->setText(statusText(state.status));
    const bool off = state.status == VpnStatus::Disconnected;
    m_toggle->setText(off ? QStringLiteral("Подключить VPN") : QStringLiteral("Отключить VPN"));
    m_error->setText(state.lastError.value_or(QString()));
    m_error->setVisible(state.lastError.has_value());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    emit exitRequested();
}
