// The command lines of both programs through their parsers: the station's
// options and positional words (and the source-address helpers that read its
// fifth word), the client's options with the -K sub-options and the
// environment values that stand in for -u and -A.
//
// Input: one byte choosing the program and which environment values to set,
// then the words, separated by NUL bytes. With an environment value chosen,
// the first word is its text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "client/client_main.h"
#include "client/include/vesko/vesko.h"
#include "station/station.h"

namespace {

std::vector<std::string> split_words(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(char(data[i]));
        }
    }
    words.push_back(word);
    return words;
}

void station_words(std::vector<std::string>& words) {
    std::vector<char*> argv;
    std::string program = "vesko-station";
    argv.push_back(program.data());
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    PSTATIONARGS args;
    if (station_parse_args(int(argv.size() - 1), argv.data(), &args) != 0) return;
    // Every text the parser hands on points into the words or its own storage.
    if (!args.opts.broker || !args.opts.channel_name || !args.source || !args.opts.bind_address) abort();
    // A cut period taken is the default or one the cutter carries.
    const uint32_t cut = args.opts.cut_period;
    if (cut != 0 && (cut < kCutPeriodMinMs || cut > kCutPeriodMaxMs)) abort();
    const int kind = station_source_kind(args.source, args.opts.encapsulation);
    if (kind < kSourceFfmpeg || kind > kSourceFile) abort();
    std::string host, port, path;
    if (station_split_http_source(args.source, &host, &port, &path) &&
        host.size() + port.size() + path.size() > std::string(args.source).size())
        abort();
}

void client_words(std::vector<std::string>& words, bool init_mode) {
    std::vector<std::string> args = {"vesko"};
    if (init_mode) args.push_back("init");
    args.insert(args.end(), words.begin(), words.end());
    CVesko handle;
    client_parse_args(&handle, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    log_quiet = 1;
    if (size < 1 || size > 4096) return 0;
    const uint8_t mode = data[0];
    std::vector<std::string> words = split_words(data + 1, size - 1);
    unsetenv(kClientEnvAuth);
    unsetenv(kClientEnvAccess);
    if (mode & 1) {
        station_words(words);
        return 0;
    }
    // Client: bit 1 sets VESKO_AUTH, bit 2 VESKO_ACCESS from the first word.
    if ((mode & 6) && !words.empty()) {
        if (mode & 2) setenv(kClientEnvAuth, words.front().c_str(), 1);
        if (mode & 4) setenv(kClientEnvAccess, words.front().c_str(), 1);
        words.erase(words.begin());
    }
    client_words(words, (mode & 8) != 0);
    return 0;
}
