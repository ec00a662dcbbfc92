// A program run by an integration test: its standard input on a pipe, its
// standard output (and, unless asked otherwise, its standard error) gathered
// by a reader thread. The destructor kills a child that is still running.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, bool merge_stderr = true) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (merge_stderr) dup2(out[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(stdout_, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> g(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
    // In the loop's checking mode a program names every turn in which a
    // timed step did work before the earliest due time it had reported.
    // (Only in a test: a benchmark has no test to fail.)
#ifdef GOOGLETEST_INCLUDE_GTEST_GTEST_H_
    const char* check = getenv("VESKO_LOOP_CHECK");
    if (check != nullptr && check[0] != '\0' && check[0] != '0') {
      std::string lines;
      for (size_t at = output_.find("[Check]: "); at != std::string::npos && lines.size() < 2000;
           at = output_.find("[Check]: ", at + 1))
        lines += output_.substr(at, output_.find('\n', at) - at + 1);
      EXPECT_EQ(lines, "") << "the loop did timed work before the earliest due time it reported";
    }
#endif
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string output() {
    std::lock_guard<std::mutex> g(mu_);
    return output_;
  }
  // Waits up to ms for the output to contain text.
  bool wait_for(const std::string& text, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
      if (output().find(text) != std::string::npos) return true;
      usleep(100000);
    }
    return output().find(text) != std::string::npos;
  }
  void write_stdin(const std::string& s) {
    if (write(stdin_, s.data(), s.size()) < 0) perror("write");
  }
  // Ends the child's standard input (it reads the end of file).
  void close_stdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void signal(int s) {
    if (pid_ > 0 && !exited_) kill(pid_, s);
  }
  // Exit status (minus the signal number when a signal ended it), or -1000
  // when it did not end within ms.
  int wait_exit(int ms) {
    if (exited_) return status_;
    for (int waited = 0; waited <= ms; waited += 50) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return status_;
      }
      usleep(50000);
    }
    return -1000;
  }
  // SIGTERM, then SIGKILL when it has not ended within ms; its status as
  // wait_exit gives it.
  int stop(int ms = 5000) {
    if (pid_ <= 0) return status_;
    signal(SIGTERM);
    if (wait_exit(ms) == -1000) {
      signal(SIGKILL);
      wait_exit(60000);
    }
    return status_;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1000;
  int stdin_ = -1, stdout_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string output_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(sa.sin_port);
}

// CPU time (user + system) a process has used so far, in seconds, from
// /proc/<pid>/stat; 0 when it cannot be read.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  const std::string s((std::istreambuf_iterator<char>(f)), {});
  // The name in parentheses may hold spaces: count fields after its end.
  const size_t p = s.rfind(')');
  if (p == std::string::npos || p + 2 > s.size()) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {  // field 3 is the state; 14 and 15 utime and stime
    if (i == 14) ut = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) st = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace test_support
