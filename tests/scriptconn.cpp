/*
 * Moves bytes between the test's Wire and the connection's own queue. Queued bytes reach
 * from_server at the next run, while the receiving calls take straight from to_server, so client
 * bytes are readable without a run. A close that is not quick only marks the connection as
 * closing; the next run delivers the whole queue and then closes it, while a quick close drops the
 * queue.
 */
#include "tests/scriptconn.h"

#include <cstring>

void ScriptedConnection::run(int, int, int *bytes_sent, int *bytes_received) {
  if (bytes_sent) *bytes_sent = 0;
  if (bytes_received) *bytes_received = 0;
  // A closed connection transmits nothing, but both counts have already been set to 0 for the
  // caller.
  if (m_state != CONN_CONNECTED && m_state != CONN_CLOSING) return;
  if (bytes_sent) *bytes_sent = (int)m_queue.size();
  m_wire->from_server += m_queue;
  m_queue.clear();
  // Unread bytes stay readable after the peer has gone.
  if (m_state == CONN_CLOSING || m_wire->peer_closed) m_state = CONN_CLOSED;
}

void ScriptedConnection::close(int quick) {
  m_wire->close_calls++;
  if (quick) {
    m_state = CONN_CLOSED;
    m_queue.clear();
  } else if (m_state == CONN_CONNECTED) {
    m_state = CONN_CLOSING;
  }
}

int ScriptedConnection::send(const void *data, int length) {
  // All or nothing: with 10 bytes of room, a send of 11 queues none of them.
  if (length < 0 || length > send_bytes_available()) return -1;
  m_queue.append((const char *)data, (size_t)length);
  return 0;
}

int ScriptedConnection::send_string(const char *line) {
  return send(line, (int)strlen(line));
}

int ScriptedConnection::recv_bytes(void *data, int maxlength) {
  std::string &in = m_wire->to_server;
  const size_t n = maxlength < 0 ? 0 : std::min(in.size(), (size_t)maxlength);
  if (data) memcpy(data, in.data(), n);
  in.erase(0, n);
  return (int)n;
}

int ScriptedConnection::peek_bytes(void *data, int maxlength) {
  const std::string &in = m_wire->to_server;
  const size_t n = maxlength < 0 ? 0 : std::min(in.size(), (size_t)maxlength);
  if (data) memcpy(data, in.data(), n);
  return (int)n;
}

// CR and LF end lines; a CR LF or LF CR pair ends one.
int ScriptedConnection::recv_lines_available() {
  int count = 0;
  char prev = 0;
  for (char c : m_wire->to_server) {
    if ((c == '\r' || c == '\n') && ((prev != '\r' && prev != '\n') || prev == c)) count++;
    prev = c;
  }
  return count;
}

int ScriptedConnection::recv_line(char *line, int maxlength) {
  std::string &in = m_wire->to_server;
  const size_t n = maxlength < 0 ? 0 : std::min(in.size(), (size_t)maxlength);
  size_t taken = 0, out = 0;
  while (taken < n) {
    const char b = in[taken++];
    if (b == '\r' || b == '\n') {
      // The bound is in.size(), not n, so the second half of a pair is taken even when the first
      // half was the last byte maxlength allowed.
      if (taken < in.size() && (in[taken] == '\r' || in[taken] == '\n') && in[taken] != b) taken++;
      // The line end used up one of the n bytes, so out is below maxlength and the NUL fits.
      line[out] = 0;
      in.erase(0, taken);
      return 0;
    }
    line[out++] = b;
  }
  in.erase(0, taken);
  return 1;
}
