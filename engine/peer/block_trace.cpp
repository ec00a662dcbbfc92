/*
 * Each public call builds one whole text line and hands it to emit, which writes it under a mutex
 * so that lines from different threads do not mix. The file is opened on first use and stays open
 * until the process ends. With tracing off, every call returns before it builds a string. emit
 * passes the file to fputs without a null test, so a new trace function must check block_trace_on
 * first.
 */
#include "engine/peer/block_trace.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "engine/peer/link.h"

namespace {

// The static initialiser runs once, on the first call, and the language makes that thread-safe. An
// unset or empty variable or a failed open leaves null, which turns tracing off for good.
FILE* trace_file() {
  static FILE* f = [] {
    const char* path = getenv("VESKO_BLOCK_TRACE");
    if (path == nullptr || *path == '\0') return static_cast<FILE*>(nullptr);
    FILE* out = fopen(path, "a");
    // Line buffering passes each line on at its newline, so finished lines survive a crash.
    if (out != nullptr) setvbuf(out, nullptr, _IOLBF, 0);
    return out;
  }();
  return f;
}

std::mutex g_mu;

void put_id(std::string* line, const PLINK* link) {
  static const char kHex[] = "0123456789abcdef";
  // High nibble first: byte 0x3a is written as "3a".
  for (uint8_t b : link->peer.peer_id) {
    line->push_back(kHex[b >> 4]);
    line->push_back(kHex[b & 15]);
  }
}

void emit(const std::string& line) {
  std::lock_guard<std::mutex> g(g_mu);
  fputs(line.c_str(), trace_file());
}

std::string stamp(char kind) {
  return std::to_string(clock_mono_ms()) + ' ' + kind + ' ';
}

}  // namespace

bool block_trace_on() { return trace_file() != nullptr; }

void block_trace_request(const PLINK* link, const uint32_t* blocks, int count) {
  if (!block_trace_on() || count <= 0) return;
  std::string line = stamp('R');
  put_id(&line, link);
  for (int i = 0; i < count; i++) line += ' ' + std::to_string(blocks[i]);
  emit(line + '\n');
}

void block_trace_got(const PLINK* link, uint32_t block) {
  if (!block_trace_on()) return;
  std::string line = stamp('G');
  put_id(&line, link);
  emit(line + ' ' + std::to_string(block) + '\n');
}

void block_trace_play(uint32_t block, uint32_t window_start) {
  if (!block_trace_on()) return;
  emit(stamp('P') + std::to_string(block) + ' ' + std::to_string(window_start) + '\n');
}

void block_trace_window(uint32_t window_start, uint32_t fill, int quick_start, const std::string& slots) {
  if (!block_trace_on()) return;
  emit(stamp('W') + std::to_string(window_start) + ' ' + std::to_string(fill) + ' ' + std::to_string(quick_start) +
       ' ' + slots + '\n');
}

void block_trace_serve(const PLINK* link, char kind, uint32_t block, int64_t value) {
  if (!block_trace_on()) return;
  std::string line = stamp(kind);
  put_id(&line, link);
  emit(line + ' ' + std::to_string(block) + ' ' + std::to_string(value) + '\n');
}

void block_trace_serve(const PLINK* link, char kind, uint32_t block) {
  if (!block_trace_on()) return;
  std::string line = stamp(kind);
  put_id(&line, link);
  emit(line + ' ' + std::to_string(block) + '\n');
}
