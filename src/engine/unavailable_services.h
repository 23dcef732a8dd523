#pragma once

#include "controller_services.h"

class VpnController;

// Stand-ins used until the real services are plugged into the controller: the tunnel cannot
// start, account operations report that they are not available, update jobs do nothing.
std::unique_ptr<TunnelEngine> makeUnavailableTunnelEngine(VpnController& controller);
std::unique_ptr<AccountLink> makeUnavailableAccountLink();
std::unique_ptr<UpdateJobs> makeNoUpdateJobs();
