// Control commands: the parser, the interface's queue and the control socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/include/vesko/vesko.h"
#include "client/vesko_impl.h"

namespace {

// A reply as a socket client sees it: everything until the other side closes
// (or nothing when it only closes).
std::string read_all(int fd, int timeout_ms = 2000) {
    std::string out;
    char buf[256];
    while (true) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string read_available(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

struct Reply {
    int result;
    std::string text;
};

Reply command(CVeskoImpl& impl, const std::string& text) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int r = impl.handle_command(text, sv[0]);
    std::string reply = read_available(sv[1]);
    close(sv[0]);
    close(sv[1]);
    return {r, reply};
}

TEST(ControlCommands, RepliesAndEffectsTable) {
    struct Case {
        int run_state, buffer, last_error;
        std::string text, reply;
        int result;
    } cases[] = {
        {VESKO_STATE_INITING, 0, 0, "state\n", "initing\n", 0},
        {VESKO_STATE_READY, 0, 0, "state\n", "ready\n", 0},
        {VESKO_STATE_BUFFERING, 37, 0, "state\n", "buffering 37\n", 0},
        {VESKO_STATE_FAILED, 0, -104, "state\n", "failed -104\n", 0},
        {VESKO_STATE_READY, 0, 0, "buffer\n", "0\n", 0},
        {VESKO_STATE_BUFFERING, 55, 0, "buffer\n", "55\n", 0},
        {VESKO_STATE_READY, 0, 0, "hello\n", "invalid command\n", 0},
        {VESKO_STATE_READY, 0, 0, "\n", "invalid command\n", 0},
        {VESKO_STATE_READY, 0, 0, " state\n", "invalid command\n", 0},
        {VESKO_STATE_READY, 0, 0, "start http://x/1\n", "invalid address\n", 0},
        {VESKO_STATE_READY, 0, 0, "start\n", "invalid address\n", 0},
        {VESKO_STATE_READY, 0, 0, "start vskp://127.0.0.1:3912/1\n", "OK\n", 1},
        {VESKO_STATE_READY, 0, 0, "start vesko://abc\n", "OK\n", 1},
        {VESKO_STATE_READY, 0, 0, "stop 7\n", "OK\n", 1},
        {VESKO_STATE_READY, 0, 0, "stop\n", "OK\n", 1},
        {VESKO_STATE_READY, 0, 0, "quit\n", "OK\n", 0},
    };
    for (const auto& c : cases) {
        CVeskoImpl impl;
        impl.run_state = c.run_state;
        impl.buffer_percent = c.buffer;
        impl.last_error = c.last_error;
        Reply r = command(impl, c.text);
        EXPECT_EQ(r.text, c.reply) << c.text;
        EXPECT_EQ(r.result, c.result) << c.text;
    }
}

TEST(ControlCommands, WordsCodesAndServers) {
    CVeskoImpl impl;
    // Two blanks after the command word give an empty word; -c takes the code.
    Reply r = command(impl, "start  -c 1234 vskp://127.0.0.1:3912/1234\n");
    EXPECT_EQ(r.text, "OK\n");
    EXPECT_EQ(impl.code, "1234");
    EXPECT_EQ(impl.pending_address, "vskp://127.0.0.1:3912/1234");

    r = command(impl, "start -k 10.0.0.1:8000:2 vesko://x -c 9\n");
    EXPECT_EQ(impl.cache_server, "10.0.0.1:8000:2");
    EXPECT_EQ(impl.code, "9");
    EXPECT_EQ(impl.pending_address, "vesko://x");

    // Every command empties the server and the code.
    command(impl, "state\n");
    EXPECT_EQ(impl.cache_server, "");
    EXPECT_EQ(impl.code, "");

    // A refused start leaves the pending address alone.
    command(impl, "start ftp://a/1\n");
    EXPECT_EQ(impl.pending_address, "vesko://x");

    // Only the first line counts.
    r = command(impl, "stop 3\nquit\n");
    EXPECT_EQ(impl.requested_stop_code, 3);
    EXPECT_EQ(impl.quit_requested.load(), 0);

    command(impl, "stop\n");
    EXPECT_EQ(impl.requested_stop_code, 0);
    command(impl, "quit\n");
    EXPECT_EQ(impl.quit_requested.load(), 1);
    // No reply descriptor: nothing is written anywhere.
    EXPECT_EQ(impl.handle_command("state\n", -1), 0);
}

TEST(ControlCommands, EachCommandStartsFromTheCommandLinesServerAndCode) {
    CVesko v;
    v.set_cache_server("10.0.0.2:9000");
    v.set_code("77");
    CVeskoImpl& impl = *v.impl();
    command(impl, "state\n");
    EXPECT_EQ(impl.cache_server, "10.0.0.2:9000");
    EXPECT_EQ(impl.code, "77");
    command(impl, "start -k 10.0.0.3:1:2 -c 5 vesko://x\n");
    EXPECT_EQ(impl.cache_server, "10.0.0.3:1:2");
    EXPECT_EQ(impl.code, "5");
    // The next command does not inherit the previous command's words.
    command(impl, "start vesko://y\n");
    EXPECT_EQ(impl.cache_server, "10.0.0.2:9000");
    EXPECT_EQ(impl.code, "77");
}

TEST(ControlCommands, QueueLastLineRule) {
    CVeskoImpl impl;
    impl.queue_stop(5);
    impl.queue_start("vskp://a:1/2");
    EXPECT_EQ(impl.command_queue, "stop 5\nstart vskp://a:1/2\n");
    EXPECT_EQ(impl.run_queued_commands(), 1);
    EXPECT_EQ(impl.requested_stop_code, 5);
    EXPECT_EQ(impl.pending_address, "vskp://a:1/2");
    EXPECT_EQ(impl.command_queue, "");
    EXPECT_EQ(impl.run_queued_commands(), 0);

    // Of several starts only the last acts.
    impl.queue_start("vskp://first/1");
    impl.queue_start("vskp://second/2");
    EXPECT_EQ(impl.run_queued_commands(), 1);
    EXPECT_EQ(impl.pending_address, "vskp://second/2");

    // A stop that is the last line acts as a command.
    impl.requested_stop_code = 0;
    impl.queue_start("vskp://third/3");
    impl.queue_stop(9);
    EXPECT_EQ(impl.run_queued_commands(), 1);
    EXPECT_EQ(impl.requested_stop_code, 9);
    EXPECT_EQ(impl.pending_address, "vskp://second/2");
}

TEST(ControlCommands, InterfaceQueuesCleanCommandsOnly) {
    CVesko v;
    CVeskoImpl* impl = v.impl();
    EXPECT_EQ(v.start_with_code("vskp://a:1/2", "123456"), 0);
    EXPECT_EQ(impl->command_queue, "start  -c 1234 vskp://a:1/2\n");
    impl->command_queue.clear();
    for (const char* bad : {"vskp://a/1\nquit", "vskp://a/1 -k 1.2.3.4:5:2", "vskp://a/1\r", "\x7f"}) {
        EXPECT_EQ(v.start(bad), VESKO_ERR_COMMAND_TEXT) << bad;
        EXPECT_EQ(v.start_with_code(bad, "1234"), VESKO_ERR_COMMAND_TEXT) << bad;
    }
    // The code is checked as queued: its first four characters.
    for (const char* bad : {"12 4", "1\n34", "\t", "123\x01"})
        EXPECT_EQ(v.start_with_code("vskp://a/1", bad), VESKO_ERR_COMMAND_TEXT) << bad;
    EXPECT_EQ(impl->command_queue, "");
    EXPECT_EQ(v.stop(-3), 0);
    EXPECT_EQ(v.stop_default(), 0);
    EXPECT_EQ(impl->command_queue, "stop -3\nstop 0\n");
    v.quit();
    EXPECT_EQ(impl->command_queue, "quit\n");
    EXPECT_EQ(impl->quit_requested.load(), 1);
    // start_with_code's code is cut to 4 characters and parsed back as the code.
    CVeskoImpl other;
    other.command_queue = "start  -c 1234 vskp://a:1/2\n";
    other.mode = 1;
    EXPECT_EQ(other.run_queued_commands(), 1);
    EXPECT_EQ(other.code, "1234");
}

TEST(ControlCommands, OneChannelModeReadsNothing) {
    CVeskoImpl impl;
    impl.mode = 0;
    impl.queue_start("vskp://a/1");
    impl.quit();
    impl.quit_requested.store(0);
    EXPECT_EQ(impl.poll_step(0), 0);
    EXPECT_EQ(impl.pending_address, "");
    EXPECT_EQ(impl.quit_requested.load(), 0);
}

// ---- control socket ----

class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vesko-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/ctl.sock";
    }
    void TearDown() override {
        unlink(path.c_str());
        unlink((dir + "/other").c_str());
        rmdir(dir.c_str());
    }
    int connect_client() {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Sends one command in one write and drives the intake until answered.
    std::string ask(CVeskoImpl& impl, const std::string& text, int* result = nullptr) {
        int fd = connect_client();
        EXPECT_GE(fd, 0);
        EXPECT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        int r = 0;
        for (int i = 0; i < 100; i++) {
            int step = impl.poll_control_socket(20);
            if (step != 0) r = step;
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) break;  // answered and closed
        }
        if (result) *result = r;
        std::string reply = read_all(fd);
        close(fd);
        return reply;
    }
    std::string dir, path;
};

TEST_F(ControlSocket, SessionOfCommands) {
    CVeskoImpl impl;
    impl.control_path = path;
    ASSERT_EQ(impl.open_control_socket(), 0);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    impl.run_state = VESKO_STATE_READY;
    EXPECT_EQ(ask(impl, "state\n"), "ready\n");
    EXPECT_EQ(ask(impl, "buffer\n"), "0\n");
    EXPECT_EQ(ask(impl, "hello\n"), "invalid command\n");
    EXPECT_EQ(ask(impl, "start gopher://x/1\n"), "invalid address\n");  // refused with an answer
    int r = 0;
    EXPECT_EQ(ask(impl, "start  -c 1234 vskp://127.0.0.1:3912/1234\n", &r), "OK\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(impl.pending_address, "vskp://127.0.0.1:3912/1234");
    EXPECT_EQ(impl.code, "1234");
    impl.run_state = VESKO_STATE_BUFFERING;
    impl.set_buffer_percent(137);
    EXPECT_EQ(ask(impl, "state\n"), "buffering 100\n");
    EXPECT_EQ(ask(impl, "stop 7\n", &r), "OK\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(impl.requested_stop_code, 7);
    impl.run_state = VESKO_STATE_FAILED;
    impl.last_error = -104;
    EXPECT_EQ(ask(impl, "state\n"), "failed -104\n");
    EXPECT_EQ(ask(impl, "quit\n"), "OK\n");
    EXPECT_EQ(impl.quit_requested.load(), 1);
    EXPECT_TRUE(impl.control_clients.empty());

    impl.close_control_socket();
    EXPECT_NE(lstat(path.c_str(), &st), 0);  // our socket is removed at the end
}

TEST_F(ControlSocket, PartialSilentAndClosingClients) {
    CVeskoImpl impl;
    impl.control_path = path;
    ASSERT_EQ(impl.open_control_socket(), 0);

    // Connects and closes without sending: forgotten.
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(impl.poll_control_socket(50), 0);
    EXPECT_EQ(impl.control_clients.size(), 1u);
    close(fd);
    for (int i = 0; i < 10 && !impl.control_clients.empty(); i++) impl.poll_control_socket(20);
    EXPECT_TRUE(impl.control_clients.empty());

    // A command in pieces is gathered until its line end.
    fd = connect_client();
    ASSERT_EQ(send(fd, "sta", 3, MSG_NOSIGNAL), 3);
    for (int i = 0; i < 5; i++) EXPECT_EQ(impl.poll_control_socket(20), 0);
    EXPECT_EQ(impl.control_clients.size(), 1u);
    ASSERT_EQ(send(fd, "te\n", 3, MSG_NOSIGNAL), 3);
    for (int i = 0; i < 10 && !impl.control_clients.empty(); i++) impl.poll_control_socket(20);
    EXPECT_EQ(read_all(fd), "initing\n");
    close(fd);

    // More waiting clients than the cap: the ones idle longest make room.
    std::vector<int> clients;
    for (int i = 0; i < kControlClientMax + 4; i++) {
        clients.push_back(connect_client());
        impl.poll_control_socket(10);
    }
    EXPECT_EQ(static_cast<int>(impl.control_clients.size()), kControlClientMax);
    int closed = 0;
    for (int c : clients) {
        char b;
        struct pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && recv(c, &b, 1, MSG_DONTWAIT) == 0) closed++;
    }
    EXPECT_EQ(closed, 4);
    for (int i = 0; i < 4; i++) EXPECT_EQ(impl.control_clients.count(clients[size_t(i)]), 0u) << i;

    // Silent clients are closed once they have been idle too long.
    std::this_thread::sleep_for(std::chrono::milliseconds(kControlClientIdleMs + 200));
    impl.poll_control_socket(0);
    EXPECT_TRUE(impl.control_clients.empty());
    for (int c : clients) close(c);

    // And the socket still serves.
    impl.run_state = VESKO_STATE_READY;
    EXPECT_EQ(ask(impl, "state\n"), "ready\n");
}

TEST_F(ControlSocket, LinesAreBoundedAndNeverRunInParts) {
    CVeskoImpl impl;
    impl.control_path = path;
    ASSERT_EQ(impl.open_control_socket(), 0);
    struct Case {
        std::string text, reply;
    } cases[] = {
        {std::string(255, 'x') + "quit\n", "invalid command\n"},  // refused whole, quit never runs
        {std::string(254, 'x') + "\n", "invalid command\n"},      // the longest line is read
        {"buffer\nquit\n", "0\n"},                               // nothing after the line end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(impl, c.text), c.reply) << c.text.size();
        EXPECT_EQ(impl.quit_requested.load(), 0);
    }
}

TEST_F(ControlSocket, TheOwnerIsAnsweredWhileManyIdleClientsAreConnected) {
    CVeskoImpl impl;
    impl.control_path = path;
    impl.run_state = VESKO_STATE_READY;
    ASSERT_EQ(impl.open_control_socket(), 0);
    // The engine's idle steps run on their own thread, as in run.
    std::atomic<bool> stop{false};
    std::thread engine([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            impl.poll_control_socket(50);
        }
    });
    // 200 idle clients stay connected: one the engine closes connects again.
    std::thread idlers([&] {
        std::vector<int> idle(200, -1);
        while (!stop.load()) {
            for (int& fd : idle) {
                if (fd >= 0) {
                    struct pollfd p = {fd, POLLIN, 0};
                    if (poll(&p, 1, 0) == 0) continue;
                    close(fd);
                }
                fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                struct sockaddr_un sa {};
                sa.sun_family = AF_UNIX;
                snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
                if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                    close(fd);
                    fd = -1;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (int fd : idle)
            if (fd >= 0) close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The owner asks five times over some 3 s; each answer comes within 1 s.
    int answered = 0;
    for (int i = 0; i < 5; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        int fd = connect_client();
        if (fd >= 0 && send(fd, "state\n", 6, MSG_NOSIGNAL) == 6 && read_all(fd, 1000) == "ready\n" &&
            std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1))
            answered++;
        if (fd >= 0) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(answered, 5);
    stop.store(true);
    idlers.join();
    engine.join();
}

TEST_F(ControlSocket, OnlyOurOwnSocketIsReplacedOrRemoved) {
    // A regular file at the path is left alone and init fails with -302.
    int f = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "keep", 4), 4);
    close(f);
    {
        CVeskoImpl impl;
        impl.control_path = path;
        EXPECT_EQ(impl.open_control_socket(), -302);
    }
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
    unlink(path.c_str());

    // A stale socket of ours is replaced.
    {
        CVeskoImpl first;
        first.control_path = path;
        ASSERT_EQ(first.open_control_socket(), 0);
        CVeskoImpl second;
        second.control_path = path;
        EXPECT_EQ(second.open_control_socket(), 0);
        // The first one ends now; the path belongs to the second: it stays.
        first.close_control_socket();
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        second.run_state = VESKO_STATE_READY;
        EXPECT_EQ(ask(second, "state\n"), "ready\n");
    }
    EXPECT_NE(lstat(path.c_str(), &st), 0);

    // A path the socket address cannot hold, and one in no folder.
    CVeskoImpl longp;
    longp.control_path = dir + "/" + std::string(200, 'x');
    EXPECT_EQ(longp.open_control_socket(), -302);
    CVeskoImpl nodir;
    nodir.control_path = dir + "/missing/ctl.sock";
    EXPECT_EQ(nodir.open_control_socket(), -302);
    // Not in "init" mode, or no path: no socket and no failure.
    CVeskoImpl one;
    one.control_path = path;
    one.mode = 0;
    EXPECT_EQ(one.open_control_socket(), 0);
    EXPECT_LT(one.control_fd, 0);
}

TEST_F(ControlSocket, ClientsOfAnotherUserAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    CVeskoImpl impl;
    impl.control_path = path;
    ASSERT_EQ(impl.open_control_socket(), 0);
    // Let the other user reach the socket at all, so that the credential
    // check is what refuses it.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fd = connect_client();
        if (fd < 0) _exit(4);
        // The server may have closed already: a failed send is a refusal too.
        (void)send(fd, "quit\n", 5, MSG_NOSIGNAL);
        std::string reply = read_all(fd, 3000);
        _exit(reply.empty() ? 0 : 6);
    }
    int status = 0;
    for (int i = 0; i < 200; i++) {
        impl.poll_control_socket(10);
        if (waitpid(pid, &status, WNOHANG) == pid) break;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(impl.quit_requested.load(), 0);
}

TEST_F(ControlSocket, QueueIsReadWithASocketOpen) {
    CVeskoImpl impl;
    impl.control_path = path;
    ASSERT_EQ(impl.open_control_socket(), 0);
    impl.queue_start("vskp://127.0.0.1:3912/5");
    EXPECT_EQ(impl.poll_step(0), 1);
    EXPECT_EQ(impl.pending_address, "vskp://127.0.0.1:3912/5");
}

}  // namespace
