// Outputs of the Windows commands: reg query, route print, tasklist CSV.
#include "fuzz_support.h"
#include "platform/windows_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The commands' output is read as local 8-bit text.
    const QString text = QString::fromLocal8Bit(fuzz::bytes(data, size));
    windows::parseMachineGuid(text);
    windows::parseDefaultGateway(text);
    windows::parseTasklistImageNames(text);
    return 0;
}
