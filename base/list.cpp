/*
 * Links items into a doubly linked list that can be used from both ends, and walks it with one
 * stored cursor. list_push allocates a node and, on request, a copy of the data; list_pop hands
 * the item back and frees the node unless it only looks. unlink_node mends the links and the count
 * for both ways of removal, while its callers look after the cursor.
 */
#include "base/list.h"

#include <cstdlib>
#include <cstring>

PLIST* list_init(PLIST* list) {
  if (!list) {
    list = static_cast<PLIST*>(std::malloc(sizeof(PLIST)));
    if (!list) return nullptr;
  }
  list->first = list->last = list->cursor = nullptr;
  list->count = 0;
  return list;
}

void list_clear(PLIST* list) {
  PLISTNODE* node = list->first;
  while (node) {
    // The link is read before free makes the node invalid.
    PLISTNODE* next = node->next;
    std::free(node);
    node = next;
  }
  list_init(list);
}

int list_push(PLIST* list, const void* data, int32_t size, int flags) {
  // Tested before anything is allocated, so a refused call has nothing to undo.
  if (!(flags & (LIST_FRONT | LIST_BACK))) return -1;
  auto* node = static_cast<PLISTNODE*>(std::malloc(sizeof(PLISTNODE)));
  if (!node) return -1;
  void* item = const_cast<void*>(data);
  if (flags & LIST_COPY) {
    size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    // An empty copy still gets one byte: malloc(0) may return null, which would look like a lack
    // of memory.
    item = std::malloc(n ? n : 1);
    if (!item) {
      std::free(node);
      return -1;
    }
    if (n) std::memcpy(item, data, n);
  }
  node->data = item;
  node->size = size;
  if (flags & LIST_BACK) {
    node->next = nullptr;
    node->previous = list->last;
    if (list->last)
      list->last->next = node;
    else
      list->first = node;
    list->last = node;
  } else {
    node->previous = nullptr;
    node->next = list->first;
    if (list->first)
      list->first->previous = node;
    else
      list->last = node;
    list->first = node;
  }
  list->count++;
  return 0;
}

// Needs a node that is in this list: a missing neighbour is taken to mean that the node is the
// first or last one. The node itself is neither changed nor freed.
static void unlink_node(PLIST* list, PLISTNODE* node) {
  if (node->previous)
    node->previous->next = node->next;
  else
    list->first = node->next;
  if (node->next)
    node->next->previous = node->previous;
  else
    list->last = node->previous;
  list->count--;
}

void* list_pop(PLIST* list, int32_t* size, int flags) {
  PLISTNODE* node;
  if (flags & LIST_FRONT) {
    node = list->first;
    if (!node) return nullptr;
    if (flags & LIST_PEEK) {
      // Peeking at the front starts a walk: later LIST_CURSOR calls return the second item, the
      // third and so on.
      list->cursor = node->next;
    } else {
      unlink_node(list, node);
      list->cursor = list->first;
    }
  } else if (flags & LIST_BACK) {
    node = list->last;
    if (!node) return nullptr;
    if (!(flags & LIST_PEEK)) {
      unlink_node(list, node);
      if (list->cursor == node) list->cursor = nullptr;
    }
  } else if (flags & LIST_CURSOR) {
    node = list->cursor;
    if (!node) return nullptr;
    list->cursor = node->next;
    if (size) *size = node->size;
    return node->data;
  } else {
    return nullptr;
  }
  void* data = node->data;
  if (size) *size = node->size;
  if (!(flags & LIST_PEEK)) std::free(node);
  return data;
}

void list_remove(PLIST* list, PLISTNODE* node) {
  if (!node) return;
  // Done before the free, because the cursor takes its new place from the node.
  if (list->cursor == node) list->cursor = node->next;
  unlink_node(list, node);
  std::free(node);
}

int32_t list_count(const PLIST* list) { return list->count; }
