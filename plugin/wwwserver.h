// wwwServer: the application's web server. It answers every complete request
// in one call: Basic authentication when "userpass" is set, the refusal (403)
// of what pages of other sites send (sitecheck.h), the command URL "/_/",
// static files from the web root, and 401 or 404 otherwise. The command
// STATUS (status.h) is answered here, to loopback clients only (403 from any
// other address), and every answered or refused request is noted for it.
#ifndef WENDAL_WWWSERVER_H
#define WENDAL_WWWSERVER_H

#include "plugin/guesslimit.h"
#include "plugin/replycache.h"
#include "plugin/stream.h"
#include "support/hotpath.h"
#include "tovlib/clock.h"
#include "tovlib/webserver.h"

class TOV_HTTPServ;
class TOV_IListen;

class wwwServer : public WebServerBaseClass {
public:
  wwwServer() { streams.busy_flag = &m_pass_hook; }
  ~wwwServer() override;
  wwwServer(const wwwServer &) = delete;
  wwwServer &operator=(const wwwServer &) = delete;

  // Sets the status line and headers on serv, sends them, and returns the
  // body's generator (owned by the caller from then on) or null. Nothing
  // thrown on the way (by the host, say) leaves it: the request is answered
  // 500 and the server goes on.
  IPageGenerator *onConnection(TOV_HTTPServ *serv, int port) override;
  // Every pass that has streams: their meters are read once for all of them.
  ZUB_HOT_PATH void onPass() override { streams.new_pass(); }
  // A client turned away by the server core is remembered for the status.
  void onRefused(unsigned long remote, int why) override;

  // Collects command replies; kept while they come out empty, handed over
  // with the first reply that has text.
  TOV_StringPageGenerator *command_generator = nullptr;

  // What the event streams of this server share within a tick.
  StreamHub streams{TOV::monotonic_ms};

  // A pass of this server is under way (the host is being called from it).
  // A stop asked for during a pass: the listening ports close at once, the
  // rest of the pass calls the host no more (the commands of the list in
  // progress that have not run are left out, later requests are refused),
  // and the caller deletes the server once run() has returned.
  void request_stop();
  // A command list that may change the host's state runs: replies kept for
  // identical read-only lists in this pass are dropped.
  void host_may_change() { m_replies.clear(); }
  // Called before a command list's command goes to the host (see
  // CommandListLimits::before_host); null: nothing.
  void (*before_host)() = nullptr;
  // Wrong credentials from an address that has guessed a lot wait their
  // turn (the answer is put off to a later pass); its clock is the tests'.
  GuessLimiter guesses;

  // For the status (status.cpp): the listener at index i (or null), and
  // each open connection (null when it has none).
  using WebServerBaseClass::listener;
  int connection_count() const;
  const void *connection_at(int i) const;

private:
  IPageGenerator *answer(TOV_HTTPServ *serv);
  IPageGenerator *command_reply(TOV_HTTPServ *serv, const char *commands);
  IPageGenerator *stream_reply(TOV_HTTPServ *serv, const char *list, int interval_ms);
  IPageGenerator *file_reply(TOV_HTTPServ *serv, const char *path);

  CommandReplyCache m_replies; // of read-only lists in this pass
};

// True when header (an "Authorization" value, possibly null) carries Basic
// credentials equal to userpass. The comparison takes the same time whatever
// the credentials, for a given userpass.
bool wendal_credentials_match(const char *header, const char *userpass);

// The content type for a file path, by its last ending, without regard to case.
const char *wendal_content_type(const char *path);

#endif
