#pragma once

#include <qcoro/qcorotask.h>

// The auxiliary core that carries the CDN transport.
class CdnRunner {
public:
    virtual ~CdnRunner() = default;
    // Writes its files when the subscription offers the CDN transport; true when it is needed.
    virtual QCoro::Task<bool> prepareCdn() = 0;
    virtual QCoro::Task<> startCdn() = 0;
    virtual QCoro::Task<> stopCdn() = 0;
};
