// wwwServer: the application's web server. It answers every complete request
// in one call: Basic authentication when "userpass" is set, the refusal (403)
// of what pages of other sites send (sitecheck.h), the command URL "/_/",
// static files from the web root, and 401 or 404 otherwise. The command
// STATUS (status.h) is answered here, to loopback clients only (403 from any
// other address), and every answered or refused request is noted for it.
#ifndef WENDAL_WWWSERVER_H
#define WENDAL_WWWSERVER_H

#include "tovlib/webserver.h"

class TOV_HTTPServ;
class TOV_IListen;

class wwwServer : public WebServerBaseClass {
public:
  wwwServer() = default;
  ~wwwServer() override;
  wwwServer(const wwwServer &) = delete;
  wwwServer &operator=(const wwwServer &) = delete;

  // Sets the status line and headers on serv, sends them, and returns the
  // body's generator (owned by the caller from then on) or null.
  IPageGenerator *onConnection(TOV_HTTPServ *serv, int port) override;

  // Collects command replies; kept while they come out empty, handed over
  // with the first reply that has text.
  TOV_StringPageGenerator *command_generator = nullptr;

  // For the status (status.cpp): the listener at index i (or null), and the
  // peer address of each open connection (0 when it has none).
  TOV_IListen *listener(int i) const;
  int connection_count() const;
  unsigned long connection_remote(int i) const;

private:
  IPageGenerator *command_reply(TOV_HTTPServ *serv, const char *commands);
  IPageGenerator *file_reply(TOV_HTTPServ *serv, const char *path);
};

// True when header (an "Authorization" value, possibly null) carries Basic
// credentials equal to userpass. The comparison takes the same time whatever
// the credentials, for a given userpass.
bool wendal_credentials_match(const char *header, const char *userpass);

// The content type for a file path, by its last ending, without regard to case.
const char *wendal_content_type(const char *path);

#endif
