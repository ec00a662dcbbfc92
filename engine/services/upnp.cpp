// UPnP port mapping through miniupnpc.
#include "engine/services/upnp.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/window/channel.h"
#include "engine/services/netenv.h"

namespace {

std::mutex g_upnp_mutex;
char upnp_control_url[512] = "";
char upnp_service_type[512] = "";
// The external port of the mapping the gateway took (0 for none), and the mark
// that the process is shutting down, after which nothing is added.
uint32_t g_mapped_port = 0;
bool g_shutdown = false;
uint32_t g_run = 0;
std::atomic<int> g_enabled{1};

// RAII owners of miniupnpc's allocations.
struct DevList {
  UPNPDev* list = nullptr;
  ~DevList() {
    if (list) freeUPNPDevlist(list);
  }
};
struct Urls {
  UPNPUrls urls{};
  bool made = false;
  ~Urls() {
    if (made) FreeUPNPUrls(&urls);
  }
};

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

}  // namespace

void upnp_set_enabled(int enabled) { g_enabled.store(enabled ? 1 : 0); }

uint32_t upnp_run() {
  std::lock_guard<std::mutex> lock(g_upnp_mutex);
  return g_run;
}

int upnp_add_mapping(uint32_t public_ip, uint32_t local_ip, uint32_t external_port,
                     uint32_t internal_port) {
  return upnp_add_mapping_in_run(upnp_run(), public_ip, local_ip, external_port, internal_port);
}

int upnp_add_mapping_in_run(uint32_t run, uint32_t public_ip, uint32_t local_ip, uint32_t external_port,
                            uint32_t internal_port) {
  // The whole exchange runs under the mutex, so that a removal at shutdown
  // (or the start of the next run) either sees the mapping or keeps it from
  // being added afterwards.
  std::lock_guard<std::mutex> lock(g_upnp_mutex);
  if (g_shutdown || run != g_run) return -5;
  upnp_control_url[0] = '\0';
  upnp_service_type[0] = '\0';
  // No gateway maps to a loopback address; nothing is sent for one.
  if (!g_enabled.load() || (ntohl(local_ip) >> 24) == 127) return -2;
  static const char* const kTypes[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                       "urn:schemas-upnp-org:service:WANIPConnection:1",
                                       "urn:schemas-upnp-org:service:WANPPPConnection:1", nullptr};
  int error = 0;
  DevList devices;
  devices.list = upnpDiscoverDevices(kTypes, 1000, nullptr, nullptr, 0, 0, 2, &error, 0);
  if (!devices.list) return -2;
  Urls urls;
  IGDdatas data{};
  char lan[64] = "";
  const int valid = UPNP_GetValidIGD(devices.list, &urls.urls, &data, lan, sizeof lan);
  urls.made = valid != 0;
  if (valid <= 0) return -3;
  copy_text(upnp_control_url, sizeof upnp_control_url, urls.urls.controlURL);
  copy_text(upnp_service_type, sizeof upnp_service_type, data.first.servicetype);
  char external[40] = "";
  if (UPNP_GetExternalIPAddress(upnp_control_url, upnp_service_type, external) != 0) return -3;
  if (external[0] != '\0' && public_ip != kPublicIpUnknown &&
      strcmp(netenv_ip_text(public_ip), external) != 0)
    return -4;  // the gateway is not the outermost NAT
  char ext_port[16], int_port[16], client[INET_ADDRSTRLEN];
  snprintf(ext_port, sizeof ext_port, "%u", external_port & 0xFFFFu);
  snprintf(int_port, sizeof int_port, "%u", internal_port & 0xFFFFu);
  copy_text(client, sizeof client, netenv_ip_text(local_ip));
  if (UPNP_AddPortMapping(upnp_control_url, upnp_service_type, ext_port, int_port, client, "vesko", "TCP",
                          nullptr, "0") != UPNPCOMMAND_SUCCESS)
    return -5;
  g_mapped_port = external_port & 0xFFFFu;
  upnp_mapped.store(1);
  return 0;
}

// Deletes the recorded mapping, if any (the caller holds the mutex).
static void delete_recorded_mapping() {
  if (g_mapped_port == 0 || upnp_control_url[0] == '\0') return;
  char ext_port[16];
  snprintf(ext_port, sizeof ext_port, "%u", g_mapped_port);
  UPNP_DeletePortMapping(upnp_control_url, upnp_service_type, ext_port, "TCP", nullptr);
  g_mapped_port = 0;
}

int upnp_remove_mapping(PLOCAL* /*local*/) {
  // Removes exactly the mapping that was added (its external port), and only
  // when the gateway took it; a later add from the probe thread is refused.
  std::lock_guard<std::mutex> lock(g_upnp_mutex);
  g_shutdown = true;
  delete_recorded_mapping();
  return 0;
}

void upnp_reset() {
  std::lock_guard<std::mutex> lock(g_upnp_mutex);
  delete_recorded_mapping();
  upnp_mapped.store(0);
  g_run++;
  upnp_control_url[0] = '\0';
  upnp_service_type[0] = '\0';
  g_mapped_port = 0;
  g_shutdown = false;
}
