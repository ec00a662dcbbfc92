// vesko-station: the station program.
#include "engine/loop/net.h"
#include "station/station.h"

int main(int argc, char** argv)
{
    // A descriptor value of 0 means "none" in the engine: never hand 0..2 to a socket.
    net_guard_std_descriptors();
    return station_main(argc, argv);
}
