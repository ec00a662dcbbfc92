// vesko-example: plays one channel through the programming interface for a
// while, printing every listener event, then quits from another thread.
//
//   vesko-example <address> [seconds] [playport]
//
// The address is one that start() takes: vskp://host:port/<id> or a
// vesko://... address. (The vesko program's command line also plays
// http://host:port/<id>; start() queues any other form without a word and the
// engine drops it, so this program refuses it itself.)
#include <vesko/vesko.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

class PrintingListener : public IVeskoListener {
public:
    void on_inited(const char* json) override { print("inited", json); }
    void on_start(const char* json) override { print("start", json); }
    void on_prepared(const char* json) override { print("prepared", json); }
    void on_info(const char* json) override { print("info", json); }
    void on_stop(const char* json) override { print("stop", json); }
    void on_quit(const char* json) override { print("quit", json); }

private:
    static void print(const char* event, const char* json) {
        std::printf("event %s %s\n", event, json);
        std::fflush(stdout);
    }
};

// The two address forms a start command accepts.
bool start_takes(const char* address) {
    for (const char* prefix : {"vskp://", "vesko://"})
        if (std::strncmp(address, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <address> [seconds] [playport]\n", argv[0]);
        return 2;
    }
    if (!start_takes(argv[1])) {
        std::fprintf(stderr, "%s: cannot play %s: the address must begin with vskp:// or vesko://\n", argv[0],
                     argv[1]);
        return 2;
    }
    int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    CVesko vesko;
    PrintingListener listener;
    vesko.set_listener(&listener);
    vesko.set_mode(1);  // take commands from the interface
    if (argc > 3) vesko.set_play_port(std::atoi(argv[3]));
    std::printf("%s %s\n", vesko.name().c_str(), vesko.version().c_str());
    std::fflush(stdout);
    if (vesko.init(1) != 0) return 1;
    if (vesko.start(argv[1]) != 0) {
        std::fprintf(stderr, "unusable address\n");
        return 2;
    }
    // start, stop and quit may come from any thread; init and run stay on this one.
    std::thread stopper([&vesko, seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        vesko.quit();
    });
    int r = vesko.run();
    stopper.join();
    std::printf("run: %d (%s)\n", r, vesko.error_text(r).c_str());
    return r == 0 ? 0 : 1;
}
