// TOV_HTTPServ: one HTTP request and its reply on one accepted connection.
// It is pumped: run() moves what the socket has, parses as far as the bytes
// allow and never waits. One object serves one request at a time: on a
// kept-alive connection, restart() starts it over in place for the next one
// (steal_con() still hands the connection out to a caller that wants it).
#ifndef TOV_HTTPSERV_H
#define TOV_HTTPSERV_H

class TOV_IConnection;

class TOV_IHTTPServ {
public:
  virtual ~TOV_IHTTPServ() {}
  // -1 error or malformed request, 0 waiting for the request line, 1 reading
  // headers, 2 request complete, 3 reply header queued, 4 connection closed.
  virtual int run() = 0;
  virtual char *geterrorstr() = 0;
  virtual char *get_request_file() = 0;
  virtual char *get_request_parm(const char *parmname) = 0;
  virtual char *getallheaders() = 0;
  virtual char *getheader(const char *headername) = 0;
  // getheader for each of count names at once, into values.
  virtual void getheaders(const char *const *names, int count, char **values) {
    for (int i = 0; i < count; i++)
      values[i] = getheader(names[i]);
  }
  virtual void set_reply_string(const char *reply_string) = 0;
  virtual void set_reply_header(const char *header) = 0;
  virtual void set_reply_size(int size) = 0;
  virtual void send_reply() = 0;
  virtual int bytes_inqueue() = 0;
  virtual int bytes_cansend() = 0;
  virtual int write_bytes(const char *bytes, int length) = 0;
  virtual void close(int quick) = 0;
  virtual TOV_IConnection *get_con() = 0;
  virtual TOV_IConnection *steal_con() = 0;
  virtual int canKeepAlive() = 0;
};

class TOV_HTTPServ : public TOV_IHTTPServ {
public:
  // The received header lines are kept up to this many bytes in all (each
  // line plus its NUL, and the closing NUL); a request with more is refused.
  enum { MAX_HEADER_BYTES = 65536 };

  explicit TOV_HTTPServ(TOV_IConnection *con);
  ~TOV_HTTPServ() override;
  TOV_HTTPServ(const TOV_HTTPServ &) = delete;
  TOV_HTTPServ &operator=(const TOV_HTTPServ &) = delete;

  int run() override { return step(true, true); }
  // run() that takes nothing from the socket when receive is false (what is
  // queued is still sent): for a request that is complete and waits for its
  // answer, where reading could only bring the next request or a close.
  int run(bool receive) { return step(true, receive); }
  // As run(), but only parses what the receive ring holds, without running
  // the connection: the next of several pipelined requests that one receive
  // brought in costs no system call. A lone CR at the end of the ring is not
  // taken as a line end here (whether more comes is not known).
  int run_ring() { return step(false, false); }
  // What run() last returned (or will, once it runs).
  int state() const { return m_state; }
  char *geterrorstr() override { return m_errstr; }
  char *get_request_file() override;
  char *get_request_parm(const char *parmname) override;
  char *getallheaders() override { return m_recvheaders_len ? m_recvheaders : nullptr; }
  char *getheader(const char *headername) override;
  // In one walk over the header lines.
  void getheaders(const char *const *names, int count, char **values) override;
  void set_reply_string(const char *reply_string) override;
  void set_reply_header(const char *header) override;
  void set_reply_size(int size) override;
  void send_reply() override { m_reply_ready = 1; }
  // Whether send_reply has been called for this request's reply.
  bool reply_released() const { return m_reply_ready != 0; }
  // Forgets the reply set so far (status line, headers, length, release),
  // as if none had been set; only before its header is queued.
  void clear_reply();
  int bytes_inqueue() override;
  int bytes_cansend() override;
  int write_bytes(const char *bytes, int length) override;
  void close(int quick) override;
  TOV_IConnection *get_con() override { return m_con; }
  TOV_IConnection *steal_con() override;
  int canKeepAlive() override { return m_keepalive ? 1 : 0; }

  // Starts over for the next request on the same connection, as a fresh
  // object would, but keeps the blocks of the request line and of the
  // received and the reply header lines for it, so that a kept-alive
  // connection allocates them once (when they outgrow the object's own).
  void restart();

  // Queues the reply header now, when the request is complete and its reply
  // released, without running the connection: a reply built in this pass
  // goes out in this pass. Returns the state as run() reports it.
  int queue_reply();

  // Hands body bytes straight to the socket when nothing is queued (see
  // TOV_IConnection::send_unqueued): how many it took, or -1 when the bytes
  // have to be queued with write_bytes instead.
  int write_direct(const char *bytes, int length);

  // Body bytes still owed to the client: the length announced with
  // set_reply_size minus what write_bytes has queued since; -1 when no length
  // was announced. The server uses it to keep the body and its
  // Content-length in agreement.
  int reply_body_remaining() const;

  // Whether the reply set (its header and its announced body) fits whole
  // into room bytes; false for a body without a length.
  bool reply_fits(int room) const;

private:
  // One run: move_bytes runs the connection (receive false: sends only).
  int step(bool move_bytes, bool receive);
  void seterrstr(const char *str);
  bool cr_awaits_lf();
  bool line_ready(int lines);
  bool reserve_request(int size);
  int read_request_line();
  bool copy_request_line(int avail);
  int parse_request_line(char *line);
  int read_header_line(bool *ended);
  int copy_header_line(char *buf, bool *ended);
  int take_header_line(const char *line, int len);
  int queue_reply_header();
  int store_header(const char *line, int len);
  bool announces_body();
  void skip_late_lf();
  void drop_reply_string();
  // Makes *block (of *alloc bytes, the object's own inline one or from the
  // heap) hold at least need bytes, doubling it but at least to least bytes
  // and at most to limit, and keeping its first keep bytes. False when the
  // memory cannot be had (the block is then as it was).
  bool grow_block(char **block, int *alloc, const char *inline_block, long long need, int least,
                  int limit, int keep);

  // What a request uses comes first, together, and then the blocks of its
  // text: a request on a connection nobody has used for a while touches few
  // cache lines and no heap block of its own.
  TOV_IConnection *m_con;
  char *m_request;       // the request line, cut into pieces
  char *m_recvheaders;   // the received header lines, each ended by a NUL
  char *m_reply_headers; // the reply's header lines, each ended by CR LF
  char *m_reply_string;  // the status line, null for the default one
  char *m_errstr;
  int m_state;
  int m_reply_ready;
  int m_request_alloc;       // bytes in m_request's block
  int m_recvheaders_len;     // bytes stored in m_recvheaders
  int m_recvheaders_alloc;   // bytes in m_recvheaders's block
  int m_reply_headers_len;   // length of m_reply_headers without its NUL
  int m_reply_headers_alloc; // bytes in m_reply_headers's block
  int m_reply_size;          // announced body length, -1 when none
  long long m_body_written;  // body bytes queued by write_bytes
  bool m_keepalive;
  bool m_have_request; // m_request holds this request's line
  bool m_skip_lf;      // a line ended in a lone CR: drop an LF behind it
  bool m_cr_is_end;    // a lone CR at the end is a line end: nothing more came
  bool m_lone_cr;      // the line about to be read ends in such a CR

  // The blocks are the object's own while what they hold fits, else from
  // the heap; a block from the heap is kept for the next request, as the
  // connection's client is likely to send alike again. The sizes fit a
  // small request and its reply (a browser's headers may need the heap).
  enum { REQUEST_INLINE = 128, RECVHEADERS_INLINE = 512, REPLY_HEADERS_INLINE = 256 };
  char m_request_inline[REQUEST_INLINE];
  // m_reply_string points here when the status line fits; a longer one,
  // which is rare, is copied to the heap for its reply alone.
  char m_reply_string_inline[48];
  char m_reply_headers_inline[REPLY_HEADERS_INLINE];
  char m_recvheaders_inline[RECVHEADERS_INLINE];
};

#endif
