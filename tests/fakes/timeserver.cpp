// fake-timeserver: a test daytime server (UDP and TCP on one port number).
//
// Over UDP it answers a sealed time request with the NIST daytime text; over
// TCP it sends the text as soon as a connection is accepted and closes. With
// --strict=1 a UDP request is opened with OpenSSL's DES (DES-EDE3-ECB with
// the time-sync key repeated three times, the tail bytes XORed with the tail
// mask) and answered only when it reads "b[655]|p[30]|l[<hex>]|d[linux_id]|a[linux:peer]".
//
// usage: fake-timeserver [--host=IP] [--port=N] [--offset-ms=N] [--advance=N]
//                        [--mode=ok|silent|garbage|short|mjd90001|zero]
//                        [--strict=1] [--udp=0] [--tcp=0]
// The first line on standard output is "PORT <n>". Each UDP request that
// passed (or failed) the strict check adds a line "REQUEST ok|bad" on
// standard error. Stops on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "../../base/settings.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

long long g_offset_ms = 0;
unsigned g_advance = 50;
std::string g_mode = "ok";

std::string daytime_text() {
  if (g_mode == "short") return "60000 23-02-25 12:00:00 00 0 0";
  if (g_mode == "garbage") return "this is not the time of day, not at all, no";
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000 + g_offset_ms + g_advance;
  const time_t s = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&s, &t);
  long mjd = static_cast<long>(s / 86400) + 40587;
  if (g_mode == "mjd90001") mjd = 90001;
  char text[128];
  snprintf(text, sizeof text, "\n%05ld %02d-%02d-%02d %02d:%02d:%02d 00 0 0 %u.0 UTC(NIST) * \n", mjd,
           g_mode == "zero" ? 0 : t.tm_year % 100, g_mode == "zero" ? 0 : t.tm_mon + 1, t.tm_mday, t.tm_hour,
           t.tm_min, t.tm_sec, g_advance);
  return text;
}

bool open_request(const uint8_t* d, int n, std::string* out) {
  std::array<uint8_t, 8> key = SETTINGS_TIME_SYNC_KEY_DEFAULT;
  uint8_t k3[24];
  for (int i = 0; i < 3; ++i) memcpy(k3 + 8 * i, key.data(), 8);
  std::string plain(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
  const int whole = n - n % 8;
  if (whole > 0) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = c && EVP_DecryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, k3, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, d, whole) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok) return false;
  }
  for (int i = whole; i < n; ++i) plain[static_cast<size_t>(i)] = static_cast<char>(d[i] ^ SETTINGS_SEAL_TAIL_MASK);
  *out = plain;
  return true;
}

bool request_is_good(const std::string& p) {
  const std::string head = "b[655]|p[30]|l[", tail = "]|d[linux_id]|a[linux:peer]";
  if (p.size() < head.size() + tail.size() + 1 || p.compare(0, head.size(), head) != 0) return false;
  if (p.compare(p.size() - tail.size(), tail.size(), tail) != 0) return false;
  for (size_t i = head.size(); i < p.size() - tail.size(); ++i)
    if (!isxdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  bool strict = false, udp = true, tcp = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](const char* k) -> const char* {
      const size_t n = strlen(k);
      return a.compare(0, n, k) == 0 ? a.c_str() + n : nullptr;
    };
    if (const char* v = val("--host=")) host = v;
    else if (const char* v = val("--port=")) port = static_cast<uint16_t>(atoi(v));
    else if (const char* v = val("--offset-ms=")) g_offset_ms = atoll(v);
    else if (const char* v = val("--advance=")) g_advance = static_cast<unsigned>(atoi(v));
    else if (const char* v = val("--mode=")) g_mode = v;
    else if (const char* v = val("--strict=")) strict = atoi(v) != 0;
    else if (const char* v = val("--udp=")) udp = atoi(v) != 0;
    else if (const char* v = val("--tcp=")) tcp = atoi(v) != 0;
    else {
      fprintf(stderr, "fake-timeserver: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return 2;
  // One port number for both: bind TCP first (free port), then UDP on it.
  int t = socket(AF_INET, SOCK_STREAM, 0), u = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  for (int tries = 0; tries < 20; ++tries) {
    a.sin_port = htons(port);
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t l = sizeof a;
      getsockname(t, reinterpret_cast<sockaddr*>(&a), &l);
      if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    }
    close(t);
    close(u);
    t = socket(AF_INET, SOCK_STREAM, 0);
    u = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    a.sin_port = 0;
    if (port != 0) return 1;
  }
  listen(t, 16);
  printf("PORT %u\n", ntohs(a.sin_port));
  fflush(stdout);
  if (!tcp) {
    close(t);
    t = -1;
  }
  if (!udp) {
    close(u);
    u = -1;
  }
  pollfd fds[2] = {{u, POLLIN, 0}, {t, POLLIN, 0}};
  while (!g_stop) {
    if (poll(fds, 2, 200) <= 0) continue;
    if (u >= 0 && (fds[0].revents & POLLIN)) {
      uint8_t d[512];
      sockaddr_in from{};
      socklen_t l = sizeof from;
      const ssize_t n = recvfrom(u, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n > 0 && g_mode != "silent") {
        bool good = true;
        if (strict) {
          std::string plain;
          good = open_request(d, static_cast<int>(n), &plain) && request_is_good(plain);
          fprintf(stderr, "REQUEST %s\n", good ? "ok" : "bad");
        }
        if (good) {
          const std::string text = daytime_text();
          sendto(u, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
        }
      }
    }
    if (t >= 0 && (fds[1].revents & POLLIN)) {
      int c = accept(t, nullptr, nullptr);
      if (c >= 0) {
        if (g_mode != "silent") {
          const std::string text = daytime_text();
          send(c, text.data(), text.size(), MSG_NOSIGNAL);
        } else {
          usleep(2500 * 1000);
        }
        close(c);
      }
    }
  }
  if (u >= 0) close(u);
  if (t >= 0) close(t);
  return 0;
}
