// The station's command line: the usage text, the option parser and the
// source-address helpers it shares with start-up.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/text.h"
#include "station/station.h"

namespace {

// Turns the command words into the option records that start-up reads, and tells which kind of
// source the stream comes from. The parser reports only success or failure; its caller prints the
// usage and ends the program. Text options are kept mostly as pointers into argv, so the records
// do not own those words. The source helpers run after parsing, on the source word and the
// encapsulation the parser settled on.
void print_text(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

// A port word: a whole decimal number from lo (0 where 0 has a meaning of
// its own) to 65535; anything else makes the command line unusable.
bool port_word(const char* text, long lo, int32_t* out) {
  long v = 0;
  // The output is written only after the check passes, so a refused word leaves the caller's field
  // as it was.
  if (!text_to_decimal(text, lo, 65535, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// A number word of -s and -i: the whole word is an unsigned number in any base
// prefix (decimal, 0x hexadecimal, 0 octal), with no sign, blank or trailing
// text, and it fits 64 bits.
bool any_base_word(const char* text, unsigned long long* out) {
  // strtoull itself skips leading blanks and takes a sign, turning "-1" into the largest 64-bit
  // value; requiring a digit first keeps both out.
  if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // refuse a good number.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 0);
  // Trailing text shows as an end short of the terminator: "08" is read as octal, stops at the 8
  // and is refused, while "010" gives 8.
  if (errno != 0 || end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// An unknown word is no error: the code keeps its earlier value, which is kEncapFf if no -e before
// it matched.
void apply_encapsulation(const char* word, int32_t* code) {
  static const struct {
    const char* word;
    int32_t code;
  } kTable[] = {{"z288", kEncapZ288}, {"sf", kEncapSf},       {"ts", kEncapTs},
                {"ps", kEncapPs},     {"shout", kEncapShout}, {"ff", kEncapFf}};
  for (const auto& e : kTable)
    if (strcmp(word, e.word) == 0) *code = e.code;
}

// 0 asks for the default; other cut periods must lie in the range the cutter
// carries.
bool cut_period_usable(uint32_t ms) { return ms == 0 || (ms >= kCutPeriodMinMs && ms <= kCutPeriodMaxMs); }

}  // namespace

std::string station_usage_text(const char* program) {
  // snprintf cuts the head line at 255 characters, so a very long program path costs the end of
  // the line, newline included, but does not overrun the buffer.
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

// Does not return: station_main relies on the exit here, as it goes on to use the parsed arguments
// right after this call. A null name stands for an empty argv.
void station_usage(const char* program) {
  print_text(station_usage_text(program ? program : "vesko-station"));
  exit(1);
}

// Expects options first, then six positional words. Returns 0 when the line is usable and 1
// otherwise; on 1 the record may be partly filled and must not be used.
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

  // The program name and six positional words make 7. The words left are counted again once the
  // options have been taken out.
  if (argc < 7) return 1;
  int i = 1;
  // The first word without a leading '-' ends the options, so the broker word cannot start with
  // one, though later positional words can.
  while (i < argc && argv[i][0] == '-') {
    const char* word = argv[i++];
    const char letter = word[1];
    // Options that take the next word as their value.
    const char* value = nullptr;
    // This letter list must match the cases below that read value, or they would get a null
    // pointer. strchr also finds the terminator, hence the extra test: a lone "-" takes no value
    // and ends in the default case.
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
        // Each character is looked at only if the one before it was a 'V', so the reads stop at
        // the terminator: "-VV" gives 2 and "-VVV" gives 3.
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
      case 'i': {
        // Read again at start-up and cut to 32 bits there.
        unsigned long long id = 0;
        if (!any_base_word(value, &id)) return 1;
        o.channel_id_text = value;
        break;
      }
      case 'l': o.repeat = 1; break;
      case 'p': o.player_public = 1; break;
      case 'q': o.player_public = 2; break;
      case 'r': o.feeder_source = value; break;
      case 's': {
        unsigned long long v = 0;
        // The 32-bit limit is tested before the cast; otherwise 0x1000001F2 would be cut to 498
        // and could pass as a period.
        if (!any_base_word(value, &v) || v > 0xFFFFFFFFull || !cut_period_usable(static_cast<uint32_t>(v)))
          return 1;
        o.cut_period = static_cast<uint32_t>(v);
        break;
      }
      case 'u': {
        // Only the first colon splits: "a:b:c" gives user "a" and password "b:c".
        const char* colon = strchr(value, ':');
        if (colon) {
          args->user_text.assign(value, static_cast<size_t>(colon - value));
          args->password_text.assign(colon + 1);
        } else {
          args->user_text.assign(value);
          args->password_text.clear();
        }
        // These point into the strings held by args, so args must stay in place, with both strings
        // unchanged, as long as the options are used. station_main keeps it static for the whole
        // run.
        o.user = args->user_text.c_str();
        o.password = args->password_text.c_str();
        break;
      }
      case 'x': args->suffix = value; break;
      default: return 1;
    }
  }
  // Words beyond the sixth are ignored.
  if (argc - i < 6) return 1;
  o.broker = argv[i];
  // Broker port 0 means the default broker port; the others must name one.
  if (!port_word(argv[i + 1], 0, &o.broker_port) || !port_word(argv[i + 2], 1, &o.service_port) ||
      !port_word(argv[i + 5], 1, &o.play_port))
    return 1;
  o.channel_name = argv[i + 3];
  args->source = argv[i + 4];
  o.source_ready = 0;
  if (strncmp(args->source, "sf://", 5) == 0) o.encapsulation = kEncapSf;
  return 0;
}

// Keeps the low 32 bits: "4294967297" gives 1. It reports no errors, relying on the parser having
// checked the word or left its default "0".
uint32_t station_channel_id(const char* text) {
  return static_cast<uint32_t>(strtoull(text, nullptr, 0));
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
    // In "h:8080/x" the colon is at 1 and the slash at 6, so 6 - 1 - 1 = 4 characters are taken.
    port->assign(rest.substr(host_end + 1, slash == std::string::npos ? std::string::npos
                                                                       : slash - host_end - 1));
    path_start = slash;
  } else {
    path_start = host_end;
  }
  // Without this test npos + 1 would wrap to 0 and the whole rest would become the path.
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
  // A file name that starts with a digit and contains a colon also lands here. station_main splits
  // at that colon without testing for it, so the strchr condition must stay.
  if (source[0] >= '0' && source[0] <= '9' && strchr(source, ':')) return kSourceRawTcp;
  return kSourceFile;
}
