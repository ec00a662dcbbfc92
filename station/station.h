// The station program's front: command line, options record, start-up, the
// signal handlers, the run thread and the hand-over to the source reader.
#pragma once

#include <cstdint>
#include <string>

#include "engine/window/channel.h"

// Encapsulation codes (-e): they choose the source reader and the header capture.
enum : int32_t {
  kEncapZ288 = 9,
  kEncapSf = 10,
  kEncapTs = 11,
  kEncapPs = 12,
  kEncapShout = 13,
  kEncapFf = 14,  // the default: the FFmpeg remux source
};

// The cut periods -s takes beside 0 (the default, 498 ms), in ms: the range
// in which the cutter keeps pace with a live source and the window fills.
inline constexpr uint32_t kCutPeriodMinMs = 450;
inline constexpr uint32_t kCutPeriodMaxMs = 1000;

// The options record, one per process: filled by station_main before any
// other thread starts, then read by the run thread and the source readers.
struct PSTATIONOPTS {
  const char* broker = nullptr;            // first positional word
  const char* channel_id_text = nullptr;   // -i ("0")
  const char* channel_name = nullptr;      // fourth positional word
  const char* source_host = nullptr;       // network source host, set while the source is chosen
  const char* bind_address = nullptr;      // -b ("0.0.0.0")
  const char* announce_address = nullptr;  // -f (recorded only)
  const char* user = nullptr;              // -u, before the first ':'
  const char* password = nullptr;          // -u, after the first ':' ("" without one)
  const char* feeder_source = nullptr;     // -r
  int32_t broker_port = 0;                 // second positional word
  int32_t service_port = 0;                // third positional word
  int32_t source_port = 0;                 // network source port, set while the source is chosen
  int32_t play_port = 0;                   // sixth positional word
  int32_t repeat = 0;                      // -l
  int32_t verbosity = 0;                   // -v, -V: 1; -VV: 2; -VVV: 3
  int32_t debug = 0;                       // -d
  int32_t encapsulation = kEncapFf;        // -e
  uint32_t cut_period = 0;                 // -s ms; 0: 498
  PFLAG source_ready;                      // 1 once the source reader takes over
  int32_t no_outbound = 0;                 // -C
  int32_t player_public = 0;               // -p: 1, -q: 2
};

// Everything the command line gives beyond PSTATIONOPTS.
struct PSTATIONARGS {
  PSTATIONOPTS opts;
  const char* auth_url = nullptr;   // -a
  const char* suffix = nullptr;     // -x: the service-domain suffix; null: the default
  const char* source = nullptr;     // fifth positional word
  const char* access_code = nullptr;// -c (its first 4 characters count)
  int32_t private_channel = 0;      // -P
  int32_t s_mode = 0;               // -S
  int32_t t_mode = 0;               // -T
  // Storage behind the user and password texts.
  std::string user_text;
  std::string password_text;
};

extern PSTATIONOPTS station_opts;  // the process's options
extern const char* auth_url;       // -a, null when not given
extern PCHANNEL station_channel;   // the station's one channel context

// Parses the words after the program name into args (filled with the
// defaults first). 0, or 1 when the usage text is due (too few words, an
// unknown option letter, a missing value). Words stay owned by the caller.
int station_parse_args(int argc, char** argv, PSTATIONARGS* args);
// The channel id of -i: the word read as an unsigned number with any base
// prefix, cut to 32 bits (the parser has checked that it is a number).
uint32_t station_channel_id(const char* text);

// The program. 1 through the usage text, -3 when start-up fails, else 0.
int station_main(int argc, char** argv);
// Prints the usage text and exits with status 1.
[[noreturn]] void station_usage(const char* program);
// The usage text as printed.
std::string station_usage_text(const char* program);

// Local peer, channel defaults, network environment, window, identity.
// 0 or -102.
int station_init(PCHANNEL* channel, PLOCAL* local, uint32_t channel_id, const char* user,
                 const char* password, const char* bind_address, uint32_t cut_period,
                 int32_t service_port);
// The station's channel defaults. 0, -1 on no memory.
int station_set_defaults(PCHANNEL* channel, PLOCAL* local, uint32_t cut_period);
// Window start from the engine time, the first block number to cut, and the
// cutter's and loop's time stamps.
void station_reset_window(PCHANNEL* channel);
// The station's identity: from the authentication service with -a, else made
// here. 0 or -102.
int station_authenticate(PCHANNEL* channel, PLOCAL* local, const char* user, const char* password,
                         uint32_t channel_id);
// Peer id and session key of a station that does not authenticate.
void station_make_random_id(PLOCAL* local, uint8_t id[8], uint8_t key[8]);
// Applies -S (which wins) or -T to the local peer after start-up.
void station_apply_switches(PLOCAL* local, const PSTATIONARGS& args);
// SIGINT / SIGTERM: sets the channel's quit flag.
void station_on_signal(int signal_number);
// The run thread: waits for source_ready, then runs the station's loop.
int station_run_thread(PCHANNEL* channel);
// Frees the input byte queue.
void station_destroy(PCHANNEL* channel);

// Which reader takes a streaming source.
enum : int {
  kSourceFfmpeg = 1,       // encapsulation ff: the FFmpeg remux source, any text
  kSourceHttpTs = 2,       // "http://" with ts
  kSourceHttpPs = 3,       // "http://" with ps
  kSourceHttpGeneric = 4,  // "http://" with any other code
  kSourceRawTcp = 5,       // address:port (first character a digit)
  kSourceFile = 6,         // a local file or playlist
};
int station_source_kind(const char* source, int32_t encapsulation);

// Splits an "http://" source into host, port text and path: the host ends at
// the first ':' or '/'. Returns false when the text does not begin with "http://".
bool station_split_http_source(const char* source, std::string* host, std::string* port,
                               std::string* path);
