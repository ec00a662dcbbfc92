/*
 * Keeps bytes in one heap block that grows as data is appended and is drained from the front.
 * buf_append writes behind the held bytes, buf_peek lends a pointer to them and buf_consume moves
 * the rest back to the start. An append that grows the block, or a consume, therefore makes a
 * pointer from buf_peek out of date.
 */
#include "base/buffer.h"

#include <cstdlib>
#include <cstring>

int buf_create(PBUFFER* buffer, int32_t size, int32_t limit) {
  if (size < 1) size = 1;
  auto* data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (!data) return -1;
  buffer->data = data;
  buffer->capacity = size;
  buffer->length = 0;
  buffer->limit = limit;
  return 0;
}

int buf_append(PBUFFER* buffer, const void* bytes, int32_t n) {
  if (n < 0) return -1;
  if (n == 0) return 0;
  // Computed in 64 bits: neither the sum nor the growth can overflow.
  int64_t need = static_cast<int64_t>(buffer->length) + n;
  // Equality grows too, which keeps one byte spare: capacity 8, length 4 and n = 4 give need 8,
  // grow 32 and a new capacity of 40.
  if (need >= buffer->capacity) {
    int64_t grow = static_cast<int64_t>(n) * 8;
    int64_t eighth = buffer->capacity / 8;
    if (eighth > grow) grow = eighth;
    int64_t capacity = static_cast<int64_t>(buffer->capacity) + grow;
    if (capacity > INT32_MAX) {
      // Clamp the growth to what a 32-bit capacity holds, if that still fits.
      if (need + 1 > INT32_MAX) return -1;
      capacity = INT32_MAX;
    }
    void* data = std::realloc(buffer->data, static_cast<size_t>(capacity));
    // A failed realloc leaves the old block valid, so buffer->data is replaced only after this
    // test.
    if (!data) return -1;
    buffer->data = static_cast<uint8_t*>(data);
    buffer->capacity = static_cast<int32_t>(capacity);
  }
  std::memcpy(buffer->data + buffer->length, bytes, static_cast<size_t>(n));
  buffer->length += n;
  return 0;
}

int32_t buf_peek(const PBUFFER* buffer, uint8_t** data) {
  if (data) *data = buffer->data;
  return buffer->length;
}

int32_t buf_consume(PBUFFER* buffer, int32_t n) {
  if (n <= 0) return buffer->length;
  if (n < buffer->length) {
    // Source and target can overlap, which memcpy does not allow.
    std::memmove(buffer->data, buffer->data + n, static_cast<size_t>(buffer->length - n));
    buffer->length -= n;
  } else {
    buffer->length = 0;
  }
  return buffer->length;
}

void buf_free(PBUFFER* buffer) {
  std::free(buffer->data);
  buffer->data = nullptr;
  buffer->capacity = buffer->length = 0;
}
