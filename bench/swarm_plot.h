// The picture of one swarm lab run (bench_channel_swarm): a data file and a
// gnuplot script beside the text report, and the PNG gnuplot makes of them.
//
// Upper panel: for every client, over the run, how far its player stands
// behind the live edge, in seconds of stream, with its gaps (pauses over the
// lab's gap limit) drawn over it in red. Lower panel: the station's upload
// as a multiple of the stream against its uplink cap.
//
// Where the figures come from (all CLOCK_MONOTONIC milliseconds, from the
// block traces of engine/peer/block_trace.h, which the lab keeps with
// VESKO_SWARM_LOGS):
//   - a player's place: each "P <block> <window start>" line of its client;
//     the live edge is the window start plus the offset at which the station
//     sends a block first (the highest "B" offset of the station's trace),
//     so the distance is (window start + that offset - block) block times;
//   - gaps: the report's gap times, which count from the client's first
//     byte (its first "P" line);
//   - the station's upload: the blocks it finished sending ("E" lines) per
//     second times the block time, a 5 s mean, i.e. payload as a multiple
//     of the stream; and, per 10 s of the measured span, what the capped
//     uplink carried on the wire (the report's windows, headers and all).
// The plotting is gnuplot's (tools/bootstrap installs gnuplot-nox); without
// gnuplot the data file and script are still written and the run says so.
//
// Files go to VESKO_SWARM_PLOT=<dir>, else <bin dir>/../swarm-plots.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/swarm_lab.h"

namespace swarm_plot {

// Keeps a run's logs and traces for the picture: sets VESKO_SWARM_LOGS to a
// scratch folder when the caller has not set it, and removes that folder
// (and the variable) again when it goes.
class KeptLogs {
 public:
  KeptLogs() {
    if (const char* given = getenv("VESKO_SWARM_LOGS"); given != nullptr && *given != '\0') {
      dir_ = given;
      return;
    }
    char tmpl[] = "/tmp/vesko-swarm-plot-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    own_ = true;
    setenv("VESKO_SWARM_LOGS", dir_.c_str(), 1);
  }
  ~KeptLogs() {
    if (!own_) return;
    unsetenv("VESKO_SWARM_LOGS");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  KeptLogs(const KeptLogs&) = delete;
  KeptLogs& operator=(const KeptLogs&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  bool own_ = false;
};

struct TraceLine {
  uint64_t ms = 0;
  char kind = 0;
  std::vector<std::string> words;
};

inline std::vector<TraceLine> read_trace(const std::string& path) {
  std::vector<TraceLine> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    TraceLine t;
    if (!(w >> t.ms >> t.kind)) continue;
    for (std::string x; w >> x;) t.words.push_back(x);
    out.push_back(std::move(t));
  }
  return out;
}

inline std::string plot_dir() {
  const char* given = getenv("VESKO_SWARM_PLOT");
  std::string dir = given != nullptr && *given != '\0' ? given : std::string(VESKO_BIN_DIR) + "/../swarm-plots";
  std::system(("mkdir -p '" + dir + "'").c_str());
  return dir;
}

// A text safe inside a gnuplot double-quoted string.
inline std::string quoted(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Writes <stem>.dat and <stem>.gp for the run and runs gnuplot on the
// script; prints where they are. The block time is the station's cut period.
inline void draw(const swarm_lab::Report& r, const swarm_lab::Options& o, const std::string& logs,
                 double block_s = 0.498) {
  if (!r.set_up || logs.empty()) return;
  const std::vector<TraceLine> station = read_trace(logs + "/station.trace");
  struct Client {
    std::string name;
    std::vector<TraceLine> lines;
  };
  std::vector<Client> clients;
  uint64_t t0 = 0;
  auto earliest = [&t0](const std::vector<TraceLine>& v) {
    if (!v.empty() && (t0 == 0 || v.front().ms < t0)) t0 = v.front().ms;
  };
  earliest(station);
  for (const auto& c : r.clients) {
    clients.push_back({c.proc.name, read_trace(logs + "/" + c.proc.name + ".trace")});
    earliest(clients.back().lines);
  }
  if (t0 == 0) {
    printf("channel_swarm: no block traces in %s: no picture\n", logs.c_str());
    return;
  }
  double xmax = 0;  // the latest time drawn, the same axis for both panels
  auto at_s = [t0, &xmax](uint64_t ms) {
    const double s = static_cast<double>(static_cast<int64_t>(ms - t0)) / 1000;
    xmax = std::max(xmax, s);
    return s;
  };
  // The offset at which the station sends a block first: the live edge.
  long edge_offset = 0;
  for (const auto& t : station)
    if (t.kind == 'B' && t.words.size() >= 3) edge_offset = std::max(edge_offset, atol(t.words[2].c_str()));
  if (edge_offset <= 0) edge_offset = 107;  // the default ring of 112 slots less 5

  char stamp[32];
  const time_t now = time(nullptr);
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", localtime(&now));
  char what[64];
  snprintf(what, sizeof what, "%dc-%.2fx%s%s", static_cast<int>(r.clients.size()), r.cap, o.tcp ? "-tcp" : "",
           o.churn ? "-churn" : "");
  const std::string dir = plot_dir();
  const std::string stem = dir + "/swarm-" + stamp + "-" + what;
  std::ofstream dat(stem + ".dat");
  int index = 0;
  // The blocks, in order: each client's place, the gaps, the station's
  // payload, the wire per 10 s. Only blocks with data are written, and the
  // script names them by number.
  std::vector<std::pair<int, std::string>> client_blocks;  // index, name
  double measured_from = 0;
  for (size_t i = 0; i < clients.size(); i++) {
    std::ostringstream b;
    double first = -1;
    int rows = 0;
    for (const auto& t : clients[i].lines) {
      if (t.kind != 'P' || t.words.size() < 2) continue;
      const double block = atof(t.words[0].c_str()), start = atof(t.words[1].c_str());
      if (first < 0) first = at_s(t.ms);
      b << at_s(t.ms) << " " << (start + static_cast<double>(edge_offset) - block) * block_s << "\n";
      rows++;
    }
    if (first >= 0) measured_from = std::max(measured_from, first);
    if (rows == 0) continue;
    dat << "# " << clients[i].name << ": seconds, seconds behind the live edge\n" << b.str() << "\n\n";
    client_blocks.push_back({index++, clients[i].name});
  }
  // Gaps: one segment per gap, at the height of the player's distance when
  // the gap began (the first "P" line at or after its start) and ended.
  int gap_block = -1;
  {
    std::ostringstream b;
    for (size_t i = 0; i < clients.size() && i < r.clients.size(); i++) {
      double first = -1;
      std::vector<std::pair<double, double>> place;
      for (const auto& t : clients[i].lines) {
        if (t.kind != 'P' || t.words.size() < 2) continue;
        const double s = at_s(t.ms);
        if (first < 0) first = s;
        place.push_back({s, (atof(t.words[1].c_str()) + static_cast<double>(edge_offset) - atof(t.words[0].c_str())) *
                                block_s});
      }
      if (first < 0) continue;
      auto height = [&place](double s) {
        for (const auto& p : place)
          if (p.first >= s) return p.second;
        return place.back().second;
      };
      for (const auto& g : r.clients[i].gap_times) {
        const double a = first + g.first, z = first + g.second;
        b << a << " " << height(a) << "\n" << z << " " << height(z) << "\n\n";
      }
    }
    if (!b.str().empty()) {
      dat << "# gaps: seconds, seconds behind the live edge\n" << b.str() << "\n";
      gap_block = index++;
    }
  }
  // The station's payload: finished blocks per second times the block time.
  int payload_block = -1;
  {
    std::map<long, int> per_s;
    for (const auto& t : station)
      if (t.kind == 'E') per_s[static_cast<long>(at_s(t.ms))]++;
    if (!per_s.empty()) {
      dat << "# station payload: seconds, multiple of the stream (5 s mean)\n";
      const long from = per_s.begin()->first, to = per_s.rbegin()->first;
      for (long s = from; s <= to; s++) {
        int n = 0, k = 0;
        for (long u = s - 2; u <= s + 2; u++, k++) {
          auto it = per_s.find(u);
          n += it == per_s.end() ? 0 : it->second;
        }
        dat << s << " " << n * block_s / k << "\n";
      }
      dat << "\n\n";
      payload_block = index++;
    }
  }
  int wire_block = -1;
  if (!r.windows.empty() && r.cap > 0) {
    dat << "# uplink on the wire per 10 s of the measured span: seconds, multiple of the stream\n";
    for (const auto& w : r.windows) dat << measured_from + w.from_s << " " << w.sent_pct * r.cap / 100 << "\n";
    const auto& last = r.windows.back();
    dat << measured_from + last.from_s + 10 << " " << last.sent_pct * r.cap / 100 << "\n\n\n";
    xmax = std::max(xmax, measured_from + last.from_s + 10);
    wire_block = index++;
  }
  dat.close();

  const std::string png = stem + ".png";
  std::ofstream gp(stem + ".gp");
  char title[256];
  snprintf(title, sizeof title, "%d clients over %s, station capped at %.2fx%s%s: %d of %d clean, load %.1f -> %.1f",
           static_cast<int>(r.clients.size()), o.tcp ? "TCP" : o.mixed ? "reliable UDP and TCP" : "reliable UDP", r.cap,
           o.loss_percent > 0 ? (", " + std::to_string(o.loss_percent) + " % loss").c_str() : "",
           o.churn ? ", churn" : "", r.clean_count(), static_cast<int>(r.clients.size()), r.load_start, r.load_end);
  const std::string data = "'" + stem + ".dat'";
  gp << "# gnuplot script of one swarm lab run; gnuplot " << stem << ".gp remakes the picture\n"
     << "set terminal pngcairo size 1000,720 font ',9'\n"
     << "set output '" << png << "'\n"
     << "set multiplot layout 2,1 title \"" << quoted(title) << "\"\n"
     << "set grid\nset lmargin at screen 0.07\nset rmargin at screen 0.86\n"
     << "set xrange [0:" << std::max(1.0, xmax + 1) << "]\n"
     << "set key outside right top\n"
     << "set xlabel 's since the first request of the run'\n"
     << "set ylabel 's of stream behind the live edge'\n"
     << "set title \"each client's player behind the live edge (red: gaps over " << o.gap_limit_s << " s)\"\n";
  std::string plots;
  for (const auto& [i, name] : client_blocks)
    plots += (plots.empty() ? "" : ", ") + data + " index " + std::to_string(i) + " using 1:2 with lines lw 1.2 title '" +
             name + "'";
  if (gap_block >= 0)
    plots += (plots.empty() ? "" : ", ") + data + " index " + std::to_string(gap_block) +
             " using 1:2 with lines lw 5 lc rgb 'red' title 'gap'";
  if (plots.empty()) gp << "set label 1 'no player began' at graph 0.4, graph 0.5\nplot 0 notitle\n";
  else gp << "plot " << plots << "\n";
  gp << "unset label 1\nset ylabel 'x the stream'\nset yrange [0:*]\n"
     << "set key inside left bottom opaque box\n"
     << "set title 'the station: upload against its cap'\n";
  plots.clear();
  if (payload_block >= 0)
    plots += data + " index " + std::to_string(payload_block) +
             " using 1:2 with lines lw 1.5 lc rgb '#1f77b4' title 'payload (blocks sent x block time, 5 s mean)'";
  if (wire_block >= 0)
    plots += (plots.empty() ? "" : ", ") + data + " index " + std::to_string(wire_block) +
             " using 1:2 with steps lw 1.5 lc rgb '#2ca02c' title 'on the wire (10 s windows of the measured span)'";
  if (r.cap > 0) {
    char cap[64];
    snprintf(cap, sizeof cap, "%.2f", r.cap);
    plots += (plots.empty() ? "" : ", ") + std::string(cap) + " with lines dt 2 lw 1.5 lc rgb 'black' title 'cap'";
  }
  if (plots.empty()) plots = "0 notitle";
  gp << "plot " << plots << "\nunset multiplot\n";
  gp.close();

  const bool have_gnuplot = std::system("command -v gnuplot >/dev/null 2>&1") == 0;
  if (have_gnuplot && std::system(("gnuplot '" + stem + ".gp' 2>'" + stem + ".gnuplot.log'").c_str()) == 0) {
    unlink((stem + ".gnuplot.log").c_str());
    printf("channel_swarm: picture %s (data %s.dat, script %s.gp)\n", png.c_str(), stem.c_str(), stem.c_str());
  } else {
    printf("channel_swarm: no picture (%s); data %s.dat, script %s.gp\n",
           have_gnuplot ? ("gnuplot failed, see " + stem + ".gnuplot.log").c_str() : "gnuplot is not installed",
           stem.c_str(), stem.c_str());
  }
}

}  // namespace swarm_plot
