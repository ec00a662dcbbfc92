// UPnP port mapping on the home gateway (miniupnpc): a TCP mapping of the
// public port to this peer's local port, added at start-up by a peer behind a
// NAT and removed at shutdown. The gateway's control URL and service type are
// kept under one mutex, which the probe thread and the removal both take.
#pragma once

#include <cstdint>

struct PLOCAL;

// Adds the mapping external_port -> local_ip:internal_port ("TCP", lease "0").
// 0; -2 no gateway found; -3 no valid gateway or no external address from it;
// -4 the gateway's external address is not our public address; -5 the mapping
// was refused, or the process is already shutting down.
int upnp_add_mapping(uint32_t public_ip, uint32_t local_ip, uint32_t external_port,
                     uint32_t internal_port);
// Deletes the mapping that upnp_add_mapping made (the external port it
// mapped), when one was made; afterwards no mapping is added any more. 0.
int upnp_remove_mapping(PLOCAL* local);
// For tests: forgets the saved gateway and the shutdown mark.
void upnp_reset();
// Turns the gateway mapping off (0) or on (1, the default). Off, no discovery
// is sent and upnp_add_mapping returns -2.
void upnp_set_enabled(int enabled);
