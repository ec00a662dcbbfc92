// Entry of the client program: the command line, the restart cycles of "init"
// mode and the program's own listener.
#ifndef VESKO_CLIENT_CLIENT_MAIN_H
#define VESKO_CLIENT_CLIENT_MAIN_H

#include <string>
#include <vector>

#include "client/include/vesko/vesko.h"

// The program's listener: it takes every event and ignores it (the engine
// prints its own status lines).
class CVeskoLister : public IVeskoListener {
public:
    void on_inited(const char*) override {}
    void on_start(const char*) override {}
    void on_prepared(const char*) override {}
    void on_info(const char*) override {}
    void on_stop(const char*) override {}
    void on_quit(const char*) override {}
};

int client_main(int argc, char** argv);
void client_on_signal(int sig);

// The command line as words, argv[0] first. Each call works on its own copy of
// the words, so a cycle of "init" mode sees the command line unchanged.
int client_parse_args(CVesko* handle, const std::vector<std::string>& args);
// Options and positional words; args[0] plays the program name.
int client_parse_options(CVesko* handle, const std::vector<std::string>& args);
int client_parse_cache_suboptions(CVesko* handle, const std::string& value);
void client_usage(const char* program);

// Environment alternatives to the command-line secrets: the same forms as
// -u (user:password) and -A (item1:item2:item3), used when that option is not
// given, so that neither the password nor the session key shows in the
// process list.
constexpr const char* kClientEnvAuth = "VESKO_AUTH";
constexpr const char* kClientEnvAccess = "VESKO_ACCESS";

// Process-wide: 1 while "init" mode restarts the engine after each quit.
int client_restart_flag();

#endif
