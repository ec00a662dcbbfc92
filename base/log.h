// Status output. Every log_printf call is one write(2) of the whole formatted
// text to standard output (no stdio buffering), so that a program reading a
// pipe sees each line as soon as it is printed.
#pragma once

#include <atomic>
#include <cstdint>

// 1 silences log_printf (the client sets it when its logging is off).
extern std::atomic<int32_t> log_quiet;

// Writes the formatted text unchanged: no newline, time stamp or prefix. The
// tag ("V1") names the message's channel and is not printed. Returns the number
// of characters written, 0 when quiet.
int log_printf(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints n bytes as "%02x", a blank after every 4th, a newline after every
// 16th, nothing after the last byte. Nothing for n <= 0.
void hex_dump(const void* bytes, int n);

// Writes the whole of n bytes to the descriptor, looping on partial writes and
// EINTR. 0, or -1 on error.
int log_write_all(int fd, const char* text, size_t n);
