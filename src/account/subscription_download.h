#pragma once

#include "common/cancellation.h"

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>

class VpnController;

// Where the subscription behind a "sub_url" is fetched: the trimmed link with ".json" before its
// query (unchanged when it already ends with ".json").
QString subscriptionDownloadAddress(const QString& subUrl);

// Downloads the subscription of "sub_url", stores it and returns it: directly while connected,
// else through the bootstrap tunnels and then directly. The ".xray" document is fetched beside it.
// Throws UserError with the text to show. `bootstrapCore` empty: the main core beside the program.
// `cancel` calls off its requests and bootstrap run (it then fails at once). A sign-out meanwhile
// keeps it from storing anything: the document belongs to the account that is gone.
QCoro::Task<nlohmann::ordered_json> downloadSubscription(VpnController& controller,
                                                         QString bootstrapCore = {}, CancelToken cancel = {});

// Fetches "sub_url" + ".xray" directly and hands its object to the auxiliary core; never fails.
// Completes when the fetch has ended.
QCoro::Task<> fetchXrayDocument(VpnController& controller);
