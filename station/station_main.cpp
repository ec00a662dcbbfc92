// The station program: command line, start banner, signals, the run thread
// and the hand-over to the source reader.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "engine/loop/due.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/services/netenv.h"
#include "engine/services/service_request.h"
#include "station/station_run.h"
#include "station/ffmpeg_source.h"
#include "station/file_source.h"
#include "station/http_source.h"
#include "station/tcp_source.h"
#include "station/station.h"

namespace {

// How long the end of the program waits for the run loop to finish its
// shutdown (the broker's del_channel answer takes up to 10 s).
constexpr auto kRunThreadGrace = std::chrono::milliseconds(12000);

std::string source_host_text;  // storage behind station_opts.source_host

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sleeps up to ms, returning early once the channel quits or its loop stopped.
void sleep_unless_ended(const PCHANNEL* ch, int ms) {
  for (int waited = 0; waited < ms && !ch->quit && !ch->stopped; waited += 20) sleep_ms(20);
}

void print_text(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

int32_t decimal(const char* text) { return static_cast<int32_t>(strtol(text, nullptr, 10)); }

// The process-wide DNS cache request lives until the program ends.
void release_dns_share(PLOCAL* local) {
  if (!local->dns_share) return;
  if (local->dns_share->share) curl_share_cleanup(local->dns_share->share);
  delete local->dns_share;
  local->dns_share = nullptr;
}

}  // namespace

void station_apply_switches(PLOCAL* local, const PSTATIONARGS& args) {
  if (args.s_mode)
    netenv_set_s_mode(local);
  else if (args.t_mode)
    netenv_set_t_mode(local);
}

void station_on_signal(int signal_number) {
  (void)signal_number;
  station_channel.quit = 1;
  loop_wake();
}

int station_run_thread(PCHANNEL* channel) {
  while (station_opts.source_ready != 1) {
    if (channel->quit) return 0;
    clock_now();
    sleep_ms(500);
  }
  station_run(channel, station_opts.broker, station_opts.broker_port, station_opts.channel_name,
              station_opts.bind_address, station_opts.service_port, station_opts.play_port);
  return 0;
}

int station_main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  static PSTATIONARGS args;
  if (station_parse_args(argc, argv, &args) != 0) station_usage(argc > 0 ? argv[0] : nullptr);
  station_opts = args.opts;
  auth_url = args.auth_url;
  PSTATIONOPTS& o = station_opts;

  // The banner's "%s" is part of the text, never a format.
  std::string banner = "[Initing]: vesko.655.281f68e1%s -- tech provider: ";
  banner += SETTINGS_PROVIDER_ADDRESS;
  banner += " -- Jun  2 2020\n";
  log_printf("V1", "%s", banner.c_str());
  netenv_set_domain(args.suffix);

  PCHANNEL* ch = &station_channel;
  PLOCAL local;
  const uint32_t channel_id = station_channel_id(o.channel_id_text);
  if (station_init(ch, &local, channel_id, o.user, o.password, o.bind_address, o.cut_period,
                   o.service_port) < 0) {
    print_text("Initial error\n");
    release_dns_share(&local);
    return -3;
  }
  ch->encapsulation = static_cast<uint32_t>(o.encapsulation);
  ch->private_channel = static_cast<uint32_t>(args.private_channel);
  memset(ch->access_tag, 0, sizeof ch->access_tag);
  if (args.access_code) strncpy(ch->access_tag, args.access_code, sizeof ch->access_tag - 1);
  ch->no_outbound = static_cast<uint32_t>(o.no_outbound);
  ch->player_public = static_cast<uint32_t>(o.player_public);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s : {SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaction(s, &ignore, nullptr);
  struct sigaction stop {};
  stop.sa_handler = station_on_signal;
  sigemptyset(&stop.sa_mask);
  for (int s : {SIGINT, SIGTERM}) sigaction(s, &stop, nullptr);

  station_apply_switches(&local, args);
  local.source_text = const_cast<char*>(o.feeder_source);

  // The run loop ends on the quit or stopped flag; it is joined below so that
  // nothing it uses is torn down under it.
  std::atomic<bool> run_done{false};
  std::thread run_thread([ch, &run_done] {
    station_run_thread(ch);
    run_done = true;
  });
  sleep_ms(500);

  const char* source = args.source;
  std::string host, port, path;
  int reader_result = 0;  // below 0: the reader ended because its source failed
  switch (station_source_kind(source, o.encapsulation)) {
    case kSourceFfmpeg:
      o.source_ready = 1;
      src_ffmpeg_remux(ch, source);
      break;
    case kSourceHttpTs:
    case kSourceHttpPs:
    case kSourceHttpGeneric:
      station_split_http_source(source, &host, &port, &path);
      source_host_text = host;
      o.source_host = source_host_text.c_str();
      o.source_port = decimal(port.c_str());
      o.source_ready = 1;
      sleep_ms(2000);
      if (o.encapsulation == kEncapTs)
        reader_result = zqso_connect_read_stream_ts(ch, host.c_str(), port.c_str(), path.c_str());
      else if (o.encapsulation == kEncapPs)
        reader_result = zqso_read_stream_ts(ch, host.c_str(), port.c_str(), path.c_str());
      else
        reader_result = load_http_stream(ch, host.c_str(), port.c_str(), path.c_str());
      break;
    case kSourceRawTcp: {
      const char* colon = strchr(source, ':');
      source_host_text.assign(source, static_cast<size_t>(colon - source));
      o.source_host = source_host_text.c_str();
      o.source_port = decimal(colon + 1);
      std::thread reader(src_tcp_receiver_thread, ch);
      o.source_ready = 1;
      while (!ch->quit && !ch->stopped) sleep_unless_ended(ch, 2000);
      local.id_vlc = src_helper_pid(o.source_port);
      printf("zqdata.zeqglb->id_vlc=%d\n", local.id_vlc);
      if (local.id_vlc > 0) {
        kill(local.id_vlc, SIGTERM);
        wait(nullptr);
        sleep_ms(1000);
      }
      sleep_ms(2000);
      ch->quit = 1;
      loop_wake();
      reader.join();
      break;
    }
    case kSourceFile:
    default:
      source_host_text = "127.0.0.1";
      o.source_host = source_host_text.c_str();
      // The service port's last digit picks the port (the service port is
      // the third positional word, wherever the options put it).
      o.source_port = 29000 + o.service_port % 10;
      printf("load_file :%d\n", o.source_port);
      o.source_ready = 1;
      reader_result = src_load_source_file(ch, source, o.repeat);
      break;
  }

  // A source that failed ends the channel on -110, recorded before the flags
  // so that the run loop (in its first capture or in its turns) ends on it
  // and the program exits with 2; a reader that stopped on the flags, or a
  // file played to its end, leaves the recorded code as it is.
  if (reader_result < 0) {
    int32_t none = 0;
    ch->stop_code.v.compare_exchange_strong(none, kStopSourceFailed);
  }
  ch->quit = 1;
  ch->stopped = 1;
  loop_wake();
  const auto deadline = std::chrono::steady_clock::now() + kRunThreadGrace;
  while (!run_done.load() &&
         std::chrono::steady_clock::now() < deadline)
    sleep_ms(20);
  const int status = ch->stop_code < 0 ? 2 : 0;
  if (!run_done.load()) {
    // The loop did not finish its shutdown in time: end the process without
    // running static destructors under it.
    _exit(status);
  }
  run_thread.join();
  station_destroy(ch);
  release_dns_share(&local);
  return status;
}
