/*
 * Checks the owning handle wrappers against real kernel events and a failed file open. Ownership
 * is observed from outside: a raw copy of the handle value is kept and is_open asks Windows
 * whether it still names an open object.
 */
#include "win32/owners.h"

#include <gtest/gtest.h>

namespace {

bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

TEST(ScopedHandle, ClosesOnDestructionAndReset) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    win32::UniqueEvent event(raw);
    EXPECT_TRUE(event.valid());
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  win32::UniqueEvent event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE first = event.get();
  // The new event exists before reset() closes the old one, so it cannot reuse the value in first
  // and make the next check misleading.
  event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(is_open(first));
  EXPECT_TRUE(is_open(event.get()));
}

TEST(ScopedHandle, MoveTransfersOwnershipOnce) {
  win32::UniqueEvent a(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE raw = a.get();
  win32::UniqueEvent b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);

  win32::UniqueEvent c;
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  EXPECT_TRUE(is_open(raw));

  HANDLE released = c.release();
  EXPECT_FALSE(c.valid());
  EXPECT_TRUE(is_open(released));
  // After release() nothing else owns the event, so the test closes it.
  CloseHandle(released);
}

TEST(ScopedHandle, InvalidHandleValueIsNotClosedAndNotValid) {
  // A failed CreateFileW returns INVALID_HANDLE_VALUE, which is not null, so a null test alone
  // would take it for a valid handle.
  win32::UniqueHandle file(
      CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(file.valid());
  EXPECT_FALSE(static_cast<bool>(file));
}

TEST(ScopedHandle, ResetKeepsTheLastErrorOfTheFailedCall) {
  win32::UniqueEvent event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetLastError(ERROR_FILE_NOT_FOUND);
  event.reset();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
