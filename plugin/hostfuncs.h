// The host functions the plug-in calls, one pointer per function, named as
// the host names it (the kept ones of WENDAL_HOST_FUNCTIONS). WendalPluginEntry
// binds them at load, in the order of that list (the host's main-window
// function comes fourth; it is called once during load and not kept).
#ifndef WENDAL_HOSTFUNCS_H
#define WENDAL_HOSTFUNCS_H

#include "plugin/hostapi.h"

#define WENDAL_HOSTFUNC_DECLARE(name, type) extern type name;
#define WENDAL_HOSTFUNC_NONE(name, type)
WENDAL_HOST_FUNCTIONS(WENDAL_HOSTFUNC_DECLARE, WENDAL_HOSTFUNC_NONE)
#undef WENDAL_HOSTFUNC_DECLARE
#undef WENDAL_HOSTFUNC_NONE

#endif
