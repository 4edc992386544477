#pragma once
// The library's own module handle, as the entry point receives it.
#include <windows.h>

void setModuleHandle(HMODULE module);
HMODULE moduleHandle();
