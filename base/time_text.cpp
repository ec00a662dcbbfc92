#include "base/time_text.h"

#include <cstdlib>
#include <cstring>

std::string time_local_iso() { return time_local_iso(time(nullptr)); }

std::string time_local_iso(time_t now) {
  struct tm local {};
  localtime_r(&now, &local);
  char text[32];
  size_t n = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(text, n);
}

std::string time_yymmdd(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char text[16];
  size_t n = strftime(text, sizeof text, "%y%m%d", &local);
  return std::string(text, n);
}

uint32_t time_from_build_date(const char* text) {
  static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ') p++;
  if (std::strlen(p) < 3) return 0;
  int month = -1;
  for (int i = 0; i < 12; i++)
    if (std::strncmp(months + 3 * i, p, 3) == 0) month = i;
  if (month < 0) return 0;
  p += 3;
  char* end;
  long day = std::strtol(p, &end, 10);
  if (end == p || day < 1 || day > 31) return 0;
  p = end;
  long year = std::strtol(p, &end, 10);
  if (end == p || year < 1900 || year > 9999) return 0;
  struct tm local {};
  local.tm_mday = static_cast<int>(day);
  local.tm_mon = month;
  local.tm_year = static_cast<int>(year - 1900);
  local.tm_isdst = -1;
  time_t t = mktime(&local);
  return static_cast<uint32_t>(t);
}
