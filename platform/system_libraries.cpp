#include "platform/system_libraries.h"

std::vector<std::string> delayedSystemLibraries() {
  return {"winhttp.dll", "crypt32.dll", "iphlpapi.dll", "bcrypt.dll", "msimg32.dll"};
}
