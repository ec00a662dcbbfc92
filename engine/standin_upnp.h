// Removal of the UPnP port mapping (stand-in until the gateway code lands).
#pragma once

struct PLOCAL;

// Deletes the port mapping added at start-up. 0.
int upnp_remove_mapping(PLOCAL* local);
