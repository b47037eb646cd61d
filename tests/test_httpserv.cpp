// TOV_HTTPServ over the real connection with a scripted transport: every
// request is fed whole and in pieces of 1, 2 and 7 bytes, one run() per
// piece, and must give the same result each way.
#include "tovlib/httpserv.h"

#include "tests/loopback_client.h"
#include "tests/scripted_connection.h"
#include "tovlib/listen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string.h>
#include <string>
#include <vector>

namespace {

const size_t kSteps[] = {0, 1, 2, 7}; // 0 = the whole request at once

struct Exchange {
  ScriptedConnection *con;
  std::unique_ptr<TOV_HTTPServ> serv;
  int deleted = 0;
  explicit Exchange(int send_size = 8192, int recv_size = 8192)
      : con(new ScriptedConnection(send_size, recv_size, &deleted)), serv(new TOV_HTTPServ(con)) {}

  // One run() per piece, then a few more so that every byte has arrived.
  int feed(const std::string &bytes, size_t step) {
    int r = 0;
    if (step == 0) step = bytes.size() ? bytes.size() : 1;
    for (size_t i = 0; i < bytes.size(); i += step) {
      con->incoming += bytes.substr(i, step);
      r = serv->run();
    }
    // The receive ring takes at most its size per run: let the rest arrive.
    for (int i = 0; i < 100000 && !con->incoming.empty(); i++)
      r = serv->run();
    for (int i = 0; i < 3; i++)
      r = serv->run();
    return r;
  }
  std::string sent() const { return con->wire + con->queued(); }
};

std::string str_or_null(const char *s) {
  return s ? std::string(s) : std::string("(null)");
}

} // namespace

// ---- Request line ---------------------------------------------------------

struct RequestLineCase {
  const char *label;
  const char *bytes;
  int result;       // run() once everything has arrived
  const char *file; // get_request_file, "(null)" for null
  int keepalive;
};

TEST(HttpServRequestLine, Table) {
  const RequestLineCase cases[] = {
      {"plain 1.1", "GET / HTTP/1.1\r\n\r\n", 2, "/", 1},
      {"plain 1.0", "GET / HTTP/1.0\r\n\r\n", 2, "/", 0},
      {"bare LF line ends", "GET /x HTTP/1.1\n\n", 2, "/x", 1},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", -1, "/", 1},
      {"POST", "POST / HTTP/1.1\r\n\r\n", -1, "/", 1},
      {"lower-case get", "get / HTTP/1.1\r\n\r\n", -1, "/", 1},
      {"lower-case version", "GET / http/1.1\r\n\r\n", -1, "/", 1},
      {"GETX passes", "GETX /a HTTP/1.1\r\n\r\n", 2, "/a", 1},
      {"no version", "GET /\r\n\r\n", -1, "/", 1},
      {"trailing space", "GET / HTTP/1.1 \r\n\r\n", -1, "/ HTTP/1.1 ", 1},
      {"empty first line", "\r\n\r\n", -1, "(null)", 1},
      {"no space at all", "GETHTTP\r\n\r\n", -1, "(null)", 1},
      {"no target", "GET?x=1 HTTP/1.1\r\n\r\n", 2, "(null)", 1},
      {"two spaces keep one", "GET /a  HTTP/1.1\r\n\r\n", 2, "/a ", 1},
      {"spaces before target", "GET   /b HTTP/1.1\r\n\r\n", 2, "/b", 1},
      {"query is not part of the file", "GET /c?d=e HTTP/1.1\r\n\r\n", 2, "/c", 1},
  };
  for (const RequestLineCase &c : cases) {
    for (size_t step : kSteps) {
      SCOPED_TRACE(std::string(c.label) + ", step " + std::to_string(step));
      Exchange ex;
      ASSERT_EQ(c.result, ex.feed(c.bytes, step));
      if (c.result < 0) {
        EXPECT_EQ("malformed HTTP request", str_or_null(ex.serv->geterrorstr()));
        EXPECT_EQ(-1, ex.serv->run()); // stays failed
        EXPECT_EQ("", ex.sent());      // and nothing is ever answered
        continue;
      }
      EXPECT_EQ(c.file, str_or_null(ex.serv->get_request_file()));
      EXPECT_EQ(c.keepalive, ex.serv->canKeepAlive());
      EXPECT_EQ(nullptr, ex.serv->geterrorstr());
    }
  }
}

TEST(HttpServRequestLine, NothingReadBeforeALineEnd) {
  Exchange ex;
  EXPECT_EQ(0, ex.feed("GET / HTTP/1.1", 1));
  EXPECT_EQ(nullptr, ex.serv->get_request_file());
  EXPECT_EQ(1, ex.feed("\r\nHost: a", 1));
  EXPECT_EQ(2, ex.feed("\r\n\r\n", 1));
}

// ---- Query parameters -----------------------------------------------------

TEST(HttpServQuery, Parameters) {
  for (size_t step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    EXPECT_EQ(nullptr, ex.serv->get_request_parm("x")); // no request yet
    ASSERT_EQ(2, ex.feed("GET /a?x=1&&Y=2&z HTTP/1.1\r\n\r\n", step));
    EXPECT_EQ("/a", str_or_null(ex.serv->get_request_file()));
    EXPECT_EQ("1", str_or_null(ex.serv->get_request_parm("x")));
    EXPECT_EQ("2", str_or_null(ex.serv->get_request_parm("y"))); // the "&" left over is skipped
    EXPECT_EQ("2", str_or_null(ex.serv->get_request_parm("Y")));
    EXPECT_EQ("(null)", str_or_null(ex.serv->get_request_parm("z"))); // no "="
    EXPECT_EQ("(null)", str_or_null(ex.serv->get_request_parm("x=")));
    EXPECT_EQ("(null)", str_or_null(ex.serv->get_request_parm("w")));
  }
}

TEST(HttpServQuery, EdgePieces) {
  struct Case {
    const char *line;
    const char *name;
    const char *value;
  } cases[] = {
      {"GET /p?a=1&a=2 HTTP/1.1", "a", "1"},   // the first of two
      {"GET /p?&a=3 HTTP/1.1", "a", "3"},      // "&" right after "?" stays, skipped
      {"GET /p?a= HTTP/1.1", "a", ""},         // empty value
      {"GET /p?ab=1 HTTP/1.1", "a", "(null)"}, // name must be followed by "="
      {"GET /p? HTTP/1.1", "a", "(null)"},     // empty query
      {"GET /p HTTP/1.1", "a", "(null)"},      // no query
      {"GET /p?a=1&b=2&c=3 HTTP/1.1", "c", "3"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    Exchange ex;
    ASSERT_EQ(2, ex.feed(std::string(c.line) + "\r\n\r\n", 0));
    EXPECT_EQ("/p", str_or_null(ex.serv->get_request_file()));
    EXPECT_EQ(c.value, str_or_null(ex.serv->get_request_parm(c.name)));
  }
}

// ---- Received headers -----------------------------------------------------

TEST(HttpServHeaders, Getheader) {
  const std::string request = "GET / HTTP/1.1\r\n"
                              "Host:   example\r\n"
                              "X-Tab:\texample\r\n"
                              "Content-Type: text/html\r\n"
                              "Dup: first\r\n"
                              "dup: second\r\n"
                              "Empty:\r\n"
                              "NoColon\r\n"
                              "\r\n";
  for (size_t step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    ASSERT_EQ(2, ex.feed(request, step));
    struct {
      const char *name;
      const char *value;
    } cases[] = {
        {"host", "example"},
        {"Host:", "example"},
        {"HOST", "example"},
        {"X-Tab", "\texample"}, // tabs are not skipped
        {"Content", "(null)"},  // the key compared is "Content:"
        {"content-type", "text/html"},
        {"Dup", "first"},
        {"Empty", ""},
        {"Empty:", ""},
        {"NoColon", "(null)"},
        {"Missing", "(null)"},
        {"", "(null)"},
    };
    for (auto &c : cases) {
      EXPECT_EQ(c.value, str_or_null(ex.serv->getheader(c.name))) << "name: " << c.name;
    }
    // All names at once give the same values, in one walk or name by name.
    const int n = (int)(sizeof(cases) / sizeof(cases[0]));
    std::vector<const char *> names;
    for (auto &c : cases)
      names.push_back(c.name);
    names.push_back(nullptr);
    std::vector<char *> values((size_t)n + 1, (char *)"stale");
    ex.serv->getheaders(names.data(), n + 1, values.data());
    std::vector<char *> by_name((size_t)n + 1, (char *)"stale");
    ex.serv->TOV_IHTTPServ::getheaders(names.data(), n, by_name.data());
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(cases[i].value, str_or_null(values[(size_t)i])) << "name: " << cases[i].name;
      EXPECT_EQ(values[(size_t)i], by_name[(size_t)i]) << "name: " << cases[i].name;
    }
    EXPECT_EQ(nullptr, values[(size_t)n]) << "a null name has no value";
    const char *block = ex.serv->getallheaders();
    ASSERT_NE(nullptr, block);
    static const char kBlock[] = "Host:   example\0X-Tab:\texample\0Content-Type: text/html\0"
                                 "Dup: first\0dup: second\0Empty:\0NoColon\0";
    const std::string expected(kBlock, sizeof(kBlock)); // the literal's NUL closes the block
    EXPECT_EQ(expected, std::string(block, expected.size()));
  }
}

TEST(HttpServHeaders, NoHeaderLines) {
  Exchange ex;
  ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", 0));
  EXPECT_EQ(nullptr, ex.serv->getallheaders());
  EXPECT_EQ(nullptr, ex.serv->getheader("Host"));
}

TEST(HttpServHeaders, LineOf4096CharactersIsKeptWhole) {
  // The line fills the 4096-character buffer exactly; its line end belongs
  // to it, and the headers go on behind it.
  const std::string line = "X: " + std::string(4093, 'a');
  for (size_t step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n" + line + "\r\nAfter: 1\r\n\r\n", step));
    EXPECT_EQ(std::string(4093, 'a'), str_or_null(ex.serv->getheader("X")));
    EXPECT_EQ("1", str_or_null(ex.serv->getheader("After")));
    EXPECT_EQ("", ex.con->received_unread());
  }
}

// A header line longer than 4096 characters refuses the request at once:
// its tail is never read as a header of its own (where a Connection or
// Authorization line could hide inside another header's value), and a line
// longer than the ring, which could never end, does not wait for the
// request time-out.
TEST(HttpServHeaders, LongerLineRefusesTheRequest) {
  const struct {
    const char *label;
    std::string request;
  } cases[] = {
      {"4097 characters", "GET / HTTP/1.1\r\nY: " + std::string(4094, 'b') + "\r\nZ: 1\r\n\r\n"},
      {"a header hidden in the tail",
       "GET / HTTP/1.1\r\nCookie: " + std::string(4088, 'c') + "Authorization: Basic eDp5\r\n\r\n"},
      {"9000-byte cookie, longer than the ring",
       "GET / HTTP/1.1\r\nCookie: " + std::string(9000, 'c') + "\r\n\r\n"},
      {"line fills the ring up to its CR",
       "GET / HTTP/1.1\r\nX: " + std::string(8188, 'a') + "\r\nAfter: 1\r\n\r\n"},
  };
  for (const auto &c : cases) {
    for (size_t step : kSteps) {
      SCOPED_TRACE(std::string(c.label) + ", step " + std::to_string(step));
      Exchange ex;
      EXPECT_EQ(-1, ex.feed(c.request, step));
      EXPECT_EQ("HTTP request headers too large", str_or_null(ex.serv->geterrorstr()));
      EXPECT_EQ(nullptr, ex.serv->getheader("Authorization"));
      EXPECT_EQ("", ex.sent());
    }
  }
}

TEST(HttpServHeaders, LineEndSplitBetweenCrAndLf) {
  // A CR that is the last byte received waits for its LF, so a request cut
  // between the two keeps all of its headers.
  Exchange ex;
  const char *pieces[] = {"GET / HTTP/1.1\r", "\nHost: a\r", "\nAccept: b\r", "\n\r", "\n"};
  int r = 0;
  for (const char *p : pieces) {
    ex.con->incoming += p;
    r = ex.serv->run();
  }
  ASSERT_EQ(2, r);
  EXPECT_EQ("a", str_or_null(ex.serv->getheader("Host")));
  EXPECT_EQ("b", str_or_null(ex.serv->getheader("Accept")));
  EXPECT_EQ("", ex.con->received_unread());
}

TEST(HttpServHeaders, LongRequestLineSplitBetweenCrAndLfKeepsItsHeaders) {
  // A request line too long to wait for is read at its CR; the LF that comes
  // next belongs to it and must not end the headers.
  struct Case {
    const char *label;
    size_t target_length;
  } cases[] = {
      {"4096-character line", 4096 - 14},
      {"6000-character line", 6000 - 14},
      {"line filling the ring up to its CR", 8191 - 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = "/" + std::string(c.target_length - 1, 'a');
    Exchange ex;
    ex.con->incoming += "GET " + target + " HTTP/1.1\r";
    int r = ex.serv->run();
    ex.con->incoming += "\nHost: a\r\n\r\n";
    for (int i = 0; i < 10 && r != 2; i++)
      r = ex.serv->run();
    ASSERT_EQ(2, r);
    EXPECT_EQ(target, str_or_null(ex.serv->get_request_file()));
    EXPECT_EQ("a", str_or_null(ex.serv->getheader("Host")));
    EXPECT_EQ("", ex.con->received_unread());
  }
}

TEST(HttpServHeaders, TrailingCrWaitsOnlyWhileTheRingHasRoom) {
  // A CR at the end of what arrived waits for its LF while at most 4096
  // bytes are unread. Past that the 8192-byte ring may be full, so that the
  // LF can never arrive, and the line is read at once (a header line in a
  // 4096-byte piece that leaves the CR in place).
  const std::string long_target = "/" + std::string(8191 - 14, 't');
  struct Case {
    const char *label;
    std::vector<std::string> pieces; // one run per piece
    const char *file;                // null: the long target
  } cases[] = {
      {"request line fills the ring up to its CR",
       {"GET " + long_target + " HTTP/1.1\r", "\n\r\n"},
       nullptr},
      {"4095 characters and the CR: 4096 unread, the LF is awaited",
       {"GET / HTTP/1.1\r\nX: " + std::string(4092, 'a') + "\r", "\nAfter: 1\r\n\r\n"},
       "/"},
      {"4094 characters and the CR",
       {"GET / HTTP/1.1\r\nX: " + std::string(4091, 'a') + "\r", "\nAfter: 1\r\n\r\n"},
       "/"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    Exchange ex;
    int r = 0;
    for (const std::string &p : c.pieces) {
      ex.con->incoming += p;
      r = ex.serv->run();
    }
    for (int i = 0; i < 10 && r != 2; i++)
      r = ex.serv->run();
    ASSERT_EQ(2, r);
    EXPECT_EQ(c.file ? c.file : long_target, str_or_null(ex.serv->get_request_file()));
    if (!c.file) continue;
    EXPECT_EQ("1", str_or_null(ex.serv->getheader("After")));
    std::string x = str_or_null(ex.serv->getheader("X"));
    const char *block = ex.serv->getallheaders();
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(c.pieces[0].substr(19, c.pieces[0].size() - 20), x);
    EXPECT_EQ("", ex.con->received_unread());
  }
}

TEST(HttpServHeaders, NothingReadPastTheEmptyLine) {
  const std::string two = "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  for (size_t step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    ASSERT_EQ(2, ex.feed(two, step));
    EXPECT_EQ("/a", str_or_null(ex.serv->get_request_file()));
    EXPECT_EQ("GET /b HTTP/1.1\r\n\r\n", ex.con->received_unread());
  }
}

// Lines ended by CR alone: the lone CR at the end waits for its LF only
// until a run brings nothing, and then ends its line; an LF that comes after
// all is dropped with it, so the next request starts clean.
TEST(HttpServHeaders, BareCrLinesEndOnceNothingMoreComes) {
  for (size_t step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    ASSERT_EQ(2, ex.feed("GET /a HTTP/1.1\rHost: a\rAccept: b\r\r", step));
    EXPECT_EQ("/a", str_or_null(ex.serv->get_request_file()));
    EXPECT_EQ("a", str_or_null(ex.serv->getheader("Host")));
    EXPECT_EQ("b", str_or_null(ex.serv->getheader("Accept")));
    ex.con->incoming += "\nGET /b HTTP/1.1\r\n\r\n";
    ex.serv->run();
    EXPECT_EQ("GET /b HTTP/1.1\r\n\r\n", ex.con->received_unread());
  }
  // The request line alone, ended by a bare CR, and nothing behind it.
  Exchange ex;
  EXPECT_EQ(1, ex.feed("GET /c HTTP/1.1\r", 0));
  EXPECT_EQ("/c", str_or_null(ex.serv->get_request_file()));
}

// A GET that announces a body is never kept alive: its body stays unread,
// and the connection closes after the reply instead of parsing it.
TEST(HttpServKeepAlive, AnnouncedBodyClosesAfterTheReply) {
  const struct {
    const char *headers;
    int keepalive;
  } cases[] = {
      {"", 1},
      {"Content-Length: 0\r\n", 1},
      {"content-length:  000 \r\n", 1},
      {"Content-Length: 5\r\n", 0},
      {"CONTENT-LENGTH:\t12\r\n", 0},
      {"Content-Length: 0\r\nContent-Length: 7\r\n", 0},
      {"Content-Length: x\r\n", 0},
      {"Content-Length: 0x\r\n", 0},
      {"Transfer-Encoding: chunked\r\n", 0},
      {"transfer-encoding: identity\r\n", 0},
      {"Content-Type: text/plain\r\nX-Content-Length: 5\r\n", 1},
      // However the name is spaced, or folded onto a continuation line.
      {"Content-Length : 5\r\n", 0},
      {"Content-Length\t:5\r\n", 0},
      {"Transfer-Encoding : chunked\r\n", 0},
      {"X: y\r\n Content-Length: 5\r\n", 0},
      {"X: y\r\n\tTransfer-Encoding: chunked\r\n", 0},
      {"Content-Length:\r\n 5\r\n", 0},
      {"Content-Length: 0\r\n 5\r\n", 0},
      {"Content-Length : 0\r\n", 1},
      {"Content-Lengthy: 5\r\n", 1},
      {"Content-Length-X: 5\r\n", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.headers);
    Exchange ex;
    const std::string body = "GET /_/SET/TRACK/6/P_NAME/SMUGGLED HTTP/1.1\r\n\r\n";
    ASSERT_EQ(2, ex.feed(std::string("GET / HTTP/1.1\r\n") + c.headers + "\r\n" + body, 0));
    EXPECT_EQ(c.keepalive, ex.serv->canKeepAlive());
    EXPECT_EQ(body, ex.con->received_unread());
    ex.serv->set_reply_size(0);
    ex.serv->send_reply();
    ex.serv->run();
    EXPECT_EQ(c.keepalive ? "HTTP/1.1 200 OK\r\nContent-length: 0\r\nConnection: keep-alive\r\n\r\n"
                          : "HTTP/1.1 200 OK\r\nContent-length: 0\r\n\r\n",
              ex.sent());
  }
}

// A client that shuts down its sending side after a complete request is
// answered, not kept alive; one that does so before the request is complete
// is gone (4).
TEST(HttpServRun, HalfCloseAfterTheRequest) {
  for (size_t step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    // The client shuts down its side once its last byte is sent: a receive
    // that finds nothing then sees the end, as a socket's does.
    const std::string request = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
    const size_t piece = step ? step : request.size();
    int r = 0;
    for (size_t i = 0; i < request.size(); i += piece) {
      ex.con->incoming += request.substr(i, piece);
      if (i + piece >= request.size()) ex.con->half_closes = true;
      r = ex.serv->run();
    }
    for (int i = 0; i < 3; i++)
      r = ex.serv->run();
    ASSERT_EQ(2, r);
    EXPECT_EQ(0, ex.serv->canKeepAlive());
    ex.serv->set_reply_size(0);
    ex.serv->send_reply();
    EXPECT_EQ(3, ex.serv->run());
    EXPECT_EQ("HTTP/1.1 200 OK\r\nContent-length: 0\r\n\r\n", ex.sent());
  }
  for (const char *partial :
       {"", "GET /a HTTP/1.1\r\nHost: a\r\n", "GET /a HTTP/1.1\r\nHost: a\r"}) {
    SCOPED_TRACE(partial);
    Exchange ex;
    ex.con->half_closes = true;
    EXPECT_EQ(4, ex.feed(partial, 0));
    EXPECT_EQ("", ex.sent());
  }
}

// ---- Keep-alive -----------------------------------------------------------

TEST(HttpServKeepAlive, VersionAndConnectionHeader) {
  struct Case {
    const char *bytes;
    int keepalive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 1},
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0}, // never set again
      {"GET / HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nConnection:close\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", 1},
      {"GET / HTTP/1.1\r\nX-Connection: close\r\n\r\n", 1},
      {"GET / HTTP/1.1\r\nConnection: clos\r\n\r\n", 1},
  };
  for (const Case &c : cases) {
    for (size_t step : kSteps) {
      SCOPED_TRACE(std::string(c.bytes) + " step " + std::to_string(step));
      Exchange ex;
      ASSERT_EQ(2, ex.feed(c.bytes, step));
      EXPECT_EQ(c.keepalive, ex.serv->canKeepAlive());
    }
  }
}

// ---- Reply header ---------------------------------------------------------

TEST(HttpServReply, NoHeadersSet) {
  for (size_t step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", step));
    EXPECT_EQ(2, ex.serv->run()); // not released yet: nothing goes out
    EXPECT_EQ("", ex.sent());
    ex.serv->send_reply();
    EXPECT_EQ(3, ex.serv->run());
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", ex.sent());
    EXPECT_EQ(3, ex.serv->run());
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", ex.con->wire);
  }
}

TEST(HttpServReply, StatusHeadersAndSize) {
  struct Case {
    const char *request;
    int size;
    const char *expected;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 5,
       "HTTP/1.1 404 NOT FOUND\r\nServer:x\r\nContent-length: 5\r\nConnection: keep-alive\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", 5,
       "HTTP/1.1 404 NOT FOUND\r\nServer:x\r\nContent-length: 5\r\n\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", 0,
       "HTTP/1.1 404 NOT FOUND\r\nServer:x\r\nContent-length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", -1, "HTTP/1.1 404 NOT FOUND\r\nServer:x\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.request) + " size " + std::to_string(c.size));
    Exchange ex;
    ASSERT_EQ(2, ex.feed(c.request, 0));
    ex.serv->set_reply_string("HTTP/1.1 200 OK");
    ex.serv->set_reply_string("HTTP/1.1 404 NOT FOUND"); // replaces the first
    ex.serv->set_reply_header("Server:x");
    ex.serv->set_reply_size(c.size);
    ex.serv->send_reply();
    EXPECT_EQ(3, ex.serv->run());
    EXPECT_EQ(c.expected, ex.sent());
  }
}

TEST(HttpServReply, HeaderWaitsForRoomWhole) {
  // The previous reply still fills most of a small send ring: the header is
  // queued only when it fits whole, never in part.
  Exchange ex(64);
  ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", 0));
  ex.con->drain_per_run = 0;
  ASSERT_EQ(0, ex.con->send(std::string(50, 'p').data(), 50));
  ex.serv->set_reply_header("Server:x");
  ex.serv->send_reply();
  EXPECT_EQ(2, ex.serv->run());
  EXPECT_EQ(std::string(50, 'p'), ex.sent());
  ex.con->drain_per_run = 40;
  EXPECT_EQ(3, ex.serv->run());
  EXPECT_EQ(std::string(50, 'p') + "HTTP/1.1 200 OK\r\nServer:x\r\n\r\n", ex.sent());
}

TEST(HttpServReply, HeaderLargerThanTheRingFails) {
  Exchange ex(64);
  ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", 0));
  ex.serv->set_reply_header(std::string(60, 'h').c_str());
  ex.serv->send_reply();
  EXPECT_EQ(-1, ex.serv->run());
  EXPECT_EQ("HTTP reply header too large", str_or_null(ex.serv->geterrorstr()));
  EXPECT_EQ("", ex.sent());
}

TEST(HttpServReply, BodyAccounting) {
  // reply_body_remaining follows what write_bytes really queued.
  Exchange ex;
  ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", 0));
  EXPECT_EQ(-1, ex.serv->reply_body_remaining()); // nothing announced
  EXPECT_EQ(0, ex.serv->bytes_cansend());         // state 2
  EXPECT_EQ(0, ex.serv->bytes_inqueue());
  ex.serv->set_reply_size(5);
  ex.serv->send_reply();
  ASSERT_EQ(3, ex.serv->run());
  EXPECT_EQ(5, ex.serv->reply_body_remaining());
  EXPECT_EQ(0, ex.serv->write_bytes("abc", 3));
  EXPECT_EQ(2, ex.serv->reply_body_remaining());
  EXPECT_EQ(-1, ex.serv->write_bytes(std::string(9000, 'x').data(), 9000)); // does not fit
  EXPECT_EQ(2, ex.serv->reply_body_remaining());
  EXPECT_EQ(0, ex.serv->write_bytes("de", 2));
  EXPECT_EQ(0, ex.serv->reply_body_remaining());
  EXPECT_EQ(0, ex.serv->write_bytes("f", 1)); // not limited here: the server stops first
  EXPECT_EQ(0, ex.serv->reply_body_remaining());
}

TEST(HttpServReply, QueueCountsByState) {
  Exchange ex;
  ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", 0));
  ex.con->drain_per_run = 0;
  ex.serv->send_reply();
  ASSERT_EQ(3, ex.serv->run());
  EXPECT_EQ(19, ex.serv->bytes_inqueue());
  EXPECT_EQ(8192 - 19, ex.serv->bytes_cansend());
  ex.serv->close(0);
  EXPECT_EQ(0, ex.con->last_close);
  EXPECT_EQ(0, ex.serv->bytes_cansend()); // state 4
  EXPECT_EQ(19, ex.serv->bytes_inqueue());
  ex.con->drain_per_run = -1;
  EXPECT_EQ(4, ex.serv->run()); // drained, then closed
  EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\n", ex.con->wire);
}

// ---- Run codes and retries ------------------------------------------------

TEST(HttpServRun, ConnectionRunsPerCall) {
  // The connection runs once per call, whatever it brought: reading again at
  // once after a short read would only be told to try later.
  {
    Exchange ex; // nothing arrives
    EXPECT_EQ(0, ex.serv->run());
    EXPECT_EQ(1, ex.con->runs);
  }
  {
    Exchange ex; // half a request line at each run: the line on the second call
    ex.con->arrive_per_run = 8;
    ex.con->incoming = "GET / HTTP/1.1\r\n";
    EXPECT_EQ(0, ex.serv->run());
    EXPECT_EQ(1, ex.con->runs);
    EXPECT_EQ(1, ex.serv->run());
    EXPECT_EQ(2, ex.con->runs);
  }
  {
    Exchange ex; // four bytes per run: one call for each piece
    ex.con->arrive_per_run = 4;
    ex.con->incoming = "GET / HTTP/1.1\r\n\r\n";
    std::vector<int> states;
    for (int i = 0; i < 5; i++)
      states.push_back(ex.serv->run());
    EXPECT_EQ((std::vector<int>{0, 0, 0, 1, 2}), states);
    EXPECT_EQ(5, ex.con->runs);
  }
  {
    Exchange ex; // in state 1 with nothing new: one run, still 1
    ASSERT_EQ(1, ex.feed("GET / HTTP/1.1\r\n", 0));
    int before = ex.con->runs;
    EXPECT_EQ(1, ex.serv->run());
    EXPECT_EQ(before + 1, ex.con->runs);
  }
}

TEST(HttpServRun, ConnectionErrorAndClose) {
  {
    Exchange ex;
    ASSERT_EQ(1, ex.feed("GET / HTTP/1.1\r\n", 0));
    ex.con->force_state(CONN_ERROR);
    EXPECT_EQ(-1, ex.serv->run());
    EXPECT_EQ("scripted failure", str_or_null(ex.serv->geterrorstr()));
    ex.con->force_state(CONN_CONNECTED); // the stored state was kept
    EXPECT_EQ(1, ex.serv->run());
  }
  {
    Exchange ex;
    ex.con->incoming = "GET / HTTP/1";
    ex.con->peer_closes = true;
    // The connection runs once per call: the bytes come with the first
    // receive, the close with the next one, as on a socket.
    EXPECT_EQ(0, ex.serv->run());
    EXPECT_EQ(4, ex.serv->run());
    EXPECT_EQ(nullptr, ex.serv->get_request_file());
  }
  {
    // A request line and then the close: the exchange ends at the run that
    // sees the close, and stays ended.
    Exchange ex;
    ex.con->incoming = "GET /a HTTP/1.1\r\n";
    ex.con->peer_closes = true;
    EXPECT_EQ(1, ex.serv->run());
    EXPECT_EQ(4, ex.serv->run());
    EXPECT_EQ(4, ex.serv->run());
  }
}

TEST(HttpServRun, StealCon) {
  Exchange ex;
  ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", 0));
  TOV_IConnection *c = ex.serv->steal_con();
  EXPECT_EQ(ex.con, c);
  EXPECT_EQ(nullptr, ex.serv->get_con());
  EXPECT_EQ(4, ex.serv->run()); // nothing left to run
  ex.serv.reset();
  EXPECT_EQ(0, ex.deleted); // the connection lives on
  EXPECT_EQ(CONN_CONNECTED, c->get_state());
  delete c;
  EXPECT_EQ(1, ex.deleted);
}

// restart() must leave nothing of the first exchange behind (request,
// headers, reply, keep-alive flag, error) while it keeps the header blocks.
TEST(HttpServRun, RestartServesTheNextRequestAsAFreshExchange) {
  Exchange ex;
  ASSERT_EQ(2, ex.feed("GET /a?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
                       "GET /b HTTP/1.1\r\nAccept: */*\r\n\r\n",
                       0));
  EXPECT_EQ(0, ex.serv->canKeepAlive());
  const char *first_block = ex.serv->getallheaders();
  ex.serv->set_reply_string("HTTP/1.1 404 Not Found");
  ex.serv->set_reply_header("X-First: 1");
  ex.serv->set_reply_size(3);
  ex.serv->send_reply();
  ASSERT_EQ(3, ex.serv->run());
  ASSERT_EQ(0, ex.serv->write_bytes("abc", 3));
  EXPECT_EQ(0, ex.serv->reply_body_remaining());

  ex.serv->restart();
  EXPECT_EQ(ex.con, ex.serv->get_con());
  EXPECT_EQ(nullptr, ex.serv->getallheaders());
  EXPECT_EQ(nullptr, ex.serv->getheader("Host"));
  EXPECT_EQ(nullptr, ex.serv->get_request_file());
  EXPECT_EQ(nullptr, ex.serv->geterrorstr());
  EXPECT_EQ(-1, ex.serv->reply_body_remaining());
  EXPECT_EQ(0, ex.serv->bytes_cansend()); // no reply header queued yet

  EXPECT_EQ(2, ex.feed("", 0));
  EXPECT_STREQ("/b", ex.serv->get_request_file());
  EXPECT_EQ(nullptr, ex.serv->get_request_parm("x"));
  EXPECT_EQ(nullptr, ex.serv->getheader("Host"));
  EXPECT_STREQ("*/*", ex.serv->getheader("Accept"));
  EXPECT_EQ(1, ex.serv->canKeepAlive());
  EXPECT_EQ(first_block, ex.serv->getallheaders()) << "the block is kept";
  ex.serv->set_reply_header("X-Second: 2");
  ex.serv->send_reply();
  ASSERT_EQ(3, ex.serv->run());
  EXPECT_EQ("HTTP/1.1 404 Not Found\r\nX-First: 1\r\nContent-length: 3\r\n\r\nabc"
            "HTTP/1.1 200 OK\r\nX-Second: 2\r\n\r\n",
            ex.sent());
}

// The request line's block and the status line are kept across requests:
// a longer line than the one before grows the block, a shorter one after
// it must not show what the longer left behind; a status line too long for
// the object's own room is kept all the same.
TEST(HttpServRun, RestartKeepsLinesOfAnyLengthApart) {
  const std::string long_path = "/" + std::string(700, 'p');
  struct {
    std::string target, file, parm, status;
  } cases[] = {
      {"/s?x=1", "/s", "1", "HTTP/1.1 200 OK"},
      {long_path + "?x=" + std::string(300, 'v'), long_path, std::string(300, 'v'),
       "HTTP/1.1 299 " + std::string(100, 's')},
      {"/t", "/t", "(null)", "HTTP/1.1 404 NOT FOUND"},
      {"/u?y=2&x=3", "/u", "3", "HTTP/1.1 " + std::string(60, 'w')},
  };
  for (size_t step : kSteps) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    std::string expect;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
      SCOPED_TRACE("request " + std::to_string(i));
      if (i) ex.serv->restart();
      ASSERT_EQ(2, ex.feed("GET " + cases[i].target + " HTTP/1.1\r\n\r\n", step));
      EXPECT_EQ(cases[i].file, str_or_null(ex.serv->get_request_file()));
      EXPECT_EQ(cases[i].parm, str_or_null(ex.serv->get_request_parm("x")));
      ex.serv->set_reply_string(cases[i].status.c_str());
      ex.serv->set_reply_size(0);
      ex.serv->send_reply();
      ASSERT_EQ(3, ex.serv->run());
      expect += cases[i].status + "\r\nContent-length: 0\r\nConnection: keep-alive\r\n\r\n";
    }
    EXPECT_EQ(expect, ex.sent());
  }
}

// The received and the reply header lines are kept in the object's own
// blocks while they fit and move to the heap when they outgrow them: lines
// stored before the move must survive it, and on a reused connection a
// shorter block after a longer one (and a longer one after a shorter) must
// hold exactly its own request's lines. Run in both orders.
TEST(HttpServRun, RestartKeepsHeaderBlocksOfAnySizeApart) {
  struct Case {
    std::vector<std::string> received, reply;
  };
  auto lines = [](const char *name, int count, size_t value_size) {
    std::vector<std::string> v;
    for (int i = 0; i < count; i++)
      v.push_back(std::string(name) + std::to_string(i) + ": " +
                  std::string(value_size, (char)('a' + i)));
    return v;
  };
  const Case cases[] = {
      {lines("X-Small", 1, 10), lines("Y-Small", 1, 10)},
      // Past the received block (512) and the reply block (256), a line at
      // a time.
      {lines("X-Long", 6, 150), lines("Y-Long", 5, 90)},
      {{}, {}},
      {lines("X-Mid", 2, 200), lines("Y-Mid", 2, 100)},
      {lines("X-Huge", 3, 2000), lines("Y-Huge", 2, 3000)},
      {lines("X-Small", 1, 10), lines("Y-Small", 1, 10)},
  };
  const size_t n = sizeof(cases) / sizeof(cases[0]);
  for (int reversed = 0; reversed < 2; reversed++) {
    for (size_t step : {size_t(0), size_t(7)}) {
      SCOPED_TRACE(std::string(reversed ? "reversed" : "in order") + ", step " +
                   std::to_string(step));
      Exchange ex(16384, 16384);
      std::string expect;
      for (size_t k = 0; k < n; k++) {
        const Case &c = cases[reversed ? n - 1 - k : k];
        SCOPED_TRACE("request " + std::to_string(k));
        if (k) ex.serv->restart();
        std::string request = "GET /r" + std::to_string(k) + " HTTP/1.1\r\n";
        for (const std::string &h : c.received)
          request += h + "\r\n";
        ASSERT_EQ(2, ex.feed(request + "\r\n", step));
        EXPECT_EQ("/r" + std::to_string(k), str_or_null(ex.serv->get_request_file()));
        std::vector<std::string> stored;
        for (const char *e = ex.serv->getallheaders(); e && *e; e += strlen(e) + 1)
          stored.push_back(e);
        EXPECT_EQ(c.received, stored);
        for (const std::string &h : c.received) {
          const std::string name = h.substr(0, h.find(':'));
          EXPECT_EQ(h.substr(name.size() + 2), str_or_null(ex.serv->getheader(name.c_str())));
        }
        expect += "HTTP/1.1 200 OK\r\n";
        for (const std::string &h : c.reply) {
          ex.serv->set_reply_header(h.c_str());
          expect += h + "\r\n";
        }
        ex.serv->set_reply_size(0);
        expect += "Content-length: 0\r\nConnection: keep-alive\r\n\r\n";
        ex.serv->send_reply();
        ASSERT_EQ(3, ex.serv->run());
        // The ring is emptied between requests: the long replies would not
        // all fit in it at once.
        ASSERT_EQ(3, ex.serv->run());
      }
      EXPECT_EQ(expect, ex.sent());
    }
  }
}

TEST(HttpServRun, DestructorDeletesTheConnection) {
  Exchange ex;
  ex.serv.reset();
  EXPECT_EQ(1, ex.deleted);
}

// ---- Bound on the received headers ----------------------------------------

namespace {

// A request whose header block (each line plus a NUL, and the closing NUL)
// takes exactly `block` bytes, in lines of at most 100 characters.
std::string request_with_block(int block) {
  std::string r = "GET / HTTP/1.1\r\n";
  int left = block - 1;
  while (left > 0) {
    int n = left > 101 ? 101 : left; // n bytes in the block: n - 1 characters
    if (left - n == 1) n--;          // never leave a 1-byte remainder (an empty line)
    r += "X:" + std::string((size_t)(n - 3), 'v') + "\r\n";
    left -= n;
  }
  return r + "\r\n";
}

} // namespace

TEST(HttpServBound, HeadersUpToTheBoundAreKept) {
  for (size_t step : {size_t(0), size_t(1), size_t(977)}) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    ASSERT_EQ(2, ex.feed(request_with_block(TOV_HTTPServ::MAX_HEADER_BYTES), step));
    const char *block = ex.serv->getallheaders();
    ASSERT_NE(nullptr, block);
    int total = 1;
    for (const char *e = block; *e; e += strlen(e) + 1)
      total += (int)strlen(e) + 1;
    EXPECT_EQ(TOV_HTTPServ::MAX_HEADER_BYTES, total);
  }
}

TEST(HttpServBound, OneByteMoreIsRefusedWithoutReply) {
  for (size_t step : {size_t(0), size_t(1), size_t(977)}) {
    SCOPED_TRACE("step " + std::to_string(step));
    Exchange ex;
    ASSERT_EQ(-1, ex.feed(request_with_block(TOV_HTTPServ::MAX_HEADER_BYTES + 1), step));
    EXPECT_EQ("HTTP request headers too large", str_or_null(ex.serv->geterrorstr()));
    EXPECT_EQ(-1, ex.serv->run());
    EXPECT_EQ("", ex.sent());
  }
}

TEST(HttpServBound, ManyTinyLinesAreStoredInOrder) {
  // 20000 one-character lines: the block grows by doubling, and every line
  // is kept in order.
  std::string r = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 20000; i++)
    r += (char)('a' + i % 26) + std::string("\r\n");
  Exchange ex;
  ASSERT_EQ(2, ex.feed(r + "\r\n", 0));
  const char *block = ex.serv->getallheaders();
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < 20000; i++) {
    ASSERT_EQ((char)('a' + i % 26), block[2 * i]) << i;
    ASSERT_EQ(0, block[2 * i + 1]) << i;
  }
  EXPECT_EQ(0, block[40000]);
}

// ---- Cost of many header lines --------------------------------------------

TEST(HttpServCost, ReceiveRingScannedAFewTimesPerRunNotPerLine) {
  // Counting the waiting lines may walk the whole receive ring. Done once per
  // header line, a ring full of tiny lines costs millions of steps per pass
  // on the host's UI thread; the count is taken a few times per run instead.
  std::string r = "GET / HTTP/1.1\r\n";
  while (r.size() < 8000)
    r += "a\r\n";
  Exchange ex;
  ex.con->incoming = r;
  ASSERT_EQ(1, ex.serv->run());
  EXPECT_EQ("", ex.con->received_unread()); // every complete line was read
  EXPECT_GT(8, ex.con->line_counts);
  ex.con->line_counts = 0;
  ex.con->incoming = std::string(2000, 'b') + "\r\n" + "c\r\n\r\n";
  ASSERT_EQ(2, ex.serv->run());
  EXPECT_GT(8, ex.con->line_counts);
  // Every line is stored, in order.
  std::vector<std::string> lines;
  for (const char *e = ex.serv->getallheaders(); *e; e += strlen(e) + 1)
    lines.push_back(e);
  const size_t tiny = (r.size() - 16) / 3;
  ASSERT_EQ(tiny + 2, lines.size());
  EXPECT_EQ(std::vector<std::string>(tiny, "a"),
            std::vector<std::string>(lines.begin(), lines.begin() + tiny));
  EXPECT_EQ(std::string(2000, 'b'), lines[tiny]);
  EXPECT_EQ("c", lines[tiny + 1]);
}

// Pipelined requests fill the ring: each request line is taken out without
// copying the requests waiting behind it, so serving them all copies about
// as many bytes as they hold, not that many for every request.
TEST(HttpServCost, RequestLineTakenWithoutCopyingWhatWaitsBehindIt) {
  std::string all;
  int count = 0;
  while (all.size() < 7900) {
    all += "GET /" + std::to_string(count++) + " HTTP/1.1\r\nHost: h\r\n\r\n";
  }
  Exchange ex;
  ex.con->incoming = all;
  for (int i = 0; i < count; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(2, ex.serv->run());
    EXPECT_EQ("/" + std::to_string(i), str_or_null(ex.serv->get_request_file()));
    ex.serv->set_reply_size(0);
    ex.serv->send_reply();
    ASSERT_EQ(3, ex.serv->run());
    ex.serv->restart();
  }
  EXPECT_EQ("", ex.con->received_unread());
  EXPECT_GT((long long)all.size() * 2, ex.con->peeked);
}

// A reply released without a length ends with the connection, whatever the
// client asked for; one with a length keeps the client's choice.
TEST(HttpServKeepAlive, ReplyWithoutLengthEndsTheConnection) {
  struct Case {
    const char *request;
    int size; // -1 none
    int keepalive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", -1, 0}, {"GET / HTTP/1.1\r\n\r\n", 0, 1},
      {"GET / HTTP/1.1\r\n\r\n", 7, 1},  {"GET / HTTP/1.0\r\n\r\n", -1, 0},
      {"GET / HTTP/1.0\r\n\r\n", 7, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.request) + " size " + std::to_string(c.size));
    Exchange ex;
    ASSERT_EQ(2, ex.feed(c.request, 0));
    ex.serv->set_reply_size(c.size);
    ex.serv->send_reply();
    ASSERT_EQ(3, ex.serv->run());
    EXPECT_EQ(c.keepalive, ex.serv->canKeepAlive());
  }
}

// A request line that fills the receive ring without a line end can never
// end: it is refused at once, as an overlong header line is, instead of
// holding its connection until the time-out. One that ends on the ring's
// last byte is read.
TEST(HttpServBound, RequestLineLongerThanTheRingIsRefusedAtOnce) {
  {
    Exchange ex(8192, 64);
    ex.con->incoming = "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(-1, ex.serv->run());
    EXPECT_EQ("HTTP request line too long", str_or_null(ex.serv->geterrorstr()));
    EXPECT_EQ(-1, ex.serv->run());
    EXPECT_EQ("", ex.sent());
  }
  {
    Exchange ex(8192, 64);
    const std::string line = "GET /" + std::string(64 - 15, 'a') + " HTTP/1.1\n";
    ASSERT_EQ(64u, line.size());
    EXPECT_EQ(2, ex.feed(line + "\n", 0));
    EXPECT_EQ("/" + std::string(64 - 15, 'a'), str_or_null(ex.serv->get_request_file()));
  }
}

// A client that fills the server's receive ring with pipelined bytes and
// then resets (SO_LINGER 0): with the ring full nothing is received, so the
// reply's send is what meets the reset, and the exchange ends in that run
// instead of holding the slot until the time-out.
TEST(HttpServRun, ResetWhileTheRingIsFullEndsTheExchange) {
  const int port = free_port();
  ASSERT_NE(0, port);
  TOV_Listen listener((unsigned short)port, loopback_addr());
  ASSERT_EQ(0, listener.is_error());
  LoopbackClient client;
  ASSERT_TRUE(client.connect_to(port));
  TOV_IConnection *con = nullptr;
  for (int i = 0; i < 1000 && !con; i++) {
    con = listener.get_connect(8192, 8192);
    if (!con) usleep(1000);
  }
  ASSERT_NE(nullptr, con);
  TOV_HTTPServ serv(con);
  const std::string first = "GET /0 HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(client.send_all(first + std::string(8192, 'p')));
  int r = 0;
  for (int i = 0; i < 1000 && !(r == 2 && con->recv_buffer_full()); i++) {
    r = serv.run();
    if (!(r == 2 && con->recv_buffer_full())) usleep(1000);
  }
  ASSERT_EQ(2, r);
  ASSERT_EQ(1, con->recv_buffer_full());

  linger l = {1, 0};
  ASSERT_EQ(0, setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof(l)));
  client.disconnect();
  pollfd p = {con->get_socket(), POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000)); // the reset has arrived

  serv.set_reply_size(0);
  serv.send_reply();
  EXPECT_EQ(3, serv.run()); // queued: the ring was full, nothing was received
  EXPECT_EQ(4, serv.run()); // its send met the reset
}

// The length line of every announced size, and the reply's fit into the
// room of a send ring: header and body whole, none for a body without a
// length.
TEST(HttpServReply, LengthLineAndFit) {
  const int sizes[] = {0, 7, 9, 10, 482, 65536, 1000000007, 2147483647};
  for (int size : sizes) {
    SCOPED_TRACE(size);
    Exchange ex;
    ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", 0));
    ex.serv->set_reply_size(size);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-length: " + std::to_string(size) +
                             "\r\nConnection: keep-alive\r\n\r\n";
    if (size < 1000000) {
      EXPECT_TRUE(ex.serv->reply_fits((int)head.size() + size));
      EXPECT_FALSE(ex.serv->reply_fits((int)head.size() + size - 1));
    }
    ex.serv->send_reply();
    EXPECT_EQ(3, ex.serv->run());
    EXPECT_EQ(head, ex.sent());
  }
  Exchange ex;
  ASSERT_EQ(2, ex.feed("GET / HTTP/1.1\r\n\r\n", 0));
  EXPECT_FALSE(ex.serv->reply_fits(1 << 30)); // no length announced
}

// ---- Lines read in place ----------------------------------------------------

namespace {

// The connection without lines in place: the exchange copies every line
// through recv_line, the model for the lines it reads where they lie.
struct CopyingConnection : ScriptedConnection {
  CopyingConnection(int recv_size) : ScriptedConnection(8192, recv_size) {}
  const char *peek_line(int, int *) override { return nullptr; }
};

// Lines shown in place and lines that had to be copied, though a line end
// was waiting, counted where the caller reads them: the exchange deletes its
// connection.
struct CountingConnection : ScriptedConnection {
  CountingConnection(int recv_size, int *shown, int *not_shown)
      : ScriptedConnection(8192, recv_size), shown(shown), not_shown(not_shown) {}
  const char *peek_line(int maxlength, int *length) override {
    const char *p = ScriptedConnection::peek_line(maxlength, length);
    ++*(p ? shown : not_shown);
    return p;
  }
  int *shown, *not_shown;
};

// Serves a pipelined stream fed in pieces of step bytes (0: all at once) and
// writes down what each request parsed to, then the bytes sent.
std::string serve_stream(ScriptedConnection *con, const std::string &bytes, size_t step) {
  TOV_HTTPServ serv(con);
  std::string log;
  size_t pos = 0;
  for (int turn = 0, idle = 0; turn < 100000 && idle < 5; turn++) {
    const size_t n = step ? step : bytes.size();
    if (pos < bytes.size()) con->incoming += bytes.substr(pos, n);
    pos += n;
    const int r = serv.run();
    idle = pos >= bytes.size() && con->incoming.empty() ? idle + 1 : 0;
    if (r < 0 || r == 4) {
      log += "end " + std::to_string(r) + " " + str_or_null(serv.geterrorstr());
      break;
    }
    if (r != 2) continue;
    idle = 0;
    log += str_or_null(serv.get_request_file()) + " x=" + str_or_null(serv.get_request_parm("x")) +
           " keep=" + std::to_string(serv.canKeepAlive()) + " [";
    for (const char *e = serv.getallheaders(); e && *e; e += strlen(e) + 1)
      log += std::string(e) + "|";
    log += "]\n";
    serv.set_reply_size(0);
    serv.send_reply();
    if (serv.run() == 3) serv.restart();
  }
  return log + con->wire + con->queued();
}

} // namespace

// Requests with every kind of line end, NUL bytes, folding and body
// announcements, pipelined through small rings so that lines lie in one
// piece and across the ring's end, fed whole and in pieces: each parses as
// when every line is copied, and both ways of reading a line are taken.
TEST(HttpServLineInPlace, ParsesAsCopiedLines) {
  std::string one = "GET /a?x=1&&y=2 HTTP/1.1\r\nHost: h\r\n\r\n"
                    "GET /b?x=lf HTTP/1.0\n\n"
                    "GET /c HTTP/1.1\rHost: cr\r\r"
                    "GET /d HTTP/1.1\n\rX: lfcr\n\r\n"
                    "GET /e HTTP/1.1\r\nX-Fold: a\r\n  b\r\nconnection: Close\r\n\r\n"
                    "GET /f HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                    "GET /g?x=2 HTTP/1.1\r\nContent-Length : 0\r\n 1\r\n\r\n"
                    "GET /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "GET /_/TRANSPORT;NTRACK;TRACK HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  one += std::string("GET /n HTTP/1.1") + '\0' + "junk\r\nA: with" + '\0' + "nul\r\n\r\n";
  std::string stream;
  for (int i = 0; i < 7; i++)
    stream += one;
  stream += std::string("GET /z HTTP/1.1\r\n") + '\0' + "lead\r\n\r\nGET /after HTTP/1.1\r\n\r\n";
  int shown = 0, not_shown = 0;
  for (int ring : {64, 71, 100}) {
    for (size_t step : kSteps) {
      SCOPED_TRACE("ring " + std::to_string(ring) + " step " + std::to_string(step));
      const std::string got =
          serve_stream(new CountingConnection(ring, &shown, &not_shown), stream, step);
      EXPECT_EQ(serve_stream(new CopyingConnection(ring), stream, step), got);
      // Byte by byte, the LF CR behind /d's request line arrives split: the
      // CR alone is taken as the empty line, and the rest of the stream is
      // malformed, copied or not. Otherwise the stream is served through.
      if (step != 1) {
        EXPECT_NE(std::string::npos, got.find("/_/TRANSPORT;NTRACK;TRACK x=(null) keep=1")) << got;
      }
    }
  }
  EXPECT_GT(shown, 1000);
  EXPECT_GT(not_shown, 50);
}
