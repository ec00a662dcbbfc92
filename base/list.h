// Doubly linked list without sentinel, with one cursor.
//
// The list never owns the items: it frees only its nodes. Not synchronised:
// the owner serialises access.
#pragma once

#include <cstdint>

struct PLISTNODE {
  PLISTNODE* previous;
  PLISTNODE* next;
  void* data;    // the item; owned by the caller, also when the list made it as a copy
  int32_t size;  // the size passed to list_push
};

struct PLIST {
  PLISTNODE* first;
  PLISTNODE* last;
  PLISTNODE* cursor;  // the node that the next cursor step returns, or null
  int32_t count;
};

// list_push flags
constexpr int LIST_COPY = 0x01;   // store a fresh heap copy (malloc) of the data
constexpr int LIST_FRONT = 0x02;  // push at the front (list_pop: take the front)
constexpr int LIST_BACK = 0x04;   // push at the back (wins over LIST_FRONT); list_pop: the back
// list_pop only
constexpr int LIST_CURSOR = 0x08;  // return the cursor item and step the cursor on
constexpr int LIST_PEEK = 0x10;    // with LIST_FRONT or LIST_BACK: look, do not take

// Empties the record and returns it; with a null record allocates one with
// malloc (null on no memory), which the caller releases with free().
PLIST* list_init(PLIST* list);
// Frees every node (not the items) and leaves the list empty.
void list_clear(PLIST* list);

// 0, or -1 on no memory or when neither front nor back is asked (the list is
// then unchanged). A copy (LIST_COPY) is made with malloc; free it with free().
int list_push(PLIST* list, const void* data, int32_t size, int flags);

// The item's data and size, or null when there is no item (size untouched).
//  LIST_FRONT: take the front; cursor = the new front.
//  LIST_FRONT|LIST_PEEK: look at the front; cursor = the second node (or null).
//  LIST_BACK: take the back; a cursor on the taken node becomes null.
//  LIST_BACK|LIST_PEEK: look at the back; nothing changes.
//  LIST_CURSOR (alone): the cursor item, cursor = its next; null at the end.
// LIST_FRONT wins over LIST_BACK.
void* list_pop(PLIST* list, int32_t* size, int flags);

// Unlinks and frees the node (not its data); a cursor on it moves to its next.
void list_remove(PLIST* list, PLISTNODE* node);

int32_t list_count(const PLIST* list);
