#include <windows.h>

#include "platform/instance.h"

bool ensureSingleInstance() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Global\\Norvane");
  DWORD code = GetLastError();
  // The handle is never closed: the lock lasts as long as the process.
  (void)mutex;
  return code != ERROR_ALREADY_EXISTS;
}
