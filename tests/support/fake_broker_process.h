// Starts fake-broker on 127.0.0.1 for a test and stops it again; small HTTP
// helpers to read its conformance report and request log and to change its
// switches while it runs.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class FakeBroker {
 public:
  explicit FakeBroker(std::vector<std::string> switches = {}) {
    int out[2];
    if (pipe(out) != 0) return;
    std::string path = std::string(VESKO_BIN_DIR) + "/fake-broker";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0 && !getenv("VESKO_FAKE_BROKER_LOG")) dup2(devnull, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(path.c_str()));
      for (auto& s : switches) argv.push_back(const_cast<char*>(s.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    // First line: "PORT <n>" (at most 10 s).
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = atoi(line.c_str() + 5);
  }
  ~FakeBroker() { stop(); }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }
  bool ok() const { return pid_ > 0 && port_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Stops the broker; its exit code (3: conformance failures), -1 if gone.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string get(const std::string& path) const { return http(path, nullptr); }
  // Applies switches ("key=value" lines); true when all were taken.
  bool control(const std::string& lines) const { return http("/_control", &lines) == "ok\n"; }
  // Number of conformance failures, or -1 when the report is unreadable.
  int failures(std::string* report = nullptr) const {
    std::string r = get("/_conformance");
    if (report) *report = r;
    size_t f = r.find(" failures ");
    return f == std::string::npos ? -1 : atoi(r.c_str() + f + 10);
  }
  // The opened bodies (column 1) or Host headers (column 2) of every request
  // of `method`, in arrival order.
  std::vector<std::string> bodies(const std::string& method, int column = 1) const {
    std::vector<std::string> out;
    std::string all = get("/_requests");
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      std::string line = all.substr(pos, nl - pos);
      pos = nl + 1;
      size_t tab = line.find('\t');
      if (tab != std::string::npos && line.substr(0, tab) == method) {
        std::string rest = line.substr(tab + 1);
        size_t tab2 = rest.find('\t');
        out.push_back(column == 1 ? rest.substr(0, tab2)
                                  : (tab2 == std::string::npos ? "" : rest.substr(tab2 + 1)));
      }
    }
    return out;
  }

 private:
  static size_t sink(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  }
  std::string http(const std::string& path, const std::string* post) const {
    std::string out;
    CURL* c = curl_easy_init();
    if (!c) return out;
    std::string u = url() + path;
    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (post) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
    }
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return out;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};
