// The station's process-wide records, shared by the program front, the run
// thread and the source readers.
#include "station/station.h"

PSTATIONOPTS station_opts;
const char* auth_url = nullptr;
PCHANNEL station_channel;
