#include "route_selection.h"

#include "control_api_client.h"
#include "vpn_controller.h"

QCoro::Task<QHash<QString, int>> measureAllProtocols(VpnController& controller,
                                                     std::shared_ptr<ControlApiClient> client) {
    if (!client || controller.state().phoneHost)
        co_return QHash<QString, int>();
    // All probes run at the same time; each is bounded by the client's own limits.
    QList<QString> tags;
    std::vector<QCoro::Task<int>> probes;
    for (const ProtocolEntry& entry : controller.state().protocols) {
        tags << entry.tag;
        probes.push_back(client->measureDelay(entry.tag));
    }
    QHash<QString, int> results;
    for (qsizetype i = 0; i < tags.size(); ++i)
        results.insert(tags[i], co_await std::move(probes[size_t(i)]));

    QList<ProtocolEntry>& protocols = controller.mutableState().protocols;
    for (auto it = results.cbegin(); it != results.cend(); ++it) {
        for (ProtocolEntry& entry : protocols) {
            if (entry.tag == it.key()) {
                entry.delay = it.value();
                break;
            }
        }
    }
    controller.notify();
    co_return QHash<QString, int>(results);
}
