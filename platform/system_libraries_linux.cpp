#include "platform/system_libraries.h"

void preloadSystemLibraries() {}
