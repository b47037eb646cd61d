// Replies made as the request handler makes them, for the server suites: the
// body's size announced, then a generator of the body.
#ifndef WENDAL_TESTS_FILE_REPLY_H
#define WENDAL_TESTS_FILE_REPLY_H

#include <string>

#include "support/fileread.h"
#include "tovlib/httpserv.h"
#include "tovlib/webserver.h"

// A file that cannot be opened gets an empty reply and no generator.
inline IPageGenerator *serve_file(TOV_HTTPServ *serv, const char *path) {
  ZUB_FileRead *reader = new ZUB_FileRead(path, 0, 32768, 2, 0, 0);
  if (!reader->IsOpen()) {
    delete reader;
    serv->set_reply_size(0);
    serv->send_reply();
    return nullptr;
  }
  serv->set_reply_size((int)reader->GetSize());
  serv->send_reply();
  return new TOV_FilePageGenerator(reader);
}

// The body text from a string generator.
inline IPageGenerator *serve_text(TOV_HTTPServ *serv, const std::string &body) {
  auto *g = new TOV_StringPageGenerator;
  g->text.Set(body.c_str());
  serv->set_reply_size((int)body.size());
  serv->send_reply();
  return g;
}

#endif
