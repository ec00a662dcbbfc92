#include "client/client_main.h"
#include "engine/link.h"

int main(int argc, char** argv)
{
    // A descriptor value of 0 means "none" in the engine: never hand 0..2 to a socket.
    net_guard_std_descriptors();
    return client_main(argc, argv);
}
