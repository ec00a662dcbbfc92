// Whole-channel benchmark in network namespaces (tests/support/swarm_lab.h):
// the station behind an uplink capped at a multiple of the stream's rate,
// clients joining 2 s apart, each client's player watched from its own first
// byte for stalls, continuity breaks and the video packets it got against
// the source's.
//
// The small form (the default, what tools/run-bench runs) is one short run:
// 6 clients, the station capped at 3x, 20 s measured; the station's upload
// is printed against what the players took in the same run.
//
// Every run, in every form, also writes its picture (bench/swarm_plot.h):
// each client's player against the live edge with its gaps, and the
// station's upload against the cap, as a PNG beside a data file and a
// gnuplot script, in VESKO_SWARM_PLOT=<dir> or <bin dir>/../swarm-plots.
//
// The sweep (--sweep, or --full; hours) finds, for each case, the lowest cap
// from 1.25x up in steps of 0.25x at which every client plays clean (no gap,
// no continuity break, its video one run of the source's, all counted from
// its own first byte) in every one of --runs runs (3 by default) of
// --measure seconds (180 by default) after the last client's first byte. A
// cap at which one run fails is left at once for the next. The cases: 16
// and 32 clients over reliable UDP and over TCP, then 16 clients at 5 % loss
// and 16 with churn (reliable UDP), then the named frames 1 to 4 of
// swarm_lab.h (16 clients, over reliable UDP and over TCP; frame 1 is the
// plain case at 16). For each case it prints the station's
// upload as a multiple of the stream and the clients' times to first byte in
// the runs at the cap found. What it runs is chosen by flags:
//   --sweep-clients=16,32   the client counts of the plain cases
//   --transports=udp,tcp    the transports of the plain cases
//   --cases=plain,loss,churn,frames
//   --frames=1,2,3,4
//   --from=1.25 --to=4      the caps tried
//   --runs=3 --measure=180
// The goal to report against: the lowest cap at which 16 clients play clean
// in every frame, aiming at 1.5x on both transports, with the station's
// upload at most 1.25x the stream; at 2x in every frame each first byte
// within 3 s of the client's "[Prepared]" and 5 s of its start.
//
// One run by hand: --clients=N --cap=X [--loss=P] [--churn] [--measure=S]
// [--tcp] [--mixed] [--frame=F]. --mixed runs every second client with -T (TCP) and
// prints the reliable-UDP clients' goodput beside the TCP clients'. Behind a
// cap the report gives the cap's drops and its backlog as delay at the cap's
// rate (sampled every 100 ms, p95) over the measured span, and per 10 s the
// bytes the cap sent and the station's payload (its own count) as shares of
// the cap beside how much of that time some client had a request open at
// the station. Needs root (namespaces); without it, it says so and ends
// with 0.
// Google Benchmark's flags are ignored.
//
// VESKO_SWARM_BIN=<dir>:<dir>... runs the small form or the one run once per
// folder's programs, in turn, and ends with a line that sets the clients'
// and the station's CPU per second of each build beside the first's (two
// builds compared in one run, on the same machine; the load is printed with
// each). The sweep takes the first folder only.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/swarm_plot.h"
#include "tests/support/swarm_lab.h"

namespace {

swarm_lab::Report run_one(swarm_lab::Options o) {
  const swarm_plot::KeptLogs logs;  // the traces the picture is drawn from
  swarm_lab::Report r;
  {
    swarm_lab::Swarm swarm(o);
    r = swarm.run();
  }
  swarm_lab::print_report(r, o);
  swarm_plot::draw(r, o, logs.dir());
  return r;
}

std::string cap_text(double cap) {
  char b[16];
  snprintf(b, sizeof b, "%.2fx", cap);
  return b;
}

// What one case of the sweep found.
struct Found {
  std::string name;
  double cap = 0;  // 0: no cap up to the highest tried
  std::vector<swarm_lab::Report> runs;  // the runs at that cap
  std::string tried;  // each cap tried: clean clients of each run
};

Found search_cap(const std::string& name, swarm_lab::Options o, double from, double to, int runs) {
  Found f;
  f.name = name;
  for (double cap = from; cap <= to + 1e-9; cap += 0.25) {
    o.cap = cap;
    std::vector<swarm_lab::Report> at;
    bool clean = true;
    f.tried += " " + cap_text(cap) + ":";
    for (int i = 0; i < runs && clean; i++) {
      at.push_back(run_one(o));
      const swarm_lab::Report& r = at.back();
      if (!r.set_up) return f;
      if (i) f.tried += ',';
      f.tried += std::to_string(r.clean_count()) + "/" + std::to_string(r.clients.size());
      clean = r.all_clean();
    }
    if (clean) {
      f.cap = cap;
      f.runs = std::move(at);
      return f;
    }
  }
  return f;
}

void print_found(const Found& f, int runs) {
  printf("  %s: %s", f.name.c_str(),
         f.cap > 0 ? (cap_text(f.cap) + " (" + std::to_string(runs) + " clean runs of " + std::to_string(runs) + ")").c_str()
                   : "none clean at every cap tried");
  printf("; clean clients per run at each cap:%s\n", f.tried.c_str());
  for (const auto& r : f.runs) {
    std::vector<double> fb;
    double after_prepared = 0;
    for (const auto& c : r.clients) {
      fb.push_back(c.first_byte_s);
      after_prepared = std::max(after_prepared, c.prepared_to_byte_s());
    }
    std::sort(fb.begin(), fb.end());
    printf("    station sent %.2fx (%.2fx from the first client's start); first byte median %.1f s, worst %.1f s "
           "(worst %.1f s after \"[Prepared]\"); load %.1f -> %.1f\n",
           r.station_up_x, r.station_join_up_x, fb.empty() ? 0 : fb[fb.size() / 2], fb.empty() ? 0 : fb.back(),
           after_prepared, r.load_start, r.load_end);
  }
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; std::getline(in, w, ',');)
    if (!w.empty()) out.push_back(w);
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& w) { return std::find(v.begin(), v.end(), w) != v.end(); }

// The folders VESKO_SWARM_BIN lists, in order; none when it is not set.
std::vector<std::string> bin_dirs() {
  std::vector<std::string> dirs;
  const char* v = getenv("VESKO_SWARM_BIN");
  if (v == nullptr) return dirs;
  const std::string all = v;
  for (size_t at = 0; at <= all.size();) {
    const size_t end = std::min(all.find(':', at), all.size());
    if (end > at) dirs.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return dirs;
}

struct BuildCpu {
  std::string dir;
  double clients = 0, station = 0, load_start = 0, load_end = 0;
  int clean = 0, count = 0;
};

// The small form or the one run with each build's programs in turn.
int run_builds(swarm_lab::Options o, bool one, const std::vector<std::string>& dirs) {
  if (!one) o.clients = 6, o.cap = 3;
  std::vector<BuildCpu> builds;
  bool clean = true;
  for (const std::string& dir : dirs) {
    setenv("VESKO_SWARM_BIN", dir.c_str(), 1);
    printf("channel_swarm: programs from %s\n", dir.c_str());
    const swarm_lab::Report r = run_one(o);
    BuildCpu b;
    b.dir = dir;
    for (const auto& c : r.clients) b.clients += c.proc.cpu_per_s;
    b.station = r.station.cpu_per_s;
    b.load_start = r.load_start;
    b.load_end = r.load_end;
    b.clean = r.clean_count();
    b.count = static_cast<int>(r.clients.size());
    clean = clean && r.all_clean();
    builds.push_back(b);
  }
  printf("channel_swarm: CPU seconds per second, build by build (%d clients, station %s):\n", o.clients,
         o.cap > 0 ? cap_text(o.cap).c_str() : "uncapped");
  for (const BuildCpu& b : builds)
    printf("  %s: clients %.3f (%.2fx the first), station %.3f (%.2fx); %d of %d clean; load %.1f -> %.1f\n",
           b.dir.c_str(), b.clients, builds[0].clients > 0 ? b.clients / builds[0].clients : 0.0, b.station,
           builds[0].station > 0 ? b.station / builds[0].station : 0.0, b.clean, b.count, b.load_start, b.load_end);
  return one && !clean ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool sweep = false, one = false, measure_given = false;
  swarm_lab::Options o;
  std::vector<std::string> counts{"16", "32"}, transports{"udp", "tcp"}, cases{"plain", "loss", "churn", "frames"};
  std::vector<std::string> frames{"2", "3", "4"};
  double from = 1.25, to = 4;
  int runs = 3;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto val = [&](const char* key) { return a.substr(strlen(key)); };
    if (a == "--full" || a == "--sweep") sweep = true;
    else if (a.rfind("--sweep-clients=", 0) == 0) counts = split(val("--sweep-clients=")), sweep = true;
    else if (a.rfind("--transports=", 0) == 0) transports = split(val("--transports=")), sweep = true;
    else if (a.rfind("--cases=", 0) == 0) cases = split(val("--cases=")), sweep = true;
    else if (a.rfind("--from=", 0) == 0) from = atof(val("--from=").c_str()), sweep = true;
    else if (a.rfind("--to=", 0) == 0) to = atof(val("--to=").c_str()), sweep = true;
    else if (a.rfind("--frames=", 0) == 0) frames = split(val("--frames=")), sweep = true;
    else if (a.rfind("--frame=", 0) == 0) {
      if (!swarm_lab::frame_options(atoi(val("--frame=").c_str()), &o)) {
        printf("channel_swarm: no frame %s\n", val("--frame=").c_str());
        return 2;
      }
      one = true;
    } else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, atoi(val("--runs=").c_str())), sweep = true;
    else if (a.rfind("--clients=", 0) == 0) o.clients = atoi(val("--clients=").c_str()), one = true;
    else if (a.rfind("--cap=", 0) == 0) o.cap = atof(val("--cap=").c_str()), one = true;
    else if (a.rfind("--loss=", 0) == 0) o.loss_percent = atoi(val("--loss=").c_str()), one = true;
    else if (a.rfind("--measure=", 0) == 0) o.measure_s = atoi(val("--measure=").c_str()), measure_given = true;
    else if (a == "--tcp") o.tcp = true;
    else if (a == "--mixed") o.mixed = true, one = true;
    else if (a == "--churn") o.churn = true, one = true;
  }
  if (measure_given && !sweep) one = true;
  if (const std::string why = NetnsLab::missing(); !why.empty()) {
    printf("channel_swarm: skipped: %s\n", why.c_str());
    return 0;
  }
  int clients_most = o.clients;
  if (sweep)
    for (const auto& c : counts) clients_most = std::max(clients_most, atoi(c.c_str()));
  const int measure = measure_given ? o.measure_s : sweep ? 180 : one ? o.measure_s : 20;
  // The station reaches its players some 35 s in; the clients join 2 s apart.
  const int length = 34 + 2 * clients_most + 30 + measure + 60;
  o.source = swarm_lab::swarm_source(length < 120 ? 120 : length);
  if (o.source.empty()) {
    printf("channel_swarm: ffmpeg could not make the source; skipped\n");
    return 0;
  }
  o.measure_s = measure;
  if (sweep) {
    std::vector<Found> found;
    if (has(cases, "plain"))
      for (const auto& t : transports)
        for (const auto& n : counts) {
          swarm_lab::Options c = o;
          c.clients = atoi(n.c_str());
          c.tcp = t == "tcp";
          found.push_back(search_cap(n + " clients over " + (c.tcp ? "TCP" : "reliable UDP"), c, from, to, runs));
        }
    if (has(cases, "loss")) {
      swarm_lab::Options c = o;
      c.clients = 16, c.tcp = false, c.loss_percent = 5;
      found.push_back(search_cap("16 clients at 5% loss", c, from, to, runs));
    }
    if (has(cases, "churn")) {
      swarm_lab::Options c = o;
      c.clients = 16, c.tcp = false, c.churn = true;
      found.push_back(search_cap("16 clients with churn", c, from, to, runs));
    }
    if (has(cases, "frames"))
      for (const auto& fr : frames)
        for (const auto& t : transports) {
          swarm_lab::Options c = o;
          if (!swarm_lab::frame_options(atoi(fr.c_str()), &c)) continue;
          c.clients = 16;
          c.tcp = t == "tcp";
          found.push_back(search_cap("frame " + fr + ", 16 clients over " + (c.tcp ? "TCP" : "reliable UDP"), c, from,
                                     to, runs));
        }
    printf("channel_swarm: lowest station uplink (from %s in steps of 0.25x) at which every client plays %d s clean "
           "from its own first byte in %d runs of %d:\n",
           cap_text(from).c_str(), measure, runs, runs);
    for (const auto& f : found) print_found(f, runs);
    printf("  goal: the lowest cap at which 16 clients play clean in every frame, aiming at 1.5x on both transports, "
           "the station's upload at most 1.25x the stream; at 2x every first byte within 3 s of \"[Prepared]\" and 5 s "
           "of the client's start\n");
    return 0;
  }
  if (const std::vector<std::string> dirs = bin_dirs(); dirs.size() > 1) return run_builds(o, one, dirs);
  if (one) return run_one(o).all_clean() ? 0 : 1;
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
