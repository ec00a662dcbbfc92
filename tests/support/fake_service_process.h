// Starts one of the small test services (fake-<name>) on 127.0.0.1 for a test
// and stops it again. The service prints its ports on the first line of
// standard output ("PORT <n>" or "PORTS <a> <b> ..."); they are read here.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

class FakeService {
 public:
  // `prefix` runs the service through another program (for example
  // {"ip", "netns", "exec", "<name>"}), which must exec it in place.
  FakeService(const std::string& name, std::vector<std::string> args,
              std::vector<std::string> prefix = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    const std::string path = std::string(VESKO_BIN_DIR) + "/fake-" + name;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (!getenv("VESKO_FAKE_LOG")) {
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
      }
      std::vector<char*> argv;
      for (auto& s : prefix) argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(const_cast<char*>(path.c_str()));
      for (auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(nullptr);
      if (prefix.empty())
        execv(path.c_str(), argv.data());
      else
        execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[128];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    int v;
    while (in >> v) ports_.push_back(v);
  }
  ~FakeService() { stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool ok() const { return pid_ > 0 && !ports_.empty() && ports_[0] > 0; }
  int port(size_t i = 0) const { return i < ports_.size() ? ports_[i] : 0; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // A plain HTTP exchange with the service (GET, or POST of body).
  std::string http(const std::string& path, const std::string* body = nullptr) const {
    std::string out;
    CURL* c = curl_easy_init();
    if (!c) return out;
    const std::string u = url(path);
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    }
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return out;
  }

 private:
  static size_t sink(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  }
  pid_t pid_ = -1;
  std::vector<int> ports_;
};
