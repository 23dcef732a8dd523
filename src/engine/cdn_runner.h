#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

// The auxiliary core that carries the CDN transport.
class CdnRunner {
public:
    virtual ~CdnRunner() = default;
    // Writes its files when the subscription offers the CDN transport; true when it is needed.
    virtual QCoro::Task<bool> prepareCdn() = 0;
    virtual QCoro::Task<> startCdn() = 0;
    virtual QCoro::Task<> stopCdn() = 0;
    // It ended on its own after a start and has not been started again: its route is down.
    virtual bool exitedOnItsOwn() const { return false; }
    // The useful end of its log for the support report: the last `tailLines` lines.
    virtual QString logTail(int tailLines) const {
        (void)tailLines;
        return {};
    }
};
