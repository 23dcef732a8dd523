#include "diagnostics_report.h"

#include "engine/vpn_controller.h"

// Placeholder until the full report lands: the state line only.
QCoro::Task<QString> buildDiagnosticsReport(VpnController& controller) {
    co_return QStringLiteral("TORVEX 1.0.29\nстатус: ") + toString(controller.state().status) +
        QStringLiteral("\n");
}
