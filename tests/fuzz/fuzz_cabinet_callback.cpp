// The request target the browser sends to the web-cabinet callback server.
#include "account/web_cabinet.h"
#include "fuzz_support.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray target = fuzz::bytes(data, size);
    const QUrl url = QUrl::fromEncoded(QByteArrayLiteral("http://127.0.0.1:1") + target);
    const std::optional<QString> stored = QStringLiteral("c3RhdGUtb2YtdGhpcy1hdHRlbXB0");
    const std::optional<QString> token = acceptedCabinetToken(url, stored);
    // Accepted only with the stored state.
    if (token && !url.query(QUrl::FullyDecoded).contains(*stored))
        std::abort();
    acceptedCabinetToken(url, std::nullopt);
    return 0;
}
