// fake-cdn: a test content delivery network serving files of a directory.
//
// GET <path> answers the file --dir + <path> (the query is ignored; paths with
// ".." are refused) with Content-Length, 404 when it is missing. Special paths:
//   /slow/...  waits 3 s before answering 200 with nothing
//   /huge/...  announces a body of 1 TB and sends 64 KiB of it
// GET /_last gives the last request's path and query.
//
// usage: fake-cdn --dir=DIR
// The first line on standard output is "PORT <n>". Stops on SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "httplib_setup.h"

namespace {

httplib::Server* g_server = nullptr;
std::mutex g_mutex;
std::string g_last;

void on_signal(int) {
  if (g_server) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0) dir = a.substr(6);
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  httplib::Server server;
  g_server = &server;
  server.Get("/_last", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(g_mutex);
    res.set_content(g_last, "text/plain");
  });
  server.Get(R"(/slow/.*)", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.status = 200;
  });
  server.Get(R"(/huge/.*)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(
        1ull << 40, "video/mp2t",
        [](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset >= 65536) return false;
          std::string block(4096, 'x');
          return sink.write(block.data(), block.size());
        });
  });
  server.Get(R"(/.*)", [&dir](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_last = req.target;
    }
    if (req.path.find("..") != std::string::npos) {
      res.status = 403;
      return;
    }
    std::ifstream in(dir + req.path, std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    res.set_content(ss.str(), "application/octet-stream");
  });
  const int bound = server.bind_to_any_port("127.0.0.1");
  printf("PORT %d\n", bound);
  fflush(stdout);
  server.listen_after_bind();
  return 0;
}
