// Stand-in for the UPnP mapping removal of the network environment until it
// is built.
#ifndef VESKO_CLIENT_STANDIN_UPNP_H
#define VESKO_CLIENT_STANDIN_UPNP_H

struct PLOCAL;

// Removes the gateway's port mapping made at start-up; 0.
int upnp_remove_mapping(PLOCAL* local);

#endif
