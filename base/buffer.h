// Growable byte buffer: the bytes always start at data[0], and at least one
// allocated byte follows them (length < capacity).
#pragma once

#include <cstdint>

struct PBUFFER {
  uint8_t* data;
  int32_t capacity;  // bytes allocated
  int32_t length;    // bytes held
  int32_t limit;     // the owner's bound, stored only; the owner enforces it
};

// 0, or -1 on no memory. A size below 1 allocates 1 byte.
int buf_create(PBUFFER* buffer, int32_t size, int32_t limit);
// Appends n bytes. When length + n >= capacity the capacity grows by the larger
// of 8 * n and capacity / 8. -1 (buffer unchanged) on no memory, on n < 0, or
// when the new capacity would not fit in 32 bits.
int buf_append(PBUFFER* buffer, const void* bytes, int32_t n);
// Returns length and points *data at the bytes, which stay in the buffer.
int32_t buf_peek(const PBUFFER* buffer, uint8_t** data);
// Drops the first n bytes (all of them when n >= length); returns the length left.
int32_t buf_consume(PBUFFER* buffer, int32_t n);
// Frees the data block and zeroes the record.
void buf_free(PBUFFER* buffer);
