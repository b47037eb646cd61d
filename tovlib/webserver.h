// The web server core: listening ports, admission and lifetime of
// connections, the pump that moves a page generator's output to the socket,
// the request time-out and keep-alive reuse; the text codecs; the two page
// generators and the date format of the expiry header.
#ifndef TOV_WEBSERVER_H
#define TOV_WEBSERVER_H

#include <limits.h>

#include "support/zubstring.h"
#include "tovlib/asyncdns.h"
#include "tovlib/clock.h"
#include "tovlib/httpserv.h"

class TOV_IConnection;
class TOV_IListen;
class WebServerBaseClass;
class WS_PassBudget;
class TOV_Readiness;
class ZUB_FileRead;
class WS_conInst;
struct WS_Listener;

// What a socket registered with the readiness set belongs to: the set hands
// this record back with the socket's events, and the record says what to do
// with them.
struct WS_Watch {
  enum Kind { LISTENER, CONNECTION }; // each kind is handled in run()'s switch
  Kind kind;
  union {
    WS_Listener *listener;
    WS_conInst *connection;
  };
};

// A listening port of the server, with its registration.
struct WS_Listener {
  explicit WS_Listener(TOV_IListen *l) : listen(l) {
    watch.kind = WS_Watch::LISTENER;
    watch.listener = this;
  }
  TOV_IListen *listen;
  WS_Watch watch;
  bool watched = false; // registered with the readiness set
  bool ready = false;   // reported readable by this pass's query
};

// Producer of one reply body. GetData writes up to size bytes into buf and
// returns how many. A blocking generator (the default) returns 0 or less when
// the body is complete; a non-blocking one returns 0 for "nothing yet" and a
// negative value when the body is complete.
class IPageGenerator {
public:
  virtual ~IPageGenerator() {}
  virtual int IsNonBlocking() { return 0; }
  virtual int GetData(char *buf, int size) = 0;
  // A body that is in memory already can be sent from there, without the
  // copy into the send ring: PeekData points *data at up to size of its next
  // bytes and returns their count; they stay unread until SkipData hands n
  // of them out. 0 ends a blocking generator's body, as GetData's 0 does.
  // -1 (the default): the body is only had by copying it with GetData.
  virtual int PeekData(const char **data, int) {
    *data = nullptr;
    return -1;
  }
  virtual void SkipData(int) {}
  // A reply that costs more work than a pass allows is built over several
  // passes before its header goes out: onConnection returns its generator
  // without calling send_reply, and the server calls Build on this and later
  // passes (one such reply at a time) until Build has called it. Build works
  // in steps, each small, and stops as soon as budget has nothing left.
  virtual void Build(TOV_HTTPServ *, WS_PassBudget *) {}
  // Bytes of memory the body holds until the generator goes (0: next to
  // none, as for a file read block by block).
  virtual int HeldBytes() { return 0; }
  // A non-blocking generator that has nothing now: the server clock's time
  // at which it may have something, so that its connection sleeps until
  // then (or until its socket wakes it); -1 asks again at every pass.
  virtual long long NextDataAt() { return -1; }
};

// The work one pass may do, for every connection together: counted units
// (serving a connection 1 a turn, a request's handler 2, each 4096 body bytes
// 1, and what a handler or a Build step says it cost beyond that; a unit is
// about 0.4 us of work on a current machine, a small request with its read,
// parse, handler, reply header and send about 1.2 us, one pipelined behind it
// in the same turn about 0.9 us) and, when set, the time since the
// pass began. Each connection's turn in a pass has a slice of it (an eighth, at
// least TURN_MIN_UNITS) while others wait, so that one costly request cannot
// take the whole pass from them. Outside a pass there is no bound.
class WS_PassBudget {
public:
  enum { SERVE_COST = 1, REQUEST_COST = 2, BYTES_PER_UNIT = 4096, TURN_MIN_UNITS = 8 };
  void set(int work_units, int time_us) {
    m_work = work_units;
    m_time_us = time_us;
  }
  void start(long long now_us);
  void finish() { m_in_pass = false; }
  // A connection's turn begins: its slice counts from here, when others
  // wait for theirs (alone, it may use the rest of the pass). Called right
  // after pass_left() said yes, whose look at the clock it takes as the
  // turn's start.
  void begin_turn(bool others_wait);
  void spend(int units) { m_used += units; }
  void spend_bytes(int bytes);
  // Work may go on: units left in the pass and in the turn, and time left
  // when a time bound is set.
  bool left();
  // The pass itself has units and time left (the turn's slice aside).
  bool pass_left();
  // The turn has used up its slice.
  bool turn_spent();
  // Half of the pass is spent (units or time).
  bool half_spent();
  // Body bytes the units left allow (large when outside a pass): in the
  // turn's slice, or with in_pass in the whole pass.
  int bytes_left(bool in_pass = false) const;
  int work_units() const { return m_work; }
  int time_us() const { return m_time_us; }
  // The latest look at the clock in this pass (its start, or a later check
  // of the time bound); 0 outside a pass or without a time bound.
  long long last_us() const { return m_in_pass ? m_now_us : 0; }
  // Tells passes apart: changes at every start.
  unsigned long long pass_serial() const { return m_serial; }

private:
  int turn_units() const { return m_work / 8 > TURN_MIN_UNITS ? m_work / 8 : TURN_MIN_UNITS; }
  long long elapsed_us(long long since);

  // Widest first, without holes: every pass writes all of it (56 bytes,
  // one cache line beside the server's other per-pass fields).
  long long m_start_us = 0;
  long long m_now_us = 0;
  long long m_turn_start_us = 0;
  unsigned long long m_serial = 0;
  int m_work = 8192;
  int m_time_us = 4000;
  int m_used = 0;
  int m_byte_carry = 0;
  int m_turn_start = 0; // units used when the turn began
  bool m_in_pass = false;
  bool m_out = false;         // the time bound was reached in this pass
  bool m_turn_sliced = false; // others wait: the turn ends at its slice
};

// Growable array of untyped pointers, in steps of 32 entries. It does not own
// the items.
class WS_ItemList {
public:
  WS_ItemList() : m_list(nullptr), m_size(0) {}
  ~WS_ItemList();
  WS_ItemList(const WS_ItemList &) = delete;
  WS_ItemList &operator=(const WS_ItemList &) = delete;

  // Returns the item, or null when the array could not grow.
  void *Add(void *item);
  void *Get(int index) const;
  void Del(int index);
  int GetSize() const { return m_size; }

private:
  void **m_list;
  int m_size;
};

// One request on one connection.
class WS_conInst {
public:
  // Takes the connection; start_time is the clock's value at creation.
  WS_conInst(TOV_IConnection *con, int which_port, long long start_time);
  // Deletes the generator first, then the exchange (and with it the
  // connection, unless it was taken with steal_con).
  ~WS_conInst();
  WS_conInst(const WS_conInst &) = delete;
  WS_conInst &operator=(const WS_conInst &) = delete;

  // The next request on the same kept-alive connection, as a new instance
  // would take it: the generator goes, the exchange starts over (keeping its
  // blocks), and the time-out counts from start_time.
  void restart(long long start_time);

  // For a loop that runs only connections with something to do: whether
  // the next pass must run this one whatever its socket says (it stopped at
  // its share of a pass, or its generator had nothing yet), and whether it
  // waits for its socket to take bytes (queued ones, or body bytes that the
  // socket refused straight from the generator's memory, with the ring empty).
  bool due_next_pass() const { return m_yielded; }
  bool waits_for_send();

  IPageGenerator *m_pagegen;
  int m_port;
  long long m_connect_t; // monotonic milliseconds, as the server's clock gives them
  bool m_handled;        // onConnection has been called for this request
  // The reply's progress: when the socket last took a byte of it, and how
  // many bytes would be queued had it taken none since.
  long long m_progress_t;
  int m_expect_queued;

  // The server's readiness bookkeeping: the registration, the socket
  // registered for the connection (-1 none), what it is registered for, what
  // the pass's query reported, and whether it has nothing to do until its
  // socket is ready or a time-out is due.
  WS_Watch m_watch;
  int m_socket = -1;
  int m_interests = 0;
  int m_ready = 0;
  bool m_waiting = false;
  bool m_news = false; // reported readable since its last run: there may be bytes to read

  bool m_direct_blocked; // the socket took none of the body offered it last
  bool m_reply_begun;    // the reply header has been queued
  // The connection's share of the current pass (kept across its requests):
  // requests finished and body bytes moved. m_yielded tells that the last
  // pass stopped with work left (at that share, or at a generator with
  // nothing yet), so that the connection is due in the next pass whether or
  // not its socket has news.
  int m_pass_requests;
  int m_pass_bytes;
  bool m_yielded;
  // What the last run of the connection in this turn left in its receive
  // ring: -1 no run yet, 0 a full ring (the socket may hold more), 1 room
  // (the socket had nothing more then). Pipelined requests are parsed from
  // the ring, and the socket is read again only after a full ring.
  int m_recv_room = -1;

  // Scheduling: the queue of connections to run it is in (with its
  // neighbours there), or its place in the heap of waiting connections
  // ordered by the time their time-out is due (-1 none; the heap holds
  // that time).
  struct WS_RunQueue *m_queue = nullptr;
  WS_conInst *m_qprev = nullptr, *m_qnext = nullptr;
  int m_heap_idx = -1;
  long long m_gen_due = -1; // when the generator, which had nothing, may have something
  bool m_kept = false;      // a kept-alive connection: it has finished a request
  int m_held = 0;           // reply bytes held, as last counted
  // Woken by its own time or by wake_connection while it waited for nothing
  // but its socket to be readable: its socket has had no news since it was
  // last read (a readiness event of this pass clears it, see service).
  bool m_quiet_wake = false;
  // Woken by its socket, its time-out or admission, and not yet answered
  // (its reply released, or its answer put off): such connections go first
  // in a pass, ahead of those with work left over from earlier passes, so
  // that a client that asks now and then is answered at once however busy
  // the others keep the server, also when its reply is built over passes.
  bool m_fresh = true;

  // Last, behind the fields above: its own first fields follow them in the
  // same cache lines, and its text blocks come after (see TOV_HTTPServ).
  TOV_HTTPServ m_serv;
};

// A handle on one connection for its generator: a non-blocking generator
// whose connection sleeps (see IPageGenerator::NextDataAt) and that learns
// from elsewhere that it has something now wakes its connection with it.
// Valid while the generator lives (the connection owns the generator).
class WS_Wake {
public:
  WS_Wake() = default;
  WS_Wake(WebServerBaseClass *server, WS_conInst *con) : m_server(server), m_con(con) {}
  void operator()() const;
  explicit operator bool() const { return m_con != nullptr; }

private:
  WebServerBaseClass *m_server = nullptr;
  WS_conInst *m_con = nullptr;
};

// Connections in the order they are to be run.
struct WS_RunQueue {
  WS_conInst *head = nullptr, *tail = nullptr;
  void push_back(WS_conInst *ci);
  void remove(WS_conInst *ci);
  void append(WS_RunQueue &other); // other is left empty
};

class WebServerBaseClass {
public:
  // Monotonic milliseconds (TOV::monotonic_ms unless a test sets another).
  typedef long long (*ClockFunc)();

  // One connection's turn: it answers at most this many requests (pipelined
  // ones follow at once while it may) and moves at most this many body
  // bytes, within its slice of the pass's budget, then goes behind the
  // others; it has another turn in the same pass when they have had theirs
  // and the pass has budget left, so that one client cannot hold up the
  // others or the thread that runs the server, yet a lone busy one is not
  // slowed down.
  enum { MAX_REQUESTS_PER_PASS = 128, MAX_BODY_BYTES_PER_PASS = 65536 };

  WebServerBaseClass();
  virtual ~WebServerBaseClass();
  WebServerBaseClass(const WebServerBaseClass &) = delete;
  WebServerBaseClass &operator=(const WebServerBaseClass &) = delete;

  // Called when a request's headers are complete. Sets the reply on serv and
  // calls send_reply before returning; returns the body's generator (owned
  // by the server from then on) or null for no body. A reply that takes
  // more work than the pass has left may instead return its generator
  // unreleased and finish in its Build (see IPageGenerator). A call that
  // returns null without send_reply puts the answer off: the server drops
  // what it set and calls again on a later pass, until the request's
  // time-out, counted from its start. serv must not be kept beyond the call.
  virtual IPageGenerator *onConnection(TOV_HTTPServ *serv, int port) = 0;
  // Called at the start of a pass, before any connection runs, in every
  // pass while m_pass_hook is set (see there).
  virtual void onPass() {}
  // Ends every connection now (their bodies go with them): for a server whose
  // bodies use its own members, from its destructor, before they go.
  void close_connections();

  // Why a client was not served.
  enum { REFUSED_CONNECTION_LIMIT = 1 };
  // Called when a client is turned away; remote is its address (network
  // byte order), 0 when it is not known. At the connection limit with no
  // slot to take, a waiting client stays in the system's queue, unaccepted
  // and so of unknown address: that is told once, when a listener reports a
  // waiting client and none can be admitted, and again only after a client
  // has been admitted since. Does nothing unless overridden.
  virtual void onRefused(unsigned long remote, int why) {
    (void)remote;
    (void)why;
  }

  // One pass: asks once which sockets are ready, admits every waiting client
  // up to the connection limit (at the limit taking the slot of a connection
  // that does not use it), and services the connections that have something
  // to do (their socket is ready, their reply is to be built or sent on, or a
  // time-out is due: waiting ones are kept in the order of their time-outs),
  // within the pass's budget. Those just woken go first, in the first half of
  // the pass; those with work left from earlier passes have the second half,
  // those not reached last pass first. Nobody is passed over for long. A
  // request that completes is answered in the same pass, and a kept-alive
  // connection goes on with a next request that is already here within its
  // share of the pass. A call made while a pass is under way (from inside
  // onConnection, when a call into the host runs a nested message loop that
  // fires the timer) returns at once.
  void run();
  // After something thrown out of run(): the pass is given up, and the
  // connection it was serving runs first in the next one.
  void abandon_pass();
  bool in_pass() const { return m_in_run; }
  // A derived server was asked to stop (see m_stopping).
  bool stopping() const { return m_stopping; }
  const bool *stopping_flag() const { return &m_stopping; }

  void setMaxConnections(int max_con) { m_max_con = max_con; }
  int maxConnections() const { return m_max_con; }

  // Streams: connections whose body comes from a non-blocking generator,
  // which has no end of its own. How many are open, how many of them come
  // from the address remote, and the oldest of those (null for none).
  void count_streams(unsigned long remote, int *total, int *from_remote, WS_conInst **oldest) const;
  // Ends a connection at once; never the one whose request is being answered.
  void end_connection(WS_conInst *ci);
  // The handle of the connection whose request is being answered (empty
  // outside onConnection), for the generator that the handler returns.
  WS_Wake wake_serving() { return WS_Wake(this, m_serving); }
  // Runs a sleeping connection in this pass (when its turn is still to come)
  // or the next. A stream's body goes on from its generator without a
  // receive, unless its socket reports news too. Does nothing to one that is
  // due already or is being served.
  void wake_connection(WS_conInst *ci);
  // The work one pass may do across all connections: counted units (see
  // WS_PassBudget) and a time bound in microseconds (0: none); 8192 units
  // (about 3.3 ms) and 4000 us unless set. The time is looked at between steps (a
  // connection's turn, a command, a chunk of body), so a pass ends within
  // one step of it: the longest steps (a listing of 512 tracks) take about
  // half a millisecond. Connections not reached in a pass go first in the
  // next.
  void setPassBudget(int work_units, int time_us) { m_budget.set(work_units, time_us); }
  // Memory held by replies across all connections: while it is above this
  // many bytes, a complete request waits for its handler until replies have
  // gone. No reply is cut.
  void setReplyMemoryBound(int bytes) { m_reply_bound = bytes; }
  void setRequestTimeout(int timeout_s) { m_timeout_s = timeout_s; }
  // The clock of every time-out; null restores TOV::monotonic_ms. Time-outs
  // count whole seconds: with 30, a connection is closed 31 seconds after
  // the time-out's start, not at 30.
  void setClock(ClockFunc clock);

  // 0, or -1 when the listener could not be set up (it stays registered).
  int addListenPort(int port, unsigned long which_interface = 0);
  int getListenPort(int idx, int *err = nullptr);
  void removeListenPort(int port);
  void removeListenIdx(int idx);

  // Takes ownership of con and serves it as coming from port.
  void attachConnection(TOV_IConnection *con, int port);

  static void url_encode(const char *in, char *out, int max_out);
  static void url_decode(const char *in, char *out, int max_out);
  // out needs 4 characters per 3 input bytes (rounded up) and a NUL.
  static void base64encode(const char *in, char *out);
  static void base64decode(const char *src, char *dest, int destsize);
  // 1 when auth_header is a Basic authorization (decoded into out), else 0.
  static int parseAuth(const char *auth_header, char *out, int out_len);

protected:
  // How long a connection that has not completed its first request may hold
  // its slot when every slot is taken and a new client waits.
  enum { STALE_FIRST_REQUEST_MS = 1000 };

  // The queues of connections to run, in the order a pass takes them.
  enum { WOKEN_KEPT, WOKEN_NEW, LEFT_OVER, QUEUES };
  bool take_events(int n);
  void serve_queues();
  int pick_queue();
  void end_pass_queues();
  // 0 keep, 1 close, -1 finished and reusable.
  int run_connection(WS_conInst *con);
  void service(WS_conInst *con);
  void place(WS_conInst *con);
  void make_due(WS_conInst *con);
  void close_instance(WS_conInst *con);
  void count_held(WS_conInst *con);
  WS_conInst *slot_to_take(long long now);
  void heap_push(WS_conInst *con, long long deadline);
  void heap_remove(WS_conInst *con);
  void heap_sift(int i);
  bool reply_stalled(WS_conInst *con);
  void admit(bool all_ready, long long now);
  int take_listener_turn();
  // Takes ownership of a listener and registers it; false when it could not
  // be kept (it is then deleted).
  bool addListener(TOV_IListen *l);
  TOV_IListen *listener(int idx) const;
  bool timed_out(long long since, long long now) const;
  // The server clock in a pass: the budget's latest reading of the same
  // source when the server keeps the default clock (a few microseconds old
  // at most; time-outs count in seconds), else the clock itself. Requests
  // of a pipelined flood would otherwise read the clock twice each.
  long long clock_now() const {
    const long long us = m_clock == TOV::monotonic_ms ? m_budget.last_us() : 0;
    return us > 0 ? us / 1000 : m_clock();
  }
  void settle(WS_conInst *con);
  void unwatch(WS_conInst *con);
  int serve(WS_conInst *con);
  int read_request(WS_conInst *con, bool receive);
  void flush(WS_conInst *con);
  int pump_body(WS_conInst *con, bool header_queued);

  // What every pass reads, the idle one included, comes first and together:
  // a pass follows a sleep in which other programs had the processor, and
  // what it touches may have left the caches meanwhile.
  WS_PassBudget m_budget;
  bool m_in_run; // a pass is under way (run() is not re-entered)
  // Set while onPass() has work: an idle pass of a server without any
  // calls no hook and touches none of the derived server's state.
  bool m_pass_hook = false;
  // A derived server that is asked to stop sets it; the timer that runs
  // the passes reads it after every one.
  bool m_stopping = false;
  int m_unwatched_listeners = 0; // polled on every pass: not in the readiness set
  TOV_Readiness *m_readiness;
  ClockFunc m_clock;
  long long m_heap_first = LLONG_MAX; // the time-out of m_heap[0], when there is one
  int m_listener_rot;
  // Null when the server could not be built: it then serves nothing, and
  // a pass returns at once.
  WS_ItemList *m_connections; // of WS_conInst*
  // To run in this pass: woken kept-alive connections with a next request,
  // woken new ones (see WS_conInst::m_fresh), and those with work left over;
  // in each, those not reached last pass first. m_next: run in this pass and
  // due again in the next, for the same queues.
  WS_RunQueue m_queues[QUEUES];
  WS_RunQueue m_next[QUEUES];

  int m_timeout_s;
  int m_max_con;
  TOV_AsyncDNS m_dns;
  WS_ItemList *m_listeners; // of WS_Listener*, each owning its TOV_IListen
  // Waiting connections, the earliest time-out first. Each entry holds its
  // time beside the instance, so that sifting compares within the array
  // instead of loading one cold instance per comparison.
  struct WS_HeapEntry {
    long long deadline;
    WS_conInst *con;
  };
  WS_HeapEntry *m_heap;
  int m_heap_count, m_heap_cap;

  WS_conInst *m_builder;           // the one whose reply is being built over passes
  WS_conInst *m_serving = nullptr; // the one in service() now
  long long m_held_total;          // bytes held by replies, all connections
  int m_reply_bound;               // see setReplyMemoryBound
  bool m_limit_told = false;       // onRefused told of the limit since the last admission
};

// Serves a text that is complete before the first GetData.
class TOV_StringPageGenerator : public IPageGenerator {
public:
  TOV_StringPageGenerator() : text(128), text_length(-1), read_pos(0) {}
  ~TOV_StringPageGenerator() override {}
  int GetData(char *buf, int size) override;
  int PeekData(const char **data, int size) override;
  void SkipData(int n) override;
  int HeldBytes() override { return text_length >= 0 ? text_length : text.GetLength(); }

  // Filled by the request handler; its length is fixed at the first GetData.
  ZUB_String text;

private:
  int text_length;
  int read_pos;
};

// Serves a file through the reader it owns.
class TOV_FilePageGenerator : public IPageGenerator {
public:
  explicit TOV_FilePageGenerator(ZUB_FileRead *reader_) : reader(reader_) {}
  ~TOV_FilePageGenerator() override;
  TOV_FilePageGenerator(const TOV_FilePageGenerator &) = delete;
  TOV_FilePageGenerator &operator=(const TOV_FilePageGenerator &) = delete;
  int GetData(char *buf, int size) override;
  // From the reader's block (or its mapping), when it reads that way.
  int PeekData(const char **data, int size) override;
  void SkipData(int n) override;

private:
  ZUB_FileRead *reader;
};

// Writes t (seconds since 1970-01-01 UTC) as an HTTP date, t = 0 as
// "Thu, 01 Jan 1970 00:00:00 GMT", or the empty text when it cannot be
// broken down. buf holds 69 bytes.
void TOV_Format_RFC1123(long long t, char *buf);

#endif
