// Replies of the core's control API: /proxies/{group}, delay, /proxies, /connections, /traffic.
#include "engine/control_api_client.h"
#include "fuzz_support.h"
#include "net/http_request.h"

#include <nlohmann/json.hpp>

// Hands one input to the text parsers under two charsets and to the others as raw bytes; nothing
// is caught, so an escaping exception ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body = fuzz::bytes(data, size);
    for (const QByteArray& contentType :
         {QByteArray("application/json"), QByteArray("text/plain; charset=latin1")}) {
        const QString text = decodeByContentType(body, contentType);
        ControlApiClient::parseCurrentMember(text);
        ControlApiClient::parseDelay(text);
        ControlApiClient::parseLastDelays(text);
    }
    ControlApiClient::parseConnections(body);
    // Splitting keeps empty parts, so "a\n\nb" also gives the parser an empty line.
    for (const QByteArray& line : body.split('\n'))
        ControlApiClient::parseTrafficLine(line.trimmed());
    return 0;
}
