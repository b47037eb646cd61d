#include "tovlib/webserver.h"

#include "support/asciicase.h"
#include "support/fileread.h"
#include "support/hotpath.h"
#include "tovlib/clock.h"
#include "tovlib/connection.h"
#include "tovlib/listen.h"
#include "tovlib/readiness.h"

#include <limits.h>
#include <new>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace {

// Body bytes move through one buffer of this size per connection and pass.
const int k_chunk = 16384;
// Send and receive rings of every accepted connection.
const int k_conn_buffer = 8192;
// Replies up to this size gather in a send ring grown for them (up to
// TOV_Connection::SEND_RING_MAX), so that a turn of pipelined requests
// sends their replies with few system calls.
const int k_small_reply = 4096;

} // namespace

// ---- WS_ItemList ----------------------------------------------------------

WS_ItemList::~WS_ItemList() {
  free(m_list);
}

void *WS_ItemList::Add(void *item) {
  if (!m_list || (m_size % 32) == 0) {
    void **p = (void **)realloc(m_list, sizeof(void *) * (size_t)(m_size + 32));
    if (!p) return nullptr;
    m_list = p;
  }
  m_list[m_size++] = item;
  return item;
}

void *WS_ItemList::Get(int index) const {
  if (!m_list || index < 0 || index >= m_size) return nullptr;
  return m_list[index];
}

void WS_ItemList::Del(int index) {
  if (!m_list || index < 0 || index >= m_size) return;
  m_size--;
  memmove(m_list + index, m_list + index + 1, sizeof(void *) * (size_t)(m_size - index));
  if (m_size && (m_size % 32) == 0) {
    void **p = (void **)realloc(m_list, sizeof(void *) * (size_t)m_size);
    if (p) m_list = p;
  }
}

// ---- WS_conInst -----------------------------------------------------------

WS_conInst::WS_conInst(TOV_IConnection *con, int which_port, long long start_time)
    : m_pagegen(nullptr), m_port(which_port), m_connect_t(start_time), m_handled(false),
      m_progress_t(start_time), m_expect_queued(-1), m_direct_blocked(false), m_reply_begun(false),
      m_pass_requests(0), m_pass_bytes(0), m_yielded(false), m_serv(con) {
  m_watch.kind = WS_Watch::CONNECTION;
  m_watch.connection = this;
}

WS_conInst::~WS_conInst() {
  delete m_pagegen;
}

void WS_conInst::restart(long long start_time) {
  delete m_pagegen;
  m_pagegen = nullptr;
  m_serv.restart();
  m_connect_t = start_time;
  m_handled = false;
  m_progress_t = start_time;
  m_expect_queued = -1;
  m_direct_blocked = false;
  m_reply_begun = false;
}

bool WS_conInst::waits_for_send() {
  TOV_IConnection *con = m_serv.get_con();
  return con && (con->send_bytes_in_queue() > 0 || m_direct_blocked);
}

// ---- WS_RunQueue ----------------------------------------------------------

void WS_RunQueue::push_back(WS_conInst *ci) {
  ci->m_queue = this;
  ci->m_qnext = nullptr;
  ci->m_qprev = tail;
  if (tail)
    tail->m_qnext = ci;
  else
    head = ci;
  tail = ci;
}

void WS_RunQueue::remove(WS_conInst *ci) {
  if (ci->m_queue != this) return;
  if (ci->m_qprev)
    ci->m_qprev->m_qnext = ci->m_qnext;
  else
    head = ci->m_qnext;
  if (ci->m_qnext)
    ci->m_qnext->m_qprev = ci->m_qprev;
  else
    tail = ci->m_qprev;
  ci->m_queue = nullptr;
  ci->m_qprev = ci->m_qnext = nullptr;
}

void WS_RunQueue::append(WS_RunQueue &other) {
  for (WS_conInst *ci = other.head; ci; ci = ci->m_qnext)
    ci->m_queue = this;
  if (!other.head) return;
  if (tail) {
    tail->m_qnext = other.head;
    other.head->m_qprev = tail;
  } else {
    head = other.head;
  }
  tail = other.tail;
  other.head = other.tail = nullptr;
}

// ---- WS_PassBudget --------------------------------------------------------

ZUB_HOT_PATH void WS_PassBudget::start(long long now_us) {
  m_serial++;
  m_in_pass = true;
  m_out = false;
  m_used = 0;
  m_byte_carry = 0;
  m_start_us = now_us;
  m_now_us = now_us;
  m_turn_start = 0;
  m_turn_start_us = now_us;
  m_turn_sliced = false;
}

void WS_PassBudget::begin_turn(bool others_wait) {
  m_turn_sliced = others_wait;
  m_turn_start = m_used;
  // The pass_left() that let the turn begin has just looked at the clock.
  m_turn_start_us = m_now_us;
}

void WS_PassBudget::spend_bytes(int bytes) {
  m_byte_carry += bytes;
  m_used += m_byte_carry / BYTES_PER_UNIT;
  m_byte_carry %= BYTES_PER_UNIT;
}

long long WS_PassBudget::elapsed_us(long long since) {
  m_now_us = TOV::monotonic_us();
  return m_now_us - since;
}

bool WS_PassBudget::pass_left() {
  if (!m_in_pass) return true;
  if (m_out || m_used >= m_work) return false;
  if (m_time_us > 0 && elapsed_us(m_start_us) >= m_time_us) m_out = true;
  return !m_out;
}

bool WS_PassBudget::turn_spent() {
  if (!m_in_pass || !m_turn_sliced) return false;
  if (m_used - m_turn_start >= turn_units()) return true;
  return m_time_us > 0 && elapsed_us(m_turn_start_us) >= m_time_us / 8;
}

bool WS_PassBudget::half_spent() {
  if (!m_in_pass) return false;
  if (m_out || m_used >= m_work / 2) return true;
  return m_time_us > 0 && elapsed_us(m_start_us) >= m_time_us / 2;
}

// As pass_left() && !turn_spent(), with one look at the clock: it is asked
// before every request and every command.
bool WS_PassBudget::left() {
  if (!m_in_pass) return true;
  if (m_out || m_used >= m_work) return false;
  if (m_turn_sliced && m_used - m_turn_start >= turn_units()) return false;
  if (m_time_us <= 0) return true;
  const long long now = m_now_us = TOV::monotonic_us();
  if (now - m_start_us >= m_time_us) {
    m_out = true;
    return false;
  }
  return !m_turn_sliced || now - m_turn_start_us < m_time_us / 8;
}

int WS_PassBudget::bytes_left(bool in_pass) const {
  if (!m_in_pass) return INT_MAX;
  if (m_out || m_used >= m_work) return 0;
  int units = m_work - m_used;
  const int turn = turn_units() - (m_used - m_turn_start);
  if (m_turn_sliced && !in_pass && turn < units) units = turn;
  if (units <= 0) return 0;
  const long long b = (long long)units * BYTES_PER_UNIT - m_byte_carry;
  return b > INT_MAX ? INT_MAX : (int)b;
}

// ---- WebServerBaseClass ---------------------------------------------------

WebServerBaseClass::WebServerBaseClass()
    : m_in_run(false), m_readiness(new (std::nothrow) TOV_Readiness), m_clock(TOV::monotonic_ms),
      m_listener_rot(0), m_connections(new (std::nothrow) WS_ItemList), m_timeout_s(30),
      m_max_con(100), m_dns(64), m_listeners(new (std::nothrow) WS_ItemList), m_heap(nullptr),
      m_heap_count(0), m_heap_cap(0), m_builder(nullptr), m_held_total(0), m_reply_bound(16 << 20) {
  // Without all of them the server serves nothing: every entry point checks
  // m_connections, which is null then.
  if (!m_listeners || !m_connections || !m_readiness) {
    delete m_listeners;
    delete m_connections;
    delete m_readiness;
    m_listeners = m_connections = nullptr;
    m_readiness = nullptr;
  }
}

void WebServerBaseClass::close_connections() {
  if (!m_connections) return;
  while (m_connections->GetSize() > 0)
    close_instance((WS_conInst *)m_connections->Get(m_connections->GetSize() - 1));
}

WebServerBaseClass::~WebServerBaseClass() {
  if (!m_connections) return;
  for (int i = 0; i < m_connections->GetSize(); i++) {
    delete (WS_conInst *)m_connections->Get(i);
  }
  delete m_connections;
  // Closed sockets leave the readiness set by themselves.
  for (int i = 0; i < m_listeners->GetSize(); i++) {
    WS_Listener *r = (WS_Listener *)m_listeners->Get(i);
    delete r->listen;
    delete r;
  }
  delete m_listeners;
  delete m_readiness;
  free(m_heap);
}

void WebServerBaseClass::setClock(ClockFunc clock) {
  m_clock = clock ? clock : TOV::monotonic_ms;
}

void WebServerBaseClass::attachConnection(TOV_IConnection *con, int port) {
  WS_conInst *ci = m_connections ? new (std::nothrow) WS_conInst(con, port, m_clock()) : nullptr;
  if (!ci) {
    delete con; // closes it
    return;
  }
  if (!m_connections->Add(ci)) {
    delete ci;
    return;
  }
  // A connection without a socket, or one the set does not take, is run on
  // every pass.
  const int s = con ? con->get_socket() : -1;
  if (s >= 0 && m_readiness->ok() && m_readiness->add(s, &ci->m_watch, TOV_Readiness::READ) == 0) {
    ci->m_socket = s;
    ci->m_interests = TOV_Readiness::READ;
  }
  m_queues[WOKEN_NEW].push_back(ci); // run at once, in this pass when one is under way
}

int WebServerBaseClass::addListenPort(int port, unsigned long which_interface) {
  if (port < 0 || port > 65535 || !m_connections) return -1;
  removeListenPort(port);
  TOV_Listen *l = new (std::nothrow) TOV_Listen((unsigned short)port, which_interface);
  if (!l) return -1;
  const bool failed = l->is_error() != 0;
  if (!addListener(l)) return -1;
  return failed ? -1 : 0;
}

bool WebServerBaseClass::addListener(TOV_IListen *l) {
  WS_Listener *r = m_listeners ? new (std::nothrow) WS_Listener(l) : nullptr;
  if (!r || !m_listeners->Add(r)) {
    delete r;
    delete l;
    return false;
  }
  // A listener left out of the readiness set is polled on every pass.
  const int s = l->get_socket();
  r->watched =
      s >= 0 && m_readiness->ok() && m_readiness->add(s, &r->watch, TOV_Readiness::READ) == 0;
  if (!r->watched) m_unwatched_listeners++;
  return true;
}

TOV_IListen *WebServerBaseClass::listener(int idx) const {
  WS_Listener *r = (WS_Listener *)m_listeners->Get(idx);
  return r ? r->listen : nullptr;
}

int WebServerBaseClass::getListenPort(int idx, int *err) {
  TOV_IListen *l = listener(idx);
  if (!l) return 0;
  if (err) *err = l->is_error();
  return l->port();
}

void WebServerBaseClass::removeListenPort(int port) {
  if (!m_connections) return;
  for (int i = 0; i < m_listeners->GetSize(); i++) {
    TOV_IListen *l = listener(i);
    if (l && l->port() == port) {
      removeListenIdx(i);
      return;
    }
  }
}

void WebServerBaseClass::removeListenIdx(int idx) {
  WS_Listener *r = (WS_Listener *)m_listeners->Get(idx);
  if (!r) return;
  if (r->watched)
    m_readiness->remove(r->listen->get_socket(), &r->watch, true);
  else
    m_unwatched_listeners--;
  delete r->listen;
  delete r;
  m_listeners->Del(idx);
}

ZUB_HOT_PATH void WebServerBaseClass::run() {
  // The walk below holds connections in its queues, and the handler of one
  // connection may be running: a nested pass would delete or move instances
  // under both. A server that could not be built has nothing to run.
  if (m_in_run || !m_connections) return;
  m_in_run = true;
  // The pass reads the clock once: the start of the budget's time bound
  // (none without one), and from it the time the time-outs are judged by,
  // when the server keeps the default clock (see clock_now).
  m_budget.start(m_budget.time_us() > 0 ? TOV::monotonic_us() : 0);
  if (m_pass_hook) onPass();

  // One readiness query for every socket: each event goes to its owner, a
  // connection that waited joins the queue. When the query fails, every
  // connection counts as ready.
  const int n = m_readiness->query(); // -1 as well without a readiness set
  const bool all_ready = n < 0;
  const bool listener_ready = n != 0 && take_events(n);
  // Waiting connections whose time-out is due, the earliest first.
  const long long now = clock_now();
  while (m_heap_first <= now) {
    WS_conInst *ci = m_heap[0].con;
    ci->m_quiet_wake = ci->m_interests == TOV_Readiness::READ;
    make_due(ci);
  }

  // Only a listener that the query reported, or one outside the readiness
  // set, may have a client waiting; the first one asked moves on all the same.
  if (all_ready || listener_ready || m_unwatched_listeners > 0)
    admit(all_ready, now);
  else
    take_listener_turn();

  // An idle pass ends here, having touched little: nobody is due.
  if (m_queues[WOKEN_KEPT].head || m_queues[WOKEN_NEW].head || m_queues[LEFT_OVER].head)
    serve_queues();
  m_budget.finish();
  m_in_run = false;
}

// The events of the pass's query (n of them, or with n < 0 every connection
// as ready): each goes to its owner, a connection that waited joins the
// queue. True when a listener was reported.
bool WebServerBaseClass::take_events(int n) {
  bool listener_ready = false;
  for (int k = 0; k < n; k++) {
    WS_Watch *w = (WS_Watch *)m_readiness->tag(k);
    if (!w) continue;
    switch (w->kind) {
    case WS_Watch::LISTENER:
      w->listener->ready = true;
      listener_ready = true;
      break;
    case WS_Watch::CONNECTION:
      w->connection->m_ready |= m_readiness->events(k);
      w->connection->m_quiet_wake = false;
      if (m_readiness->events(k) & TOV_Readiness::READ) w->connection->m_news = true;
      make_due(w->connection);
      break;
    }
  }
  if (n < 0) {
    for (int i = 0; i < m_connections->GetSize(); i++) {
      WS_conInst *ci = (WS_conInst *)m_connections->Get(i);
      ci->m_quiet_wake = false;
      ci->m_news = true;
      make_due(ci);
    }
  }
  return listener_ready;
}

void WebServerBaseClass::serve_queues() {
  // Service, within the pass's budget: the woken connections (ready, due or
  // admitted) first while the pass is in its first half, then those with
  // work left from earlier passes (the ones not reached last pass first),
  // and whatever is left while the budget lasts. A connection whose turn
  // ended at its slice or share goes behind the others in this pass. What
  // is not reached waits at the front of its queue for the next pass.
  for (;;) {
    const int q = pick_queue(); // before the budget: no clock read when nobody is due
    if (q < 0 || !m_budget.pass_left()) break;
    WS_conInst *ci = m_queues[q].head;
    m_queues[q].remove(ci);
    m_serving = ci;
    bool others = false;
    for (const WS_RunQueue &other : m_queues)
      others = others || other.head;
    m_budget.begin_turn(others);
    service(ci);
    m_serving = nullptr;
  }
  end_pass_queues();
}

// One connection's turn in a pass: its request and reply, and on a
// kept-alive connection the next requests that are already here, within
// its share of the pass and the pass's budget. A reused connection whose
// receive ring is empty waits for its socket: reading again at once after a
// short read would only be told to try later.
void WebServerBaseClass::abandon_pass() {
  if (!m_in_run) return;
  if (m_serving) {
    if (m_builder == m_serving) m_builder = nullptr;
    m_queues[LEFT_OVER].push_back(m_serving);
    m_serving = nullptr;
  }
  end_pass_queues();
  m_budget.finish();
  m_in_run = false;
}

void WebServerBaseClass::service(WS_conInst *ci) {
  // Woken without news from its socket (its own time, or its generator):
  // read only by serve() when it has more than a stream's body to do.
  if (ci->m_ready) ci->m_quiet_wake = false;
  ci->m_ready = 0;
  ci->m_gen_due = -1;
  ci->m_pass_requests = 0;
  ci->m_pass_bytes = 0;
  ci->m_yielded = false;
  ci->m_recv_room = -1;
  // Serving the connection (its socket's read and send, its state) is
  // counted once a turn: a pipelined request behind the first costs its
  // handler and bytes, and counted as a run of its own it made a flood of
  // small replies end its passes at two thirds of their time.
  m_budget.spend(WS_PassBudget::SERVE_COST);
  for (;;) {
    const int r = run_connection(ci);
    count_held(ci);
    if (r > 0) {
      flush(ci); // the replies of the requests before it
      close_instance(ci);
      return;
    }
    if (r == 0) break;
    // Finished and reusable: the instance takes the next request, with the
    // blocks of its exchange.
    TOV_IConnection *c = ci->m_serv.get_con();
    if (!c || c->get_state() != CONN_CONNECTED) {
      flush(ci);
      close_instance(ci);
      return;
    }
    ci->restart(clock_now());
    ci->m_kept = true;
    count_held(ci);
    ci->m_pass_requests++;
    // Nothing unread: the socket is read again at once only when the last
    // read filled the ring.
    if (c->recv_bytes_available() == 0 && !c->recv_ended() && ci->m_recv_room != 0) break;
    if (ci->m_pass_requests >= MAX_REQUESTS_PER_PASS ||
        ci->m_pass_bytes >= MAX_BODY_BYTES_PER_PASS || !m_budget.left()) {
      ci->m_yielded = true; // the next request waits for the next pass
      break;
    }
  }
  flush(ci);
  place(ci);
}

// The replies gathered in the send ring during the turn go to the socket in
// one send (before that, only when a reply did not fit behind them).
void WebServerBaseClass::flush(WS_conInst *ci) {
  TOV_IConnection *c = ci->m_serv.get_con();
  if (c && c->send_unoffered()) c->run(-1, 0, nullptr, nullptr);
}

// Moves the request on: a next one that is already in the receive ring is
// parsed from there; the connection runs (sending what is queued, reading
// what the socket has) when the ring holds no complete request, unless a
// read in this turn already left the ring with room (the socket had no more).
int WebServerBaseClass::read_request(WS_conInst *ci, bool receive) {
  TOV_HTTPServ &serv = ci->m_serv;
  TOV_IConnection *c = serv.get_con();
  if (c && !ci->m_handled && c->recv_bytes_available() > 0) {
    const int s = serv.run_ring();
    if (s < 0 || s >= 2 || ci->m_recv_room == 1) return s;
  }
  const int s = serv.run(receive);
  c = serv.get_con();
  if (c) ci->m_recv_room = c->recv_buffer_full() ? 0 : 1;
  return s;
}

// Which queue the pass takes its next connection from (-1 none): the woken
// ones in the first half of the pass, kept-alive ones with a next request
// before new ones, then those with work left over, then whatever is left.
ZUB_HOT_PATH int WebServerBaseClass::pick_queue() {
  if (!m_queues[LEFT_OVER].head || !m_budget.half_spent()) {
    for (int q = WOKEN_KEPT; q < LEFT_OVER; q++)
      if (m_queues[q].head) return q;
  }
  return m_queues[LEFT_OVER].head ? LEFT_OVER : -1;
}

// Those due again join the end of their queues, behind the ones not reached.
ZUB_HOT_PATH void WebServerBaseClass::end_pass_queues() {
  for (int q = 0; q < QUEUES; q++)
    m_queues[q].append(m_next[q]);
}

// After a turn that kept the instance: it waits for its socket (in the heap,
// by its time-out) or is due again. A woken one that is still to be
// answered keeps its place among the woken, and so does the one whose reply
// is being built over passes (the others that have one to build wait for it
// to finish); the others with work left go behind those. One whose turn
// ended at its slice or its share of requests goes on in this pass behind
// the others of its queue, any other (one that moved its share of body
// bytes among them) in the next.
void WebServerBaseClass::place(WS_conInst *ci) {
  settle(ci);
  if (!ci->m_waiting) {
    const bool turn_over = ci->m_pass_bytes < MAX_BODY_BYTES_PER_PASS &&
                           (m_budget.turn_spent() || ci->m_pass_requests >= MAX_REQUESTS_PER_PASS);
    const int q =
        ci->m_fresh || ci == m_builder ? (ci->m_kept ? WOKEN_KEPT : WOKEN_NEW) : LEFT_OVER;
    if (m_in_run && ci->m_yielded && turn_over && m_budget.pass_left())
      m_queues[q].push_back(ci);
    else
      m_next[q].push_back(ci);
    return;
  }
  const long long since = ci->m_handled ? ci->m_progress_t : ci->m_connect_t;
  long long deadline = since + ((long long)m_timeout_s + 1) * 1000;
  if (ci->m_gen_due >= 0 && ci->m_gen_due < deadline) deadline = ci->m_gen_due;
  heap_push(ci, deadline);
}

// Into the queue of this pass, out of the heap, unless it is queued already.
// A connection that waited (for its socket or its time-out) is woken.
void WebServerBaseClass::make_due(WS_conInst *ci) {
  if (ci->m_heap_idx >= 0) heap_remove(ci);
  if (ci->m_queue) return;
  ci->m_fresh = true;
  m_queues[ci->m_kept ? WOKEN_KEPT : WOKEN_NEW].push_back(ci);
}

void WebServerBaseClass::count_streams(unsigned long remote, int *total, int *from_remote,
                                       WS_conInst **oldest) const {
  *total = *from_remote = 0;
  *oldest = nullptr;
  if (!m_connections) return;
  for (int i = 0; i < m_connections->GetSize(); i++) {
    WS_conInst *ci = (WS_conInst *)m_connections->Get(i);
    if (!ci->m_pagegen || !ci->m_pagegen->IsNonBlocking()) continue;
    ++*total;
    TOV_IConnection *c = ci->m_serv.get_con();
    if (!c || c->get_remote() != remote) continue;
    ++*from_remote;
    if (!*oldest || ci->m_connect_t < (*oldest)->m_connect_t) *oldest = ci;
  }
}

void WS_Wake::operator()() const {
  if (m_server && m_con) m_server->wake_connection(m_con);
}

void WebServerBaseClass::wake_connection(WS_conInst *ci) {
  if (!ci || ci == m_serving || ci->m_queue) return;
  // Asleep for nothing but its socket to be readable: the readiness query
  // has told of no bytes and no close since.
  ci->m_quiet_wake = ci->m_heap_idx >= 0 && ci->m_interests == TOV_Readiness::READ;
  make_due(ci);
}

void WebServerBaseClass::end_connection(WS_conInst *ci) {
  if (ci && ci != m_serving) close_instance(ci);
}

void WebServerBaseClass::close_instance(WS_conInst *ci) {
  if (ci->m_queue) ci->m_queue->remove(ci);
  if (ci->m_heap_idx >= 0) heap_remove(ci);
  if (m_builder == ci) m_builder = nullptr;
  m_held_total -= ci->m_held;
  ci->m_held = 0;
  for (int i = m_connections->GetSize() - 1; i >= 0; i--) {
    if (m_connections->Get(i) == ci) {
      m_connections->Del(i);
      break;
    }
  }
  unwatch(ci);
  delete ci;
}

void WebServerBaseClass::count_held(WS_conInst *ci) {
  const int held = ci->m_pagegen ? ci->m_pagegen->HeldBytes() : 0;
  m_held_total += held - ci->m_held;
  ci->m_held = held;
}

// ---- Heap of waiting connections by the time their time-out is due -------

void WebServerBaseClass::heap_push(WS_conInst *ci, long long deadline) {
  if (m_heap_count == m_heap_cap) {
    const int cap = m_heap_cap ? 2 * m_heap_cap : 64;
    WS_HeapEntry *h = (WS_HeapEntry *)realloc(m_heap, sizeof(*h) * (size_t)cap);
    if (!h) {
      m_next[LEFT_OVER].push_back(ci); // run on every pass instead
      return;
    }
    m_heap = h;
    m_heap_cap = cap;
  }
  m_heap[m_heap_count].deadline = deadline;
  m_heap[m_heap_count].con = ci;
  ci->m_heap_idx = m_heap_count++;
  heap_sift(ci->m_heap_idx);
  m_heap_first = m_heap[0].deadline;
}

void WebServerBaseClass::heap_remove(WS_conInst *ci) {
  const int i = ci->m_heap_idx;
  ci->m_heap_idx = -1;
  if (i < 0 || i >= m_heap_count) return;
  const WS_HeapEntry last = m_heap[--m_heap_count];
  if (i != m_heap_count) {
    m_heap[i] = last;
    last.con->m_heap_idx = i;
    heap_sift(i);
  }
  m_heap_first = m_heap_count > 0 ? m_heap[0].deadline : LLONG_MAX;
}

// Moves the entry at i up or down to its place. The times are compared in
// the array itself: only the instances that move are touched (their index).
void WebServerBaseClass::heap_sift(int i) {
  const WS_HeapEntry e = m_heap[i];
  while (i > 0) {
    const int parent = (i - 1) / 2;
    if (m_heap[parent].deadline <= e.deadline) break;
    m_heap[i] = m_heap[parent];
    m_heap[i].con->m_heap_idx = i;
    i = parent;
  }
  for (;;) {
    int child = 2 * i + 1;
    if (child >= m_heap_count) break;
    if (child + 1 < m_heap_count && m_heap[child + 1].deadline < m_heap[child].deadline) child++;
    if (m_heap[child].deadline >= e.deadline) break;
    m_heap[i] = m_heap[child];
    m_heap[i].con->m_heap_idx = i;
    i = child;
  }
  m_heap[i] = e;
  e.con->m_heap_idx = i;
}

// Admission: every waiting client, up to the connection limit, from every
// listener that the readiness query reported (or that is not in the set).
// The listener asked first moves on by one each pass, so that none is
// favoured when the limit stops admission. At the limit a new client takes
// the slot of a connection that does not use it (slot_to_take); when none
// may be taken, clients wait in the system's accept queue.
void WebServerBaseClass::admit(bool all_ready, long long now) {
  const int nl = m_listeners->GetSize();
  if (nl <= 0) return;
  const int first = take_listener_turn() % nl;
  int attempts = 0;  // bounded even when attaching fails
  bool full = false; // at the limit with no slot to take
  for (int k = 0; k < nl; k++) {
    WS_Listener *r = (WS_Listener *)m_listeners->Get((first + k) % nl);
    if (!r) continue;
    const bool reported = r->ready;
    r->ready = false;
    if (full || (!all_ready && r->watched && !reported)) continue;
    TOV_IListen *l = r->listen;
    bool admitted = false; // the readiness report may have been for it
    while (attempts++ <= m_max_con) {
      WS_conInst *victim = nullptr;
      if (m_connections->GetSize() >= m_max_con) {
        victim = slot_to_take(now);
        if (!victim) {
          full = true;
          // Only a listener that reported readiness, and has admitted
          // nobody since, is known to have a client waiting.
          if (reported && !admitted && !m_limit_told) {
            m_limit_told = true;
            onRefused(0, REFUSED_CONNECTION_LIMIT);
          }
          break;
        }
      }
      TOV_IConnection *c = l->get_connect(k_conn_buffer, k_conn_buffer);
      if (!c) break;
      if (victim) close_instance(victim);
      attachConnection(c, l->port());
      admitted = true;
      m_limit_told = false;
    }
  }
}

// The listener to ask first in this pass; the next pass asks the next one.
ZUB_HOT_PATH int WebServerBaseClass::take_listener_turn() {
  const int turn = m_listener_rot;
  m_listener_rot = turn == INT_MAX ? 0 : turn + 1;
  return turn;
}

// The connection whose slot a new client may take when every slot is held:
// the kept-alive connection idle longest between requests, or else the
// oldest that has not completed its first request within
// STALE_FIRST_REQUEST_MS. A connection whose request is complete (its reply
// being built or under way) is never taken; null when there is none to take.
// Walks the connections, only when the limit is reached and a client waits.
WS_conInst *WebServerBaseClass::slot_to_take(long long now) {
  WS_conInst *idle = nullptr, *stale = nullptr;
  for (int i = 0; i < m_connections->GetSize(); i++) {
    WS_conInst *ci = (WS_conInst *)m_connections->Get(i);
    // Nor one whose socket has news in this pass: its next request may be
    // there, not yet read.
    if (ci->m_handled || ci->m_ready) continue;
    TOV_IConnection *c = ci->m_serv.get_con();
    if (ci->m_kept && c && c->recv_bytes_available() == 0 && c->send_bytes_in_queue() == 0) {
      if (!idle || ci->m_connect_t < idle->m_connect_t) idle = ci;
    } else if (!ci->m_kept && now - ci->m_connect_t >= STALE_FIRST_REQUEST_MS) {
      if (!stale || ci->m_connect_t < stale->m_connect_t) stale = ci;
    }
  }
  return idle ? idle : stale;
}

// Whole seconds since `since` above the time-out: with 30, closed at 31 s.
bool WebServerBaseClass::timed_out(long long since, long long now) const {
  return (now - since) / 1000 > m_timeout_s;
}

// After a run that kept the instance: does it wait for its socket? Awaiting
// its request with nothing unread, it waits to be readable; with a reply of
// which the socket refused bytes, to be writable. Anything else (unread
// bytes, a reply to build, a half-close to answer) runs it again next pass.
void WebServerBaseClass::settle(WS_conInst *ci) {
  ci->m_waiting = false;
  TOV_IConnection *c = ci->m_serv.get_con();
  if (ci->m_socket < 0 || !c || c->get_socket() != ci->m_socket) return;
  if (ci->due_next_pass()) return; // stopped at its share of a pass
  int want;
  if (!ci->m_handled) {
    if (c->recv_bytes_available() > 0 || c->recv_ended()) return;
    want = TOV_Readiness::READ;
    // Replies to earlier requests that the socket refused: room moves them.
    if (c->send_blocked()) want |= TOV_Readiness::WRITE;
  } else {
    // Queued bytes the socket refused, or body bytes it refused straight
    // from memory with nothing queued: either way only room in the socket
    // moves the reply on.
    if (c->send_blocked() || ci->m_direct_blocked) {
      want = TOV_Readiness::WRITE;
    } else if (ci->m_gen_due >= 0) {
      want = TOV_Readiness::READ; // a close or a reset ends its sleep
    } else {
      return;
    }
  }
  if (want != ci->m_interests) {
    if (m_readiness->modify(ci->m_socket, &ci->m_watch, want) != 0) return;
    ci->m_interests = want;
  }
  ci->m_waiting = true;
}

// Takes the instance's socket out of the readiness set before the instance
// (and with it the socket) goes.
void WebServerBaseClass::unwatch(WS_conInst *ci) {
  if (ci->m_socket < 0) return;
  TOV_IConnection *c = ci->m_serv.get_con();
  m_readiness->remove(ci->m_socket, &ci->m_watch, c && c->get_socket() == ci->m_socket);
  ci->m_socket = -1;
}

// Runs the connection once; 0 keep, 1 close, -1 finished and reusable.
int WebServerBaseClass::run_connection(WS_conInst *ci) {
  const int r = serve(ci);
  if (r == 0 && ci->m_pass_bytes >= MAX_BODY_BYTES_PER_PASS) ci->m_yielded = true;
  return r;
}

int WebServerBaseClass::serve(WS_conInst *ci) {
  TOV_HTTPServ &serv = ci->m_serv;
  // What a handler set without finishing (it put its answer off, or threw
  // out of the pass) is dropped before the exchange could queue it: the
  // handler is asked afresh.
  if (!ci->m_handled) serv.clear_reply();
  // A stream woken quietly (see service) has nothing to receive: a receive
  // would only be told to try later. Its body goes on from its generator.
  TOV_IConnection *con = serv.get_con();
  const bool quiet = ci->m_quiet_wake && ci->m_reply_begun && ci->m_pagegen &&
                     ci->m_pagegen->IsNonBlocking() && con && con->get_state() == CONN_CONNECTED;
  ci->m_quiet_wake = false;
  // A complete request that waits for its answer (put off, or built over
  // passes) reads its socket only when the pass's query reported news there
  // (the next request, or the client's close): otherwise the read would only
  // be told to try later.
  const bool receive = serv.state() != 2 || ci->m_socket < 0 || ci->m_news;
  ci->m_news = false;
  int s = quiet ? 3 : read_request(ci, receive);
  if (s < 0) return 1;
  if (s < 2) {
    // Counted from the instance's start; activity does not renew it.
    return timed_out(ci->m_connect_t, m_clock()) ? 1 : 0;
  }
  if (s == 2 && !ci->m_handled) {
    // Replies held in memory beyond the bound: the request waits its turn
    // until some have gone.
    if (m_held_total >= m_reply_bound) {
      ci->m_yielded = true;
      return 0;
    }
    // The handler is asked until it answers; the exchange may then stay at
    // 2 for a while when the reply header waits for room in the send ring.
    // Its reply goes out in this same pass. A handler that returns neither
    // a released reply nor a generator to build has put its answer off: it
    // is asked again on a later pass, within the request's time-out.
    m_budget.spend(WS_PassBudget::REQUEST_COST);
    IPageGenerator *gen = onConnection(&serv, ci->m_port);
    if (!gen && !serv.reply_released()) {
      ci->m_fresh = false; // put off: no longer ahead of the others
      ci->m_yielded = true;
      return timed_out(ci->m_connect_t, m_clock()) ? 1 : 0;
    }
    ci->m_handled = true;
    ci->m_pagegen = gen;
  }
  if (s == 2 && ci->m_pagegen && !serv.reply_released()) {
    // A reply built over passes, one connection at a time: the others wait
    // for their turn, and none starts while replies hold too much memory.
    if ((m_builder && m_builder != ci) || (!m_builder && m_held_total >= m_reply_bound)) {
      ci->m_yielded = true;
      return 0;
    }
    m_builder = ci;
    ci->m_pagegen->Build(&serv, &m_budget);
    if (!serv.reply_released()) {
      ci->m_yielded = true; // more to build in the next pass
      return 0;
    }
  }
  if (m_builder == ci) m_builder = nullptr;
  // Answered: no longer ahead of the others. One whose reply is still to be
  // built (or waits for the builder) keeps its place among the woken, so
  // that the building goes on first in the next pass rather than behind
  // every connection with work left over.
  if (s == 2) {
    ci->m_fresh = false;
    // A small reply that does not fit whole behind the replies gathered so
    // far grows the ring for them; one that still does not fit, or a large
    // one, goes after they have been handed to the socket (a large one then
    // has the ring to itself).
    TOV_IConnection *c = serv.get_con();
    if (c && c->send_bytes_in_queue() > 0 && !serv.reply_fits(c->send_bytes_available())) {
      const bool gather = serv.reply_fits(k_small_reply) &&
                          c->grow_send(TOV_Connection::SEND_RING_MAX) &&
                          serv.reply_fits(c->send_bytes_available());
      if (!gather) flush(ci);
    }
    s = serv.queue_reply();
    if (s < 0) return 1;
  }
  if (s == 2) return reply_stalled(ci) ? 1 : 0;
  if (s == 3) {
    // A body without an end of its own (a stream) ends with its client:
    // once the client has stopped sending, nobody waits for what follows.
    TOV_IConnection *c = serv.get_con();
    if (ci->m_pagegen && ci->m_pagegen->IsNonBlocking() && c && c->recv_ended()) return 1;
    // Judged after the body has moved: bytes sent straight to the socket
    // show their progress only when they are sent.
    // The first call for this reply is the one whose run or handler queued
    // its header.
    const bool header_queued = !ci->m_reply_begun;
    ci->m_reply_begun = true;
    int r = pump_body(ci, header_queued);
    return r == 0 && reply_stalled(ci) ? 1 : r;
  }
  if (s == 4) {
    // The client has stopped sending: the replies to its earlier requests,
    // gathered in the ring, go out before the connection closes.
    TOV_IConnection *c = serv.get_con();
    if (c && c->get_state() == CONN_CONNECTED && c->send_bytes_in_queue() > 0) {
      flush(ci);
      if (c->get_state() == CONN_CONNECTED && c->send_bytes_in_queue() > 0)
        return reply_stalled(ci) ? 1 : 0;
    }
  }
  return serv.canKeepAlive() ? -1 : 1;
}

// Moves the body towards the socket within the connection's share of the
// pass: from the generator's memory straight to the socket while nothing is
// queued, otherwise copied through the send ring, which is handed to the
// socket whenever it fills and once more at the end when bytes were queued
// since the exchange's run (which sent what was there before), unless the
// connection goes on to a next request: its turn's end sends them then.
int WebServerBaseClass::pump_body(WS_conInst *ci, bool header_queued) {
  TOV_HTTPServ &serv = ci->m_serv;
  TOV_IConnection *con = serv.get_con();
  IPageGenerator *gen = ci->m_pagegen;
  const bool nonblocking = gen && gen->IsNonBlocking() != 0;
  bool complete = !gen;
  bool fresh = header_queued; // bytes queued that no run has offered the socket
  // The body never runs past the announced length: a file that grows while
  // it is served stops there, and the rest would poison the next reply.
  while (!complete) {
    const int remaining = serv.reply_body_remaining();
    if (remaining == 0) {
      complete = true;
      break;
    }
    // Within the connection's share and the pass's budget; stopped by
    // either, the body goes on in the next pass. A reply whose header this
    // turn queued goes out as far as the pass allows, whatever building it
    // took of the turn's slice: its body is not held back to a later pass
    // for the units of building it.
    int allowed = MAX_BODY_BYTES_PER_PASS - ci->m_pass_bytes;
    const int budget_bytes = m_budget.bytes_left(header_queued);
    if (allowed > budget_bytes) allowed = budget_bytes;
    if (allowed <= 0) {
      ci->m_yielded = true;
      break;
    }
    if (remaining > 0 && allowed > remaining) allowed = remaining;

    if (!nonblocking && serv.bytes_inqueue() == 0) {
      const char *data = nullptr;
      const int avail = gen->PeekData(&data, allowed);
      if (avail == 0) {
        complete = true;
        break;
      }
      const int taken = avail > 0 ? serv.write_direct(data, avail) : -1;
      if (taken >= 0) {
        if (taken > 0) {
          gen->SkipData(taken);
          ci->m_pass_bytes += taken;
          m_budget.spend_bytes(taken);
          ci->m_progress_t = clock_now();
        }
        ci->m_direct_blocked = taken < avail;
        if (taken < avail) break; // the socket is full for now
        continue;
      }
    }

    int n = serv.bytes_cansend();
    if (n <= 0) break;
    if (n > k_chunk) n = k_chunk;
    if (n > allowed) n = allowed;
    // Copied into the ring from the generator's memory when the body is
    // there, else through a buffer.
    char buf[k_chunk];
    const char *data = nullptr;
    int len = nonblocking ? -1 : gen->PeekData(&data, n);
    const bool peeked = len >= 0;
    if (!peeked) {
      len = gen->GetData(buf, n);
      data = buf;
    }
    if (len < 1 && !(nonblocking && len >= 0)) {
      complete = true;
      break;
    }
    if (len == 0) {
      // A non-blocking generator has nothing yet: its connection sleeps
      // until the generator's time, or runs again next pass.
      ci->m_gen_due = gen->NextDataAt();
      if (ci->m_gen_due < 0) ci->m_yielded = true;
      break;
    }
    if (serv.write_bytes(data, len) == 0) {
      if (peeked) gen->SkipData(len);
      ci->m_expect_queued += len;
      ci->m_pass_bytes += len;
      m_budget.spend_bytes(len);
      ci->m_direct_blocked = false;
      fresh = true;
    }
    if (serv.bytes_cansend() > 0) continue;
    // The ring is full: hand it to the socket, and go on while it took all.
    con->run(-1, 0, nullptr, nullptr);
    fresh = false;
    if (serv.bytes_inqueue() > 0) break;
  }
  // Body complete. One that ended short of its announced length leaves the
  // client waiting for bytes that never come: close instead of reusing.
  const bool reuse = complete && serv.canKeepAlive() && serv.reply_body_remaining() <= 0;
  // A reply on a connection that goes on stays queued: the turn sends the
  // replies of all its requests together (see flush).
  if (fresh && !reuse && serv.bytes_inqueue() > 0) con->run(-1, 0, nullptr, nullptr);
  if (!complete) return 0;
  if (reuse) return -1;
  return serv.bytes_inqueue() == 0 ? 1 : 0;
}

// A reply of which the socket has taken no byte for the time-out: the client
// has stopped reading, and would otherwise keep its slot for ever. A slow
// reader that takes some bytes now and then is kept, and so is a reply with
// nothing queued that waits for its generator, not for the client. Bytes
// sent straight from the generator mark their progress where they are sent.
bool WebServerBaseClass::reply_stalled(WS_conInst *ci) {
  TOV_IConnection *con = ci->m_serv.get_con();
  const int queued = con ? con->send_bytes_in_queue() : 0;
  const long long now = clock_now();
  if (ci->m_expect_queued < 0 || (queued == 0 && !ci->m_direct_blocked) ||
      queued < ci->m_expect_queued)
    ci->m_progress_t = now;
  ci->m_expect_queued = queued;
  return timed_out(ci->m_progress_t, now);
}

// ---- Text codecs ----------------------------------------------------------

namespace {

const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char k_hex[] = "0123456789ABCDEF";

bool url_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

} // namespace

// A buffer size below 1 leaves no room even for the NUL: nothing is written.

void WebServerBaseClass::url_encode(const char *in, char *out, int max_out) {
  if (max_out < 1) return;
  // Room must stay above 4 so that an escape (3) and the NUL always fit.
  int room = max_out;
  while (*in && room > 4) {
    unsigned char c = (unsigned char)*in++;
    if (url_plain(c)) {
      *out++ = (char)c;
      room--;
    } else {
      *out++ = '%';
      *out++ = k_hex[c >> 4];
      *out++ = k_hex[c & 15];
      room -= 3;
    }
  }
  *out = 0;
}

void WebServerBaseClass::url_decode(const char *in, char *out, int max_out) {
  if (max_out < 1) return;
  int room = max_out;
  while (*in && room > 1) {
    if (*in == '+') {
      *out++ = ' ';
      in++;
    } else if (*in == '%' && in[1] != '%' && in[1] != 0) {
      int hi = hex_value((unsigned char)in[1]);
      int lo = hex_value((unsigned char)in[2]);
      if (hi >= 0 && lo >= 0) {
        *out++ = (char)(hi * 16 + lo);
        in += 3;
      } else {
        *out++ = '%';
        in++;
      }
    } else {
      *out++ = *in++;
    }
    room--;
  }
  *out = 0;
}

void WebServerBaseClass::base64encode(const char *in, char *out) {
  unsigned int acc = 0;
  int bits = 0;
  while (*in) {
    acc = (acc << 8) | (unsigned char)*in++;
    bits += 8;
    while (bits > 5) {
      bits -= 6;
      *out++ = k_b64[(acc >> bits) & 63];
    }
  }
  if (bits == 4) {
    *out++ = k_b64[(acc << 2) & 63];
    *out++ = '=';
  } else if (bits == 2) {
    *out++ = k_b64[(acc << 4) & 63];
    *out++ = '=';
    *out++ = '=';
  }
  *out = 0;
}

void WebServerBaseClass::base64decode(const char *src, char *dest, int destsize) {
  if (destsize < 1) return;
  unsigned int acc = 0;
  int bits = 0;
  int room = destsize;
  // Input past a full buffer produces nothing, so reading stops there.
  while (room > 0) {
    int v = b64_value((unsigned char)*src++);
    if (v < 0) break;
    acc = (acc << 6) | (unsigned int)v;
    bits += 6;
    while (bits > 7) {
      if (--room <= 0) break;
      bits -= 8;
      *dest++ = (char)((acc >> bits) & 255);
    }
  }
  *dest = 0;
}

int WebServerBaseClass::parseAuth(const char *auth_header, char *out, int out_len) {
  if (out_len >= 1) out[0] = 0;
  if (!auth_header || !*auth_header) return 0;
  while (*auth_header == ' ')
    auth_header++;
  if (!ZUB_ascii_prefix_nocase(auth_header, "basic ", 6)) return 0;
  auth_header += 6;
  while (*auth_header == ' ')
    auth_header++;
  base64decode(auth_header, out, out_len);
  return 1;
}

// ---- Page generators ------------------------------------------------------

int TOV_StringPageGenerator::GetData(char *buf, int size) {
  if (text_length < 0) text_length = text.GetLength();
  int n = text_length - read_pos;
  if (size < n) n = size;
  if (n > 0) {
    memcpy(buf, text.Get() + read_pos, (size_t)n);
    read_pos += n;
  }
  return n;
}

int TOV_StringPageGenerator::PeekData(const char **data, int size) {
  if (text_length < 0) text_length = text.GetLength();
  int n = text_length - read_pos;
  if (size < n) n = size;
  *data = text.Get() + read_pos;
  return n > 0 ? n : 0;
}

void TOV_StringPageGenerator::SkipData(int n) {
  if (n > text_length - read_pos) n = text_length - read_pos;
  if (n > 0) read_pos += n;
}

TOV_FilePageGenerator::~TOV_FilePageGenerator() {
  delete reader;
}

int TOV_FilePageGenerator::GetData(char *buf, int size) {
  if (!reader) return -1;
  return reader->Read(buf, size);
}

int TOV_FilePageGenerator::PeekData(const char **data, int size) {
  *data = nullptr;
  return reader ? reader->Peek(data, size) : -1;
}

void TOV_FilePageGenerator::SkipData(int n) {
  if (reader) reader->Skip(n);
}

// ---- Expiry date ----------------------------------------------------------

namespace {

// Breaks t down into UTC calendar fields; false when it cannot.
bool utc_fields(long long t, struct tm *out) {
  time_t tt = (time_t)t;
  if ((long long)tt != t) return false; // outside the platform's time_t
#ifdef _WIN32
  return gmtime_s(out, &tt) == 0;
#else
  return gmtime_r(&tt, out) != nullptr;
#endif
}

} // namespace

void TOV_Format_RFC1123(long long t, char *buf) {
  // Names come from these tables, never from the locale.
  static const char days[] = "SunMonTueWedThuFriSat";
  static const char mons[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  buf[0] = 0;
  struct tm tmv;
  if (!utc_fields(t, &tmv)) return;
  int wd = ((tmv.tm_wday % 7) + 7) % 7;
  memcpy(buf, days + wd * 3, 3);
  buf[3] = ',';
  buf[4] = ' ';
  if (strftime(buf + 5, 64, "%d xxx %Y %H:%M:%S GMT", &tmv) == 0) {
    buf[0] = 0;
    return;
  }
  char *x = strchr(buf + 5, 'x');
  if (!x) return;
  int mon = ((tmv.tm_mon % 12) + 12) % 12;
  memcpy(x, mons + mon * 3, 3);
}
