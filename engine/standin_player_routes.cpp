// Stand-in handlers for the console, status and MMS routes of the play port,
// until their outputs are built: each refuses the connection with a short
// answer and closes it.  The owner of those outputs deletes this file.
#include <sys/socket.h>

#include <cstring>

#include "engine/player.h"

namespace {
int refuse(PPLAYER* player, const char* text) {
  send(player->descriptor, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
  return -30;
}
}  // namespace

int console_step(PPLAYER* player, PCHANNEL*, const PREADSET*) {
  return refuse(player, "console not available\n");
}

int console_status_step(PPLAYER* player, PCHANNEL*, const PREADSET*) {
  return refuse(player, "status not available\n");
}

int player_step_mms(PPLAYER* player, PCHANNEL*, const PREADSET*) {
  return refuse(player, "HTTP/1.0 501 Not Implemented\r\nConnection: close\r\n\r\n");
}
