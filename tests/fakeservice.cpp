// Stands in for the web service in tests of the entry and the commands: it
// records when the entry starts and stops it, and opens no socket.
#include "plugin/main.h"
#include "plugin/service.h"
#include "tests/fakehost.h"

void wendal_service_start() {
  if (FakeHost::current()) FakeHost::current()->log("service_start(port=%d)", g_config_port);
}

void wendal_service_stop() {
  if (FakeHost::current()) FakeHost::current()->log("service_stop()");
}
