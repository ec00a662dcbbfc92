#include "client/client_main.h"

// client_main guards the standard descriptors before it opens anything.
int main(int argc, char** argv) { return client_main(argc, argv); }
