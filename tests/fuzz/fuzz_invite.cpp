// Invite codes and links as given on the command line, in "pending-link.txt" or typed in.
#include "account/device_link.h"
#include "fuzz_support.h"

#include <QRegularExpression>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::optional<QString> code = normalizeInviteCode(QString::fromUtf8(fuzz::bytes(data, size)));
    static const QRegularExpression rule(QStringLiteral("^[A-Za-z0-9_-]{6,64}$"));
    if (code && !rule.match(*code).hasMatch())
        std::abort();
    return 0;
}
