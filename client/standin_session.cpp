// Stand-in for the per-channel loop until it is built: it binds nothing and
// fetches nothing. The channel "plays" until a command ends it (a start or a
// stop taken by the intake) or the engine quits, and then ends with 0, so that
// run() goes on exactly as after a real channel.
#include <arpa/inet.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "base/clock.h"
#include "client/engine_core.h"
#include "client/vesko_impl.h"
#include "engine/channel.h"

int client_session_run(PCHANNEL* channel, const char* broker_host, int broker_port,
                       uint32_t channel_id, const char* bind_address, int service_port,
                       int public_port, int play_port, CVeskoEngine* engine) {
    (void)bind_address;
    (void)service_port;
    (void)public_port;
    (void)play_port;
    CVeskoImpl* impl = engine->owner;
    if (impl->enabled == 0) {
        client_channel_release_hosts(channel);
        return -120;
    }
    snprintf(channel->broker_host, sizeof channel->broker_host, "%s", broker_host);
    channel->broker_port = htons(static_cast<uint16_t>(broker_port != 0 ? broker_port : 3912));
    channel->channel_id = channel_id;
    while (!impl->quitting()) {
        if (impl->poll_step(0) > 0) break;
        struct timespec ts = {0, 10 * 1000000L};
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
        clock_now();
    }
    channel->stop_code_copy = impl->requested_stop_code;
    impl->requested_stop_code = 0;
    channel->quit = 1;
    client_channel_release_hosts(channel);
    return 0;
}
