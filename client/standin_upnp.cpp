// Stand-in: no mapping is ever added in this build, so none is removed.
#include "client/standin_upnp.h"

int upnp_remove_mapping(PLOCAL* local) {
    (void)local;
    return 0;
}
