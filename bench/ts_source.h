// The benchmarks' test streams: MPEG-TS files that ffmpeg makes once in the
// tests' data folder, kept for later runs (made under a temporary name and
// renamed, so that a run stopped half-way leaves no partial file behind).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/engine/player_harness.h"

namespace bench_source {

// The file `name` of the data folder, made with ffmpeg's inputs and output
// options `args` when it is not there yet; "" when ffmpeg fails.
inline std::string cached_ts(const std::string& name, const std::string& args) {
  const std::string path = player_harness::data_dir() + "/" + name;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " -f mpegts " + tmp;
  if (std::system(cmd.c_str()) != 0) return "";
  rename(tmp.c_str(), path.c_str());
  return path;
}

// Five minutes of a stream at the rate of a real channel (1.5 Mbit/s of
// video with 2 s keyframes and 96 kbit/s of audio): what the relaying
// benchmarks carry.
inline std::string relay_source() {
  return cached_ts("loop_idle_src_1700k.ts",
                   "-f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 300 "
                   "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 50 -b:v 1500k -maxrate 1600k -bufsize 1600k "
                   "-c:a aac -b:a 96k");
}

}  // namespace bench_source
