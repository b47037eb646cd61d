// A file reply made as the request handler makes one, for the server suites:
// the file's size announced, then its reader as the page generator.
#ifndef WENDAL_TESTS_FILE_REPLY_H
#define WENDAL_TESTS_FILE_REPLY_H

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

#endif
