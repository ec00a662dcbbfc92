// Whole-channel benchmark in network namespaces (tests/support/swarm_lab.h):
// the station behind an uplink capped at a multiple of the stream's rate,
// clients joining 2 s apart, each client's player watched for stalls,
// continuity breaks and the video packets it got against the source's.
//
// The small form (the default, what tools/run-bench runs) is one short run:
// 6 clients, the station capped at 3x, 20 s measured; the station's upload
// is printed against what the players took in the same run. --full (hours,
// for make bench by hand) searches, for 16, 32 and 50 clients, the lowest
// cap (from 1.25x up in steps of 0.25x, stopping at the first run in which
// every client plays three minutes without a gap or continuity break), then
// the same for 16 clients at 5% loss and with churn; the station's upload in
// an uncapped run of 16 is the reference. The goals to report against: 16
// clients at 1.5x, 32 at 2x, 5% loss at 2x. --tcp runs either form over TCP.
// One run by hand: --clients=N --cap=X [--loss=P] [--churn] [--measure=S].
// Needs root (namespaces); without it, it says so and ends with 0. Google
// Benchmark's flags are ignored.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/swarm_lab.h"

namespace {

swarm_lab::Report run_one(swarm_lab::Options o) {
  swarm_lab::Swarm swarm(o);
  swarm_lab::Report r = swarm.run();
  swarm_lab::print_report(r, o);
  return r;
}

// The lowest cap from 1.25x up at which every client plays clean; 0 when
// none up to `highest` does.
double search_cap(swarm_lab::Options o, double highest) {
  for (double cap = 1.25; cap <= highest + 1e-9; cap += 0.25) {
    o.cap = cap;
    const swarm_lab::Report r = run_one(o);
    if (!r.set_up) return 0;
    if (r.all_clean()) return cap;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false, one = false;
  swarm_lab::Options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto val = [&](const char* key) { return a.substr(strlen(key)); };
    if (a == "--full") full = true;
    else if (a.rfind("--clients=", 0) == 0) o.clients = atoi(val("--clients=").c_str()), one = true;
    else if (a.rfind("--cap=", 0) == 0) o.cap = atof(val("--cap=").c_str()), one = true;
    else if (a.rfind("--loss=", 0) == 0) o.loss_percent = atoi(val("--loss=").c_str()), one = true;
    else if (a.rfind("--measure=", 0) == 0) o.measure_s = atoi(val("--measure=").c_str()), one = true;
    else if (a == "--tcp") o.tcp = true;
    else if (a == "--churn") o.churn = true, one = true;
  }
  if (const std::string why = NetnsLab::missing(); !why.empty()) {
    printf("channel_swarm: skipped: %s\n", why.c_str());
    return 0;
  }
  const int clients_most = full ? 50 : o.clients;
  const int measure = full ? 180 : one ? o.measure_s : 20;
  // The station reaches its players some 35 s in; the clients join 2 s apart.
  const int length = 34 + 2 * clients_most + 30 + measure + 60;
  o.source = swarm_lab::swarm_source(length < 120 ? 120 : length);
  if (o.source.empty()) {
    printf("channel_swarm: ffmpeg could not make the source; skipped\n");
    return 0;
  }
  o.measure_s = measure;
  if (one) return run_one(o).all_clean() ? 0 : 1;
  if (!full) {
    o.clients = 6;
    o.cap = 3;
    const swarm_lab::Report r = run_one(o);
    // The reference is what the clients' players took in the same run: the
    // share of it the station did not send is what the peers carried.
    double played = 0;
    for (const auto& c : r.clients) played += r.measured_s > 0 ? static_cast<double>(c.measured_bytes) / r.measured_s : 0;
    printf("channel_swarm: 6 clients, station capped at 3x: %d of 6 clean; the players took %.2fx the stream, "
           "the station sent %.2fx of it (%.0f%%)\n",
           r.clean_count(), played / r.stream_bytes_per_s, r.station_up_x,
           played > 0 ? 100 * r.station_up_x * r.stream_bytes_per_s / played : 0.0);
    return 0;
  }
  o.clients = 16;
  o.cap = 0;
  const swarm_lab::Report ref = run_one(o);
  const double c16 = search_cap(o, 4);
  o.clients = 32;
  const double c32 = search_cap(o, 4);
  o.clients = 50;
  const double c50 = search_cap(o, 4);
  o.clients = 16;
  o.loss_percent = 5;
  const double loss16 = search_cap(o, 4);
  o.loss_percent = 0;
  o.churn = true;
  const double churn16 = search_cap(o, 4);
  auto shown = [](double cap) { return cap > 0 ? std::to_string(cap).substr(0, 4) + "x" : std::string("none up to 4x"); };
  printf("channel_swarm: lowest station uplink at which every client plays %d s clean "
         "(uncapped reference: the station sends %.2fx to 16 clients):\n",
         measure, ref.station_up_x);
  printf("  16 clients: %s (goal 1.5x)\n  32 clients: %s (goal 2x)\n  50 clients: %s\n"
         "  16 clients, 5%% loss: %s (goal 2x)\n  16 clients, churn: %s\n",
         shown(c16).c_str(), shown(c32).c_str(), shown(c50).c_str(), shown(loss16).c_str(), shown(churn16).c_str());
  return 0;
}
