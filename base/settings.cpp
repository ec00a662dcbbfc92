#include "base/settings.h"

#include <cstdlib>
#include <mutex>

namespace {
std::mutex settings_mutex;
std::array<uint8_t, 8> time_sync_key = SETTINGS_TIME_SYNC_KEY_DEFAULT;

// The operator's word from the environment, else the built-in one.
std::string initial_console_word() {
  const char* env = getenv(SETTINGS_CONSOLE_WORD_ENV);
  return env != nullptr && env[0] != 0 ? std::string(env) : std::string(SETTINGS_CONSOLE_WORD_DEFAULT);
}

std::string& console_word() {
  static std::string word = initial_console_word();
  return word;
}
}  // namespace

std::array<uint8_t, 8> settings_time_sync_key() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return time_sync_key;
}

void settings_set_time_sync_key(const std::array<uint8_t, 8>& key) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  time_sync_key = key;
}

std::string settings_console_word() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return console_word();
}

void settings_set_console_word(std::string_view word) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  console_word() = word;
}

bool settings_console_word_is_default() {
  std::lock_guard<std::mutex> lock(settings_mutex);
  return console_word() == SETTINGS_CONSOLE_WORD_DEFAULT;
}
