// The host's numeric actions: what a WM_COMMAND to its main window runs.
#ifndef WENDAL_HOST_ACTIONS_H
#define WENDAL_HOST_ACTIONS_H

#include <stddef.h>

#include "host/session.h"

namespace whost {

struct Action {
  int id;
  const char *name;
  void (*run)(Session &s, Micros now);
};

// Every action, in id order.
const Action *all_actions(size_t *count);
// The action of that id, or null.
const Action *find_action(int id);

} // namespace whost

#endif
