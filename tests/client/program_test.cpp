// The client program as a process: command lines and exit values, the status
// lines, "init" mode over the control socket and standard input, the restart
// after quit and the end on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "client/address_fixture.h"
#include "support/fake_broker_process.h"
#include "support/fake_service_process.h"

namespace {

// Also passed as argv[0], so the usage text is expected to show this full path.
const std::string kVesko = std::string(VESKO_BIN_DIR) + "/vesko";

// A program that has ended must not end the test when it is written to.
const bool kNoSigpipe = [] {
    // Runs during static initialization, before any test. An ignored signal stays ignored across
    // fork and exec, so the started programs inherit this too.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Deadlines are counted on the monotonic clock, so a change of the wall clock can neither cut a
// wait short nor stretch it.
uint64_t mono_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// One run of the program with piped standard input and output.
class Proc {
public:
    // Standard output and standard error share one pipe, so the tests see both in the order
    // written. Each side closes the ends it does not use: a write end left open in the wrong
    // process would keep the reader from ever seeing the end of the stream.
    explicit Proc(const std::vector<std::string>& args) {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(in[0]);
            close(in[1]);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(kVesko.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kVesko.c_str(), argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and buffers copied from
            // the test process, and 127 then shows up as the exit status.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Only wait_exit sets exited_; without it the child is killed and reaped here, so that a
    // failed test leaves no process behind.
    ~Proc() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) close(stdin_);
        close(stdout_);
    }

    // Waits until the output holds the text after the position reached so
    // far; the position then moves behind it.
    bool wait_for(const std::string& text, int timeout_ms = 10000) {
        // Because the position moves on, successive calls check the order of the lines as well as
        // their presence. On failure it stays where it was.
        uint64_t end = mono_ms() + static_cast<uint64_t>(timeout_ms);
        while (true) {
            size_t at = output_.find(text, pos_);
            if (at != std::string::npos) {
                pos_ = at + text.size();
                return true;
            }
            uint64_t now = mono_ms();
            if (now >= end) return false;
            // Passing what is left of the time keeps the total within the limit, however many
            // pieces the output comes in.
            if (!read_some(static_cast<int>(end - now))) {
                at = output_.find(text, pos_);
                if (at != std::string::npos) {
                    pos_ = at + text.size();
                    return true;
                }
                return false;
            }
        }
    }

    // Waits for the process to end; its exit status, or -1.
    int wait_exit(int timeout_ms = 10000) {
        uint64_t end = mono_ms() + static_cast<uint64_t>(timeout_ms);
        while (mono_ms() < end) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                // What was written just before the end may still be in the pipe; output() would
                // lack it without this.
                while (read_some(0)) {
                }
                // Death by a signal is put above the range of exit statuses, 0 to 255: SIGKILL, 9,
                // gives 1009.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            // Reading while waiting keeps a full pipe from blocking the child, which would then
            // never end.
            read_some(20);
        }
        return -1;
    }

    // A child that has ended is reaped by this very call, and wait_exit could no longer get its
    // status, so use it where the process should still be alive.
    bool running() { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    void signal(int sig) { kill(pid_, sig); }
    void write_line(const std::string& line) {
        ASSERT_EQ(write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    const std::string& output() const { return output_; }
    std::string rest() const { return output_.substr(pos_); }

private:
    // Makes at most one read. False covers a time-out, an error and the end of the stream alike.
    bool read_some(int timeout_ms) {
        struct pollfd p = {stdout_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = read(stdout_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    bool exited_ = false;
    std::string output_;
    size_t pos_ = 0;
};

// One connection carries one command. The answer is whatever arrives until the other side closes
// or stays silent for 3 s; that limit applies to each wait, not to the whole.
std::string ask(const std::string& path, const std::string& text) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return "<no connect>";
    }
    (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[128];
    while (true) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

// Sends the text again on each try, up to 100 times with 50 ms in between. This suits "state",
// which may lag behind the commands, and a "start" that is repeated only until its first OK.
bool ask_until(const std::string& path, const std::string& text, const std::string& want) {
    std::string last;
    for (int i = 0; i < 100; i++) {
        last = ask(path, text);
        if (last == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "last answer to " << text << ": " << last;
    return false;
}

// A play port nobody uses now (the stand-in channel binds nothing, so any
// number serves; a free one keeps the test honest for later).
std::string free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return std::to_string(ntohs(sa.sin_port));
}

class TempDir {
public:
    // mkdtemp writes the chosen name into tmpl itself, so tmpl has to be a writable array.
    TempDir() {
        char tmpl[] = "/tmp/vesko-prog-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempDir() {
        // rmdir removes only an empty directory, so the socket has to go first; if the program
        // already removed it, unlink just fails.
        unlink((path + "/ctl.sock").c_str());
        rmdir(path.c_str());
    }
    std::string path;
};

TEST(Program, UnusableCommandLinesPrintUsageAndExit255) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"initx", "8902"}, {"play"}, {"init"}, {"init", "1", "2", "3"},
        {"vskp://127.0.0.1:3912/1", "5000"}, {"-v", "3", "vskp://127.0.0.1:3912/1"},
        {"-K", "foo=1", "vskp://127.0.0.1:3912/1"}, {"-T"},
    };
    for (const auto& args : cases) {
        Proc p(args);
        EXPECT_EQ(p.wait_exit(), 255);
        EXPECT_NE(p.output().find("Usage: " + kVesko + " [ options ... ] address servport playport \n\n"),
                  std::string::npos);
        EXPECT_NE(p.output().find(" -u username:password: Authentication username and password\n"),
                  std::string::npos);
        EXPECT_EQ(p.output().find("[Initing]"), std::string::npos);
    }
}

TEST(Program, MalformedNumbersPrintUsageAndGoOn) {
    Proc p({"-n", "30", "vesko://1"});  // usage for -n, then the channel fails
    // Unlike the refused lines above, which give 255, this run reaches the channel and ends with
    // its error, printed as -130 and returned as 130.
    EXPECT_EQ(p.wait_exit(), 130);
    EXPECT_NE(p.output().find("Usage: "), std::string::npos);
    EXPECT_NE(p.output().find("[Stop]: -130\n"), std::string::npos);
    EXPECT_NE(p.output().find("[Exit]: -130\n"), std::string::npos);
}

TEST(Program, InitFailureSaysCanNotInit) {
    TempDir dir;
    Proc p({"init", "-s", dir.path + "/missing/ctl.sock", free_port()});
    EXPECT_TRUE(p.wait_for("can not bind the unix socket: No such file or directory\n"));
    EXPECT_TRUE(p.wait_for("[Inited]: 0 0 -302\n"));
    EXPECT_TRUE(p.wait_for("Can not init, quit ...\n"));
    EXPECT_EQ(p.wait_exit(), 254);
    EXPECT_EQ(p.output().find("[Exit]"), std::string::npos);
}

// A broker that answers every new_peer with result 0, so that a channel
// plays until a command or a signal ends it.
std::string playing_broker_address(const FakeBroker& broker, int channel) {
    return "vskp://127.0.0.1:" + std::to_string(broker.port()) + "/" + std::to_string(channel);
}

TEST(Program, OneChannelModePlaysUntilSigterm) {
    FakeBroker broker({"--result=new_peer:0"});
    ASSERT_TRUE(broker.ok());
    fixture::AddressParts a;
    // The plain address goes in as padded blocks; the program has to get it back out of the made
    // address to find the broker.
    a.plain_blocks = fixture::pad_blocks(playing_broker_address(broker, 1234));
    std::string address = fixture::make_address(a, SETTINGS_ADDRESS_KEY_POSITIONS);
    Proc p({"-x", "localhost", address, "0", free_port()});
    ASSERT_TRUE(p.wait_for(std::string("[Initing]: vesko.655.281f68e10 -- tech provider: ") +
                           SETTINGS_PROVIDER_ADDRESS + " -- Jun  2 2020\n"));
    ASSERT_TRUE(p.wait_for("[Inited]: 0 0 0\n"));
    // Standard input carries no commands in this mode.
    p.write_line("quit\n");
    // A wrongly obeyed quit needs time to take effect before the check below means anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait_for("[Stop]: 0\n"));
    EXPECT_TRUE(p.wait_for("[Exit]: 0\n"));
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST(Program, UnusableAddressEndsWith130) {
    Proc p({"vesko://0OIl", "0", free_port()});
    EXPECT_TRUE(p.wait_for("[Inited]: 0 0 0\n"));
    EXPECT_TRUE(p.wait_for("[Stop]: -130\n"));
    EXPECT_TRUE(p.wait_for("[Exit]: -130\n"));
    EXPECT_EQ(p.wait_exit(), 130);
}

TEST(Program, InitModeOverTheControlSocketAndStandardInput) {
    TempDir dir;
    std::string sock = dir.path + "/ctl.sock";
    FakeBroker broker({"--result=new_peer:0"});
    ASSERT_TRUE(broker.ok());
    fixture::AddressParts a;
    a.plain_blocks = fixture::pad_blocks(playing_broker_address(broker, 1234));
    std::string address = fixture::make_address(a, SETTINGS_ADDRESS_KEY_POSITIONS);
    Proc p({"init", "-s", sock, "-x", "localhost", "0", free_port()});
    ASSERT_TRUE(p.wait_for("[Inited]: 0 0 0\n"));
    struct stat st {};
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(ask_until(sock, "state\n", "ready\n"));
    EXPECT_EQ(ask(sock, "buffer\n"), "0\n");
    EXPECT_EQ(ask(sock, "hello\n"), "invalid command\n");
    EXPECT_EQ(ask(sock, "start ftp://127.0.0.1/1\n"), "invalid address\n");
    // The extra space and the -c option ahead of the address must both be accepted.
    EXPECT_EQ(ask(sock, "start  -c 1234 " + address + "\n"), "OK\n");
    // The OK says only that the command was taken; the state may follow later, hence the polling.
    EXPECT_TRUE(ask_until(sock, "state\n", "buffering 0\n"));
    EXPECT_EQ(ask(sock, "stop 7\n"), "OK\n");
    EXPECT_TRUE(p.wait_for("[Stop]: 0\n"));
    EXPECT_TRUE(ask_until(sock, "state\n", "ready\n"));

    // Standard input: no replies, only effects.
    p.write_line("start " + playing_broker_address(broker, 99) + "\n");
    EXPECT_TRUE(ask_until(sock, "state\n", "buffering 0\n"));
    p.write_line("stop 3\n");
    EXPECT_TRUE(p.wait_for("[Stop]: 0\n"));
    EXPECT_TRUE(ask_until(sock, "state\n", "ready\n"));
    p.write_line("start vesko://0OIl\n");
    EXPECT_TRUE(p.wait_for("[Stop]: -130\n"));
    // The failure stays as the state and is also the value of the next [Exit] line; the fresh
    // cycle after quit does not inherit it and exits with 0.
    EXPECT_TRUE(ask_until(sock, "state\n", "failed -130\n"));

    // quit ends the cycle; "init" mode starts a fresh one with the same line.
    EXPECT_EQ(ask(sock, "quit\n"), "OK\n");
    EXPECT_TRUE(p.wait_for("[Exit]: -130\n"));
    EXPECT_TRUE(p.wait_for("[Initing]"));
    EXPECT_TRUE(p.wait_for("[Inited]: 0 0 0\n"));
    EXPECT_TRUE(ask_until(sock, "state\n", "ready\n"));
    p.write_line("quit\n");
    EXPECT_TRUE(p.wait_for("[Exit]: 0\n"));
    EXPECT_TRUE(p.wait_for("[Inited]: 0 0 0\n"));

    // Only a stop signal ends the program; the socket goes with it.
    EXPECT_TRUE(ask_until(sock, "start " + address + "\n", "OK\n"));
    EXPECT_TRUE(ask_until(sock, "state\n", "buffering 0\n"));
    p.signal(SIGTERM);
    EXPECT_TRUE(p.wait_for("[Stop]: 0\n"));
    EXPECT_TRUE(p.wait_for("[Exit]: 0\n"));
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(lstat(sock.c_str(), &st), 0);
    // wait_exit has drained the pipe, so this covers all output after the last [Exit]: a stop
    // signal must not begin another cycle as quit does.
    EXPECT_EQ(p.rest().find("[Initing]"), std::string::npos);
}

TEST(Program, StopSignalDuringStartIsNotLost) {
    // SIGTERM as early as the program can take it: it must end, not play on.
    for (int i = 0; i < 3; i++) {
        Proc p({"vskp://127.0.0.1:3912/1", "0", free_port()});
        ASSERT_TRUE(p.wait_for("[Initing]"));
        // Sent without waiting for [Inited], so it can land at different points of the start; the
        // rounds vary the timing.
        p.signal(SIGTERM);
        int status = p.wait_exit(10000);
        EXPECT_EQ(status, 0);
        EXPECT_NE(p.output().find("[Exit]: 0\n"), std::string::npos);
    }
}

// The cache broker's first answer goes into [Inited]: -182 for a failed
// exchange, -183 when none came within 5 s; the program goes on either way.
TEST(Program, CacheBrokerFirstAnswerIsReported) {
    struct Case {
        const char* mode;
        const char* inited;
    } cases[] = {{"plain", "[Inited]: 0 0 0\n"}, {"fail", "[Inited]: 0 -182 0\n"}, {"slow", "[Inited]: 0 -183 0\n"}};
    for (const auto& c : cases) {
        FakeService cache("cache_broker", {std::string("--mode=") + c.mode});
        ASSERT_TRUE(cache.ok());
        Proc p({"-k", cache.url("/list"), "vesko://0OIl", "0", free_port()});
        // The default wait of 10 s leaves room for the slow case, which uses up the full 5 s.
        EXPECT_TRUE(p.wait_for(c.inited)) << c.mode << ": " << p.output();
        EXPECT_TRUE(p.wait_for("[Stop]: -130\n")) << c.mode;
        // The address fails in each case, so the program ends by itself, and the cache result must
        // not change the exit value.
        EXPECT_EQ(p.wait_exit(), 130) << c.mode;
    }
}

}  // namespace
