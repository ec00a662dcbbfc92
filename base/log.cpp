/*
 * Sends status text and hex dumps straight to standard output through log_write_all. log_printf
 * formats into a stack buffer first and allocates only for longer text. log_quiet stops log_printf
 * alone; hex_dump prints regardless.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

std::atomic<int32_t> log_quiet{0};

int log_write_all(int fd, const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    text += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

int log_printf(const char* tag, const char* format, ...) {
  (void)tag;
  if (log_quiet.load(std::memory_order_relaxed) == 1) return 0;
  char small[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n <= 0) return 0;
  // n leaves out the closing zero, so 1023 characters still fit and 1024 take the heap path.
  if (static_cast<size_t>(n) < sizeof small) {
    log_write_all(STDOUT_FILENO, small, static_cast<size_t>(n));
    return n;
  }
  std::unique_ptr<char[]> big(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
  if (!big) {
    // Without memory the first 1023 characters are written, which the stack buffer already holds.
    log_write_all(STDOUT_FILENO, small, sizeof small - 1);
    return static_cast<int>(sizeof small - 1);
  }
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(args, format);
  std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  log_write_all(STDOUT_FILENO, big.get(), static_cast<size_t>(n));
  return n;
}

void hex_dump(const void* bytes, int n) {
  if (n <= 0) return;
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const uint8_t*>(bytes);
  std::string text;
  text.reserve(static_cast<size_t>(n) * 2 + static_cast<size_t>(n) / 4 + 2);
  for (int i = 0; i < n; i++) {
    text += digits[p[i] >> 4];
    text += digits[p[i] & 15];
    // Leaves before the separators, so 32 bytes give 64 digits, 7 blanks and 1 newline.
    if (i == n - 1) break;
    if ((i + 1) % 4 == 0) text += ' ';
    if ((i + 1) % 16 == 0) text += '\n';
  }
  log_write_all(STDOUT_FILENO, text.data(), text.size());
}
