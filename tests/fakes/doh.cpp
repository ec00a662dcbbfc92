// fake-doh: a test DNS-over-HTTPS service (RFC 8484 POST, plain HTTP or TLS).
//
// POST on any path with a DNS query for an A record answers from the name
// table (--map=NAME=IP, repeated): one A record, in the form the mode asks:
//   ok        the A record (names not in the table: RCODE 3)
//   two       two A records (the mapped address, then 10.9.9.9)
//   cname     a CNAME to "alias.test." followed by the A record
//   aaaa      an AAAA answer instead
//   rcode3    RCODE 3 for every name
//   badid     ID 0x1234
//   trailing  one byte after the message
//   loop      a CNAME whose compression pointer points at itself
//   silent    no answer for 20 s
// GET /_count gives the number of queries received.
//
// usage: fake-doh [--port=N] [--mode=NAME] [--map=NAME=IP ...] [--tls-cert=PEM --tls-key=PEM]
// The first line on standard output is "PORT <n>". Stops on SIGTERM.
#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "httplib_setup.h"

namespace {

std::map<std::string, std::string> g_map;
std::string g_mode = "ok";
std::atomic<int> g_count{0};
httplib::Server* g_server = nullptr;

void on_signal(int) {
  if (g_server) g_server->stop();
}

// The query's name (dotted, no final dot) and the end of its question; false
// when the query is malformed.
bool read_question(const std::string& q, std::string* name, size_t* end) {
  if (q.size() < 17) return false;
  size_t p = 12;
  name->clear();
  while (p < q.size()) {
    const uint8_t n = static_cast<uint8_t>(q[p]);
    if (n == 0) {
      *end = p + 5;
      return *end <= q.size();
    }
    if (n > 63 || p + 1 + n > q.size()) return false;
    if (!name->empty()) *name += '.';
    name->append(q, p + 1, n);
    p += 1 + n;
  }
  return false;
}

void put16(std::string& s, unsigned v) {
  s += static_cast<char>((v >> 8) & 0xFF);
  s += static_cast<char>(v & 0xFF);
}

void add_a(std::string& s, uint32_t ip) {
  s += "\xC0\x0C";
  put16(s, 1);
  put16(s, 1);
  put16(s, 0);
  put16(s, 60);
  put16(s, 4);
  s.append(reinterpret_cast<const char*>(&ip), 4);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--port=", 0) == 0) port = atoi(a.c_str() + 7);
    else if (a.rfind("--mode=", 0) == 0) g_mode = a.substr(7);
    else if (a.rfind("--map=", 0) == 0) {
      const size_t eq = a.find('=', 6);
      if (eq == std::string::npos) return 2;
      g_map[a.substr(6, eq - 6)] = a.substr(eq + 1);
    } else if (a.rfind("--tls-cert=", 0) == 0) cert = a.substr(11);
    else if (a.rfind("--tls-key=", 0) == 0) key = a.substr(10);
    else {
      fprintf(stderr, "fake-doh: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  std::unique_ptr<httplib::Server> server;
  if (!cert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) return 1;
    server = std::move(tls);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  g_server = server.get();
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  server->Post(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
    g_count++;
    std::string name;
    size_t end = 0;
    if (req.get_header_value("Content-Type") != "application/dns-message" || !read_question(req.body, &name, &end)) {
      res.status = 400;
      return;
    }
    if (g_mode == "silent") {
      std::this_thread::sleep_for(std::chrono::seconds(20));
      res.status = 504;
      return;
    }
    auto it = g_map.find(name);
    uint32_t ip = 0;
    const bool known = it != g_map.end() && inet_pton(AF_INET, it->second.c_str(), &ip) == 1;
    std::string m;
    put16(m, g_mode == "badid" ? 0x1234 : 0);
    m += static_cast<char>(0x81);
    m += static_cast<char>((!known || g_mode == "rcode3") ? 0x83 : 0x80);
    put16(m, 1);
    int answers = known && g_mode != "rcode3" ? (g_mode == "two" || g_mode == "cname" ? 2 : 1) : 0;
    put16(m, static_cast<unsigned>(answers));
    put16(m, 0);
    put16(m, 0);
    m.append(req.body, 12, end - 12);
    if (answers > 0) {
      if (g_mode == "cname" || g_mode == "loop") {
        const size_t at = m.size();
        m += "\xC0\x0C";
        put16(m, 5);
        put16(m, 1);
        put16(m, 0);
        put16(m, 60);
        if (g_mode == "loop") {
          put16(m, 2);
          const size_t self = at + 12;  // the data's own offset
          m += static_cast<char>(0xC0 | ((self >> 8) & 0x3F));
          m += static_cast<char>(self & 0xFF);
        } else {
          put16(m, 12);
          m.append("\x05" "alias" "\x04" "test", 11);
          m += '\0';
        }
      }
      if (g_mode == "aaaa") {
        m += "\xC0\x0C";
        put16(m, 28);
        put16(m, 1);
        put16(m, 0);
        put16(m, 60);
        put16(m, 16);
        m.append(16, '\x01');
      } else if (g_mode != "loop") {
        add_a(m, ip);
        if (g_mode == "two") {
          uint32_t other = 0;
          inet_pton(AF_INET, "10.9.9.9", &other);
          add_a(m, other);
        }
      }
    }
    if (g_mode == "trailing") m += '\0';
    res.set_content(m, "application/dns-message");
  });
  server->Get("/_count", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(g_count.load()), "text/plain");
  });
  const int bound = port > 0 ? (server->bind_to_port("127.0.0.1", port) ? port : -1)
                             : server->bind_to_any_port("127.0.0.1");
  if (bound <= 0) return 1;
  printf("PORT %d\n", bound);
  fflush(stdout);
  server->listen_after_bind();
  return 0;
}
