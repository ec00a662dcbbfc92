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

#include "base/clock.h"
#include "base/log.h"
#include "base/settings.h"
#include "engine/netenv.h"
#include "engine/service_request.h"
#include "station/station_run.h"
#include "station/ffmpeg_source.h"
#include "station/file_source.h"
#include "station/http_source.h"
#include "station/tcp_source.h"
#include "station/station.h"

PSTATIONOPTS station_opts;
const char* auth_url = nullptr;
PCHANNEL station_channel;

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

void apply_encapsulation(const char* word, int32_t* code) {
  static const struct {
    const char* word;
    int32_t code;
  } kTable[] = {{"z288", kEncapZ288}, {"sf", kEncapSf},       {"ts", kEncapTs},
                {"ps", kEncapPs},     {"shout", kEncapShout}, {"ff", kEncapFf}};
  for (const auto& e : kTable)
    if (strcmp(word, e.word) == 0) *code = e.code;
}

// The cut period must give a block time the engine can count with (0 asks
// for the default).
bool cut_period_usable(uint32_t ms) { return ms == 0 || (ms >= 20 && ms <= 10000); }

// The process-wide DNS cache request lives until the program ends.
void release_dns_share(PLOCAL* local) {
  if (!local->dns_share) return;
  if (local->dns_share->share) curl_share_cleanup(local->dns_share->share);
  delete local->dns_share;
  local->dns_share = nullptr;
}

}  // namespace

std::string station_usage_text(const char* program) {
  char head[256];
  snprintf(head, sizeof head, "%s.%s.%d - %d.%d.%d - %s %s\n", program, "release", 30, 6, 5, 5,
           "Jun  2 2020", "12:03:26");
  std::string text = head;
  text +=
      "Usage:\n"
      "./vesko-station [-TP] [-i ID] [-b ipaddr] [-u username:password] [-x suffixname] "
      "[-a http://auth_url] [-e encap] <broker> <broker_port> <service_port> <name> "
      "<streaming_source> <play_port>\n"
      "\n"
      "  -T                    Force to use TCP as the transport protocol\n"
      "  -P                    Register channel as a private channel\n"
      "  -u username:password  Username and password for authentication\n"
      "  -i ID                 ID of the program. If no, server will generate it.\n"
      "  -b ipaddr             Bind to an IP address if you have multiple interfaces\n"
      "  -x suffixname         Set the suffix name of the provider\n"
      "  -a https://auth_url    The authentication URL\n"
      "  -e encap              Encapsulation. Streaming encapsulation. \"ps|ts|ff\"\n"
      "  broker                Broker address\n"
      "  broker_port           Broker port\n"
      "  service_port          Service port\n"
      "  name                  Program name\n"
      "  streaming_source\n"
      "   [http|rtmp]://host:port     Connect to address:port to receive a http stream "
      "server's data\n"
      "  play_port             Play the stream on this port\n";
  return text;
}

void station_usage(const char* program) {
  print_text(station_usage_text(program ? program : "vesko-station"));
  exit(1);
}

int station_parse_args(int argc, char** argv, PSTATIONARGS* args) {
  PSTATIONOPTS& o = args->opts;
  o = PSTATIONOPTS{};
  o.bind_address = "0.0.0.0";
  o.channel_id_text = "0";
  o.encapsulation = kEncapFf;
  args->auth_url = nullptr;
  args->suffix = nullptr;
  args->source = nullptr;
  args->access_code = nullptr;
  args->private_channel = args->s_mode = args->t_mode = 0;
  args->user_text.clear();
  args->password_text.clear();

  if (argc < 7) return 1;
  int i = 1;
  while (i < argc && argv[i][0] == '-') {
    const char* word = argv[i++];
    const char letter = word[1];
    // Options that take the next word as their value.
    const char* value = nullptr;
    if (strchr("abcefirsux", letter) && letter != '\0') {
      if (i >= argc) return 1;
      value = argv[i++];
    }
    switch (letter) {
      case 'C': o.no_outbound = 1; break;
      case 'P': args->private_channel = 1; break;
      case 'S': args->s_mode = 1; break;
      case 'T': args->t_mode = 1; break;
      case 'V':
        o.verbosity = 1;
        if (word[2] == 'V') {
          o.verbosity = 2;
          if (word[3] == 'V') o.verbosity = 3;
        }
        break;
      case 'v': o.verbosity = 1; break;
      case 'a': args->auth_url = value; break;
      case 'b':
        // PLOCAL.bind_address holds 31 characters.
        if (strlen(value) >= sizeof(PLOCAL::bind_address)) return 1;
        o.bind_address = value;
        break;
      case 'c': args->access_code = value; break;
      case 'd': o.debug = 1; break;
      case 'e': apply_encapsulation(value, &o.encapsulation); break;
      case 'f': o.announce_address = value; break;
      case 'i': o.channel_id_text = value; break;
      case 'l': o.repeat = 1; break;
      case 'p': o.player_public = 1; break;
      case 'q': o.player_public = 2; break;
      case 'r': o.feeder_source = value; break;
      case 's': {
        const unsigned long v = strtoul(value, nullptr, 0);
        if (v > 0xFFFFFFFFul || !cut_period_usable(static_cast<uint32_t>(v))) return 1;
        o.cut_period = static_cast<uint32_t>(v);
        break;
      }
      case 'u': {
        const char* colon = strchr(value, ':');
        if (colon) {
          args->user_text.assign(value, static_cast<size_t>(colon - value));
          args->password_text.assign(colon + 1);
        } else {
          args->user_text.assign(value);
          args->password_text.clear();
        }
        o.user = args->user_text.c_str();
        o.password = args->password_text.c_str();
        break;
      }
      case 'x': args->suffix = value; break;
      default: return 1;
    }
  }
  if (argc - i < 6) return 1;
  o.broker = argv[i];
  o.broker_port = decimal(argv[i + 1]);
  o.service_port = decimal(argv[i + 2]);
  o.channel_name = argv[i + 3];
  args->source = argv[i + 4];
  o.play_port = decimal(argv[i + 5]);
  o.source_ready = 0;
  if (strncmp(args->source, "sf://", 5) == 0) o.encapsulation = kEncapSf;
  return 0;
}

bool station_split_http_source(const char* source, std::string* host, std::string* port,
                               std::string* path) {
  if (strncmp(source, "http://", 7) != 0) return false;
  const std::string rest = source + 7;
  // The host ends at the first ':' or '/'.
  const size_t host_end = rest.find_first_of(":/");
  *host = rest.substr(0, host_end);
  port->assign("80");
  path->clear();
  if (host_end == std::string::npos) return true;
  size_t path_start = std::string::npos;
  if (rest[host_end] == ':') {
    const size_t slash = rest.find('/', host_end + 1);
    port->assign(rest.substr(host_end + 1, slash == std::string::npos ? std::string::npos
                                                                       : slash - host_end - 1));
    path_start = slash;
  } else {
    path_start = host_end;
  }
  if (path_start != std::string::npos) path->assign(rest.substr(path_start + 1));
  return true;
}

int station_source_kind(const char* source, int32_t encapsulation) {
  if (encapsulation == kEncapFf) return kSourceFfmpeg;
  if (strncmp(source, "http://", 7) == 0) {
    if (encapsulation == kEncapTs) return kSourceHttpTs;
    if (encapsulation == kEncapPs) return kSourceHttpPs;
    return kSourceHttpGeneric;
  }
  if (source[0] >= '0' && source[0] <= '9' && strchr(source, ':')) return kSourceRawTcp;
  return kSourceFile;
}

void station_apply_switches(PLOCAL* local, const PSTATIONARGS& args) {
  if (args.s_mode)
    netenv_set_s_mode(local);
  else if (args.t_mode)
    netenv_set_t_mode(local);
}

void station_on_signal(int signal_number) {
  (void)signal_number;
  station_channel.quit = 1;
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
  const auto channel_id = static_cast<uint32_t>(strtoul(o.channel_id_text, nullptr, 0));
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
        zqso_connect_read_stream_ts(ch, host.c_str(), port.c_str(), path.c_str());
      else if (o.encapsulation == kEncapPs)
        zqso_read_stream_ts(ch, host.c_str(), port.c_str(), path.c_str());
      else
        load_http_stream(ch, host.c_str(), port.c_str(), path.c_str());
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
      src_load_source_file(ch, source, o.repeat);
      break;
  }

  ch->quit = 1;
  ch->stopped = 1;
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
