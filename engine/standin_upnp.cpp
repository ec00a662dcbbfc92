// Stand-in for the UPnP mapping removal: nothing was mapped. The network
// environment's gateway code replaces this file.
#include "engine/standin_upnp.h"

int upnp_remove_mapping(PLOCAL* local) {
  (void)local;
  return 0;
}
