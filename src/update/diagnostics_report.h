#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

class VpnController;

// The plain-text support report: program state, the core's view and the end of its log.
QCoro::Task<QString> buildDiagnosticsReport(VpnController& controller);
