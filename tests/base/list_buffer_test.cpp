// Lists (cursor rules) and byte buffers (growth steps, consuming).
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/list.h"

namespace {

struct ListFixture : ::testing::Test {
  PLIST list;
  char a = 'A', b = 'B', c = 'C';
  void SetUp() override { list_init(&list); }
  void TearDown() override { list_clear(&list); }
  void push_abc() {
    ASSERT_EQ(list_push(&list, &a, 1, LIST_BACK), 0);
    ASSERT_EQ(list_push(&list, &b, 2, LIST_BACK), 0);
    ASSERT_EQ(list_push(&list, &c, 3, LIST_BACK), 0);
  }
  std::string items() {
    std::string s;
    for (PLISTNODE* n = list.first; n; n = n->next) s += *static_cast<char*>(n->data);
    std::string back;
    for (PLISTNODE* n = list.last; n; n = n->previous) back.insert(back.begin(), *static_cast<char*>(n->data));
    EXPECT_EQ(s, back) << "links forward and backward differ";
    EXPECT_EQ(static_cast<size_t>(list.count), s.size());
    return s;
  }
};

TEST_F(ListFixture, PopOrPeekOnEmptyListLeavesSizeUntouched) {
  for (int flags : {LIST_FRONT, LIST_BACK, LIST_FRONT | LIST_PEEK, LIST_BACK | LIST_PEEK, LIST_CURSOR}) {
    int32_t size = 77;
    EXPECT_EQ(list_pop(&list, &size, flags), nullptr) << flags;
    EXPECT_EQ(size, 77) << flags;
  }
}

TEST_F(ListFixture, CursorRulesOnThreeItems) {
  push_abc();
  int32_t size = 0;
  EXPECT_EQ(list_pop(&list, &size, LIST_FRONT | LIST_PEEK), &a);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(list.cursor, list.first->next);
  EXPECT_EQ(list_pop(&list, &size, LIST_CURSOR), &b);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(list_pop(&list, &size, LIST_CURSOR), &c);
  EXPECT_EQ(list_pop(&list, &size, LIST_CURSOR), nullptr);
  EXPECT_EQ(items(), "ABC");
  EXPECT_EQ(list_pop(&list, &size, LIST_FRONT), &a);
  EXPECT_EQ(list.cursor, list.first);
  EXPECT_EQ(*static_cast<char*>(list.cursor->data), 'B');
  EXPECT_EQ(items(), "BC");
}

TEST_F(ListFixture, TakingTheBack) {
  push_abc();
  int32_t size;
  list_pop(&list, &size, LIST_FRONT | LIST_PEEK);  // cursor on B
  EXPECT_EQ(list_pop(&list, &size, LIST_BACK | LIST_PEEK), &c);
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(list_pop(&list, &size, LIST_BACK), &c);
  EXPECT_EQ(list.cursor, list.last);  // the cursor was not on the taken node
  EXPECT_EQ(list_pop(&list, &size, LIST_BACK), &b);  // the cursor's node: cleared
  EXPECT_EQ(list.cursor, nullptr);
  EXPECT_EQ(list.last->next, nullptr);
  EXPECT_EQ(items(), "A");
  EXPECT_EQ(list_pop(&list, &size, LIST_BACK), &a);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list_count(&list), 0);
}

TEST_F(ListFixture, PushFlags) {
  struct Row {
    int flags;
    int result;
    const char* order;  // after pushing A with LIST_BACK, then B with flags
  } rows[] = {
      {0, -1, "A"}, {LIST_COPY, -1, "A"}, {LIST_FRONT, 0, "BA"},
      {LIST_BACK, 0, "AB"}, {LIST_FRONT | LIST_BACK, 0, "AB"},
  };
  for (const Row& row : rows) {
    list_clear(&list);
    ASSERT_EQ(list_push(&list, &a, 1, LIST_BACK), 0);
    EXPECT_EQ(list_push(&list, &b, 1, row.flags), row.result) << row.flags;
    EXPECT_EQ(items(), row.order) << row.flags;
  }
}

TEST_F(ListFixture, FrontWinsOverBackAndCursorCountsOnlyAlone) {
  push_abc();
  int32_t size;
  list_pop(&list, &size, LIST_FRONT | LIST_PEEK);
  EXPECT_EQ(list_pop(&list, &size, LIST_FRONT | LIST_BACK | LIST_PEEK), &a);
  EXPECT_EQ(list_pop(&list, &size, LIST_BACK | LIST_CURSOR | LIST_PEEK), &c);
  EXPECT_EQ(list_pop(&list, &size, LIST_FRONT | LIST_CURSOR), &a);
  EXPECT_EQ(items(), "BC");
}

TEST_F(ListFixture, CopyFlagMakesAnOwnedCopy) {
  char text[] = "hello";
  ASSERT_EQ(list_push(&list, text, 6, LIST_COPY | LIST_BACK), 0);
  text[0] = 'j';
  int32_t size = 0;
  char* copy = static_cast<char*>(list_pop(&list, &size, LIST_FRONT));
  ASSERT_NE(copy, text);
  EXPECT_STREQ(copy, "hello");
  EXPECT_EQ(size, 6);
  std::free(copy);
}

TEST_F(ListFixture, RemoveDuringScanMovesCursor) {
  push_abc();
  int32_t size;
  list_pop(&list, &size, LIST_FRONT | LIST_PEEK);  // cursor on B
  PLISTNODE* bnode = list.first->next;
  list_remove(&list, bnode);
  EXPECT_EQ(list.cursor, list.last);
  EXPECT_EQ(items(), "AC");
  for (PLISTNODE* n = list.first; n;) {
    PLISTNODE* next = n->next;
    list_remove(&list, n);
    n = next;
  }
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.cursor, nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST(ListInit, AllocatesWhenGivenNoRecord) {
  PLIST* list = list_init(nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->first, nullptr);
  std::free(list);
}

TEST(Buffer, GrowthSteps) {
  struct Row {
    int32_t capacity, held, append, expect_capacity;
  } rows[] = {
      {128, 0, 100, 128},            // 100 < 128: no growth
      {128, 100, 40, 128 + 320},     // 8 * 40 wins over 128 / 8
      {393216, 393000, 1000, 442368},  // capacity / 8 wins over 8 * 1000
      {128, 127, 1, 128 + 16},       // length + n == capacity grows too
      {1, 0, 1, 9},
  };
  for (const Row& row : rows) {
    PBUFFER buf;
    ASSERT_EQ(buf_create(&buf, row.capacity, 1 << 20), 0);
    EXPECT_EQ(buf.limit, 1 << 20);
    std::vector<uint8_t> bytes(static_cast<size_t>(row.held + row.append));
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(buf_append(&buf, bytes.data(), row.held), 0);
    ASSERT_EQ(buf.capacity, row.capacity);
    ASSERT_EQ(buf_append(&buf, bytes.data() + row.held, row.append), 0);
    EXPECT_EQ(buf.capacity, row.expect_capacity) << row.capacity << "+" << row.append;
    EXPECT_LT(buf.length, buf.capacity);
    uint8_t* data = nullptr;
    ASSERT_EQ(buf_peek(&buf, &data), row.held + row.append);
    EXPECT_EQ(std::memcmp(data, bytes.data(), bytes.size()), 0);
    buf_free(&buf);
  }
}

TEST(Buffer, LimitIsStoredNotConsulted) {
  PBUFFER buf;
  ASSERT_EQ(buf_create(&buf, 16, 8), 0);
  uint8_t bytes[64] = {};
  EXPECT_EQ(buf_append(&buf, bytes, 64), 0);
  EXPECT_EQ(buf.length, 64);
  buf_free(&buf);
}

TEST(Buffer, RefusesWhatCannotFitWithoutOverflow) {
  PBUFFER buf;
  ASSERT_EQ(buf_create(&buf, 0, 0), 0);  // size 0 still leaves a byte behind the data
  EXPECT_GE(buf.capacity, 1);
  uint8_t byte = 1;
  EXPECT_EQ(buf_append(&buf, &byte, -1), -1);
  // A length that, added to what is held, passes 32 bits: refused before any
  // allocation or copy (the source pointer is never read).
  ASSERT_EQ(buf_append(&buf, &byte, 1), 0);
  EXPECT_EQ(buf_append(&buf, &byte, INT32_MAX), -1);
  EXPECT_EQ(buf.length, 1);
  EXPECT_EQ(buf.data[0], 1);
  buf_free(&buf);
}

TEST(Buffer, Consume) {
  PBUFFER buf;
  ASSERT_EQ(buf_create(&buf, 8, 0), 0);
  ASSERT_EQ(buf_append(&buf, "abcdef", 6), 0);
  int32_t capacity = buf.capacity;
  EXPECT_EQ(buf_consume(&buf, 2), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), 4), "cdef");
  EXPECT_EQ(buf_consume(&buf, 4), 0);
  ASSERT_EQ(buf_append(&buf, "xy", 2), 0);
  EXPECT_EQ(buf_consume(&buf, 100), 0);
  EXPECT_EQ(buf.capacity, capacity);  // never shrunk
  buf_free(&buf);
}

}  // namespace
