#pragma once

#include <QHash>
#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

class ControlApiClient;
class VpnController;

// Measures every protocol of the subscription at once and stores each delay on the first entry
// with that tag. Nothing is measured without a control client or on the phone route.
QCoro::Task<QHash<QString, int>> measureAllProtocols(VpnController& controller,
                                                     std::shared_ptr<ControlApiClient> client);
