// A plug-in DLL whose entry refuses every load: the stand-in host must say
// so and exit 1.
#include <windows.h>

#include "plugin/hostapi.h"

extern "C" __declspec(dllexport) int WendalPluginEntry(HINSTANCE, PluginInfo *) {
  return 0;
}
