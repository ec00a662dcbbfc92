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
// Each start of the network environment is a run of its own (upnp_reset
// begins one). A mapping asked for by an earlier run (its probe thread may
// outlive it) is refused with -5, so that no mapping with an old run's ports
// is added behind the removal of the current one.
uint32_t upnp_run();
int upnp_add_mapping_in_run(uint32_t run, uint32_t public_ip, uint32_t local_ip, uint32_t external_port,
                            uint32_t internal_port);
// Deletes the mapping that upnp_add_mapping made (the external port it
// mapped), when one was made; afterwards no mapping is added any more. 0.
int upnp_remove_mapping(PLOCAL* local);
// Begins a new run: a mapping an earlier run left in place is deleted first
// (nothing is sent when there is none), then the saved gateway and the
// shutdown mark are forgotten.
void upnp_reset();
// Turns the gateway mapping off (0) or on (1, the default). Off, no discovery
// is sent and upnp_add_mapping returns -2.
void upnp_set_enabled(int enabled);
