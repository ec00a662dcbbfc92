#include "base/trace_file.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

FILE *trace_file_open(const char *variable)
{
    const char *path = std::getenv(variable);
    if (!path || !*path)
        return nullptr;
    const std::string name = std::string(path) + "." + std::to_string(getpid());
    FILE *t = std::fopen(name.c_str(), "w");
    if (t)
        std::setvbuf(t, nullptr, _IOFBF, 1 << 16);
    return t;
}
