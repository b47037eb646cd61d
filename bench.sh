#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/), runs every benchmark and
# load measurement, and prints one row per figure on standard output:
#   name<TAB>value<TAB>unit<TAB>goal
# Rows prefixed anchorhost_ are the same load against the anchor server
# (another embedded HTTP server) as a plug-in of the same stand-in host as
# ours, pumped from its timer every 20 ms, rows prefixed anchor_ against the
# anchor as a program of its own on the same pump, rows prefixed limit_
# against the limit (a bare epoll loop on the same pump that only accepts,
# reads and writes a fixed reply), rows prefixed limithost_ against the same
# loop as a plug-in of the stand-in host; ratio_NAME rows are ours divided by
# the anchor's in the host, ratio_NAME_standalone ours divided by the
# stand-alone anchor's, ratio_NAME_limit rows ours divided by the limit's,
# ratio_NAME_limithost ours divided by the limit's in the host. The hostile
# rows (worst_pass_ms_hostile, slowloris, guesses) and the stream rows
# (stream_*, pass_us_stream50_*) are ours alone. The
# programs' own output goes to build-bench/logs/. As root it installs what
# is missing with apt-get.
#
# usage: ./bench.sh [--quick]
# --quick: one round, 1 s windows, a short soak and short hostile loads
# (about a minute and a half; the figures are rougher). BENCH_SOAK_REPLIES
# (default 1000000) sets the soak's replies, BENCH_WINDOW_S (default 5) each
# of the three CPU measuring windows, BENCH_ROUNDS (default 3) the rounds of
# ours beside the anchor and the limit (each load row is their median),
# BENCH_HOSTILE_S (default 4) each hostile load, BENCH_SLOWLORIS_S (default
# 10) the well-behaved client's tries among the slow ones.
set -euo pipefail
cd "$(dirname "$0")"

. tools/packages.sh
need_packages bench.sh cmake g++ make pkg-config python3 libbenchmark-dev libmicrohttpd-dev strace
# perf counts the system calls per request without stopping the process at
# each (strace, the fallback, does, and its delay changes what is measured).
want_packages bench.sh "system calls are counted with strace" linux-perf/perf || true

quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac
if [ "$quick" = 1 ]; then
  soak=${BENCH_SOAK_REPLIES:-50000}
  window=${BENCH_WINDOW_S:-1}
  rounds=${BENCH_ROUNDS:-1}
  hostile_s=${BENCH_HOSTILE_S:-2}
  slowloris_s=${BENCH_SLOWLORIS_S:-3}
  gbench_args=(--benchmark_min_time=0.05)
else
  soak=${BENCH_SOAK_REPLIES:-1000000}
  window=${BENCH_WINDOW_S:-5}
  rounds=${BENCH_ROUNDS:-3}
  hostile_s=${BENCH_HOSTILE_S:-4}
  slowloris_s=${BENCH_SLOWLORIS_S:-10}
  gbench_args=()
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DWENDAL_TESTS=OFF -DWENDAL_BENCH=ON >/dev/null
cmake --build build-bench -j "$jobs" >&2
bin=build-bench/bin
logs=build-bench/logs
mkdir -p "$logs"
rows=$logs/rows.tsv
: >"$rows"

# Google Benchmark programs: every one runs; the server pass and the
# formatter give rows (real time, which is the manual time where a benchmark
# times only the pass).
gbench_time() { # file name-prefix -> real time of the first run so named, in its unit
  python3 -c '
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b["name"].startswith(sys.argv[2]) and "error_occurred" not in b:
        print(b["real_time"])
        break
' "$1" "$2"
}
for b in bench_server bench_connection bench_commands bench_fileread bench_fixedfmt bench_command_pass \
  bench_handler; do
  echo "bench.sh: $b" >&2
  "$bin/$b" ${gbench_args[@]+"${gbench_args[@]}"} --benchmark_out="$logs/$b.json" \
    --benchmark_out_format=json >"$logs/$b.txt" 2>&1 ||
    echo "bench.sh: $b failed (see $logs/$b.txt)" >&2
done
printf 'pass_us_idle0\t%s\tus\n' "$(gbench_time "$logs/bench_server.json" BM_RunNoConnection)" >>"$rows"
# The server core alone, in-process (the load rows pass_us_* are the whole
# plug-in in its host process).
printf 'core_pass_us_idle100\t%s\tus\n' "$(gbench_time "$logs/bench_server.json" BM_RunIdleKeptAlive/100)" >>"$rows"
printf 'core_pass_us_active100\t%s\tus\n' "$(gbench_time "$logs/bench_server.json" BM_RunPolling/100)" >>"$rows"
# The worst pass of the listing floods (512 tracks, the largest request the
# receive ring holds): the longest pass any of them took.
flood_ms=$(python3 -c '
import json, sys
print(max(b.get("max_pass_ms", 0) for b in json.load(open(sys.argv[1]))["benchmarks"]))
' "$logs/bench_command_pass.json" 2>/dev/null || true)
printf 'flood_pass_ms\t%s\tms\n' "$flood_ms" >>"$rows"
printf 'format_fixed_ns\t%s\tns\n' "$(gbench_time "$logs/bench_fixedfmt.json" BM_FormatFixed)" >>"$rows"
printf 'snprintf_f_ns\t%s\tns\n' "$(gbench_time "$logs/bench_fixedfmt.json" BM_SnprintfF)" >>"$rows"

# The older load program of the stand-in host (its figures go to the log).
if [ "$quick" = 0 ]; then
  echo "bench.sh: bench_host_load" >&2
  "$bin/bench_host_load" --requests 20000 >"$logs/bench_host_load.txt" 2>&1 || true
fi

# Ours, the anchors and the limits side by side: in each round all of them
# run at once, so that their windows fall in the same seconds and a drift of
# the machine's load weighs on all alike; each load figure is the median of
# its rounds. The anchors and the limits serve ours' reply to the command URL.
# Each server has a processor of its own (--cpu-slot), which no client
# thread of any of them takes, as clients on the LAN would not.
# Only the first round of ours runs the soak, after the measuring windows.
rm -f "$logs"/load_*.tsv "$logs"/load_*.err # no round of an earlier run counts
have_anchor=0
[ -x "$bin/bench_anchor" ] && have_anchor=1
[ "$have_anchor" = 1 ] || echo "bench.sh: no anchor server (libmicrohttpd): no anchor rows" >&2
have_anchorhost=0
[ -f "$bin/libbench_anchor_plugin.so" ] && have_anchorhost=1
reply=$logs/command_reply.txt
rm -f "$reply"
"$bin/bench_load" --server ours --reply-out "$reply" >/dev/null 2>"$logs/load_reply.err" ||
  echo "bench.sh: no command reply from ours (see $logs/load_reply.err)" >&2
for r in $(seq 1 "$rounds"); do
  s=0
  [ "$r" = 1 ] && s=$soak
  echo "bench.sh: bench_load round $r of $rounds: ours (soak of $s replies) beside the anchors and the limits" >&2
  pids=()
  "$bin/bench_load" --server ours --cpu-slot 0 --window-s "$window" --soak "$s" >"$logs/load_ours_$r.tsv" \
    2>"$logs/load_ours_$r.err" &
  pids+=("$!:ours")
  if [ -s "$reply" ]; then
    if [ "$have_anchor" = 1 ]; then
      "$bin/bench_load" --server anchor --cpu-slot 1 --window-s "$window" --reply-file "$reply" \
        >"$logs/load_anchor_$r.tsv" 2>"$logs/load_anchor_$r.err" &
      pids+=("$!:anchor")
    fi
    if [ "$have_anchorhost" = 1 ]; then
      "$bin/bench_load" --server anchorhost --cpu-slot 2 --window-s "$window" --reply-file "$reply" \
        >"$logs/load_anchorhost_$r.tsv" 2>"$logs/load_anchorhost_$r.err" &
      pids+=("$!:anchorhost")
    fi
    "$bin/bench_load" --server limit --cpu-slot 3 --window-s "$window" --reply-file "$reply" \
      >"$logs/load_limit_$r.tsv" 2>"$logs/load_limit_$r.err" &
    pids+=("$!:limit")
    "$bin/bench_load" --server limithost --cpu-slot 4 --window-s "$window" --reply-file "$reply" \
      >"$logs/load_limithost_$r.tsv" 2>"$logs/load_limithost_$r.err" &
    pids+=("$!:limithost")
  fi
  for p in "${pids[@]}"; do
    wait "${p%%:*}" || echo "bench.sh: bench_load ${p#*:} failed (see $logs/load_${p#*:}_$r.err)" >&2
  done
done
# The hostile loads, the slow clients and the guessing: ours alone, once.
echo "bench.sh: bench_load hostile loads" >&2
"$bin/bench_load" --server ours --part hostile --hostile-s "$hostile_s" --slowloris-s "$slowloris_s" \
  >"$logs/load_hostile_1.tsv" 2>"$logs/load_hostile_1.err" ||
  echo "bench.sh: bench_load hostile failed (see $logs/load_hostile_1.err)" >&2
# Event streams, ours alone, once: the latency of a change made on the host
# to its event (one stream at one tick), the bytes of one idle stream, and
# the passes with 50 streams (the server holds streams in at most half of
# its 100 connection slots) stopped and playing, beside 50 idle and 50
# polling connections of the same server.
echo "bench.sh: bench_load streams" >&2
"$bin/bench_load" --server ours --part stream --window-s "$window" \
  >"$logs/load_stream_1.tsv" 2>"$logs/load_stream_1.err" ||
  echo "bench.sh: bench_load streams failed (see $logs/load_stream_1.err)" >&2
# The median of each row over the rounds that have it, in the first
# appearance's order.
cat "$logs"/load_ours_*.tsv "$logs"/load_anchorhost_*.tsv "$logs"/load_anchor_*.tsv \
  "$logs"/load_limit_*.tsv "$logs"/load_limithost_*.tsv "$logs"/load_hostile_*.tsv "$logs"/load_stream_*.tsv 2>/dev/null | awk -F'\t' '
  $2 != "" {
    if (!($1 in n)) { order[++names] = $1; unit[$1] = $3 }
    vals[$1, ++n[$1]] = $2 + 0
  }
  END {
    for (i = 1; i <= names; i++) {
      k = order[i]; c = n[k]
      for (a = 1; a <= c; a++) s[a] = vals[k, a]
      for (a = 2; a <= c; a++) { x = s[a]; for (b = a - 1; b >= 1 && s[b] > x; b--) s[b + 1] = s[b]; s[b + 1] = x }
      m = c % 2 ? s[(c + 1) / 2] : (s[c / 2] + s[c / 2 + 1]) / 2
      printf "%s\t%s\t%s\n", k, m, unit[k]
    }
  }' >>"$rows"
cat "$logs"/load_*.err >&2 || true

# Rows with their goals, then the ratios.
awk -F'\t' '
  BEGIN {
    goal["pass_us_idle0"] = "<=1.5"
    goal["cpu_us_per_tick_idle100"] = "<=anchor"
    goal["cpu_us_per_tick_poll100"] = "<=1.3*anchor"
    goal["latency_ticks_p50"] = "<=0.6"
    goal["latency_ticks_p99"] = "<=1"
    goal["syscalls_per_request_poll100"] = "<=2.05"
    goal["burst100_ms"] = "<=100"
    goal["pipeline1000_ms"] = "<=50"
    goal["flood_replies_per_s"] = ">=150000"
    goal["file_bytes_per_pass"] = ">=32768"
    goal["conn_memory_bytes"] = "<=20480"
    goal["soak_lost_replies"] = "0"
    goal["flood_pass_ms"] = "<=20"
    goal["worst_pass_ms_hostile"] = "<=5"
    goal["latency_ticks_p99_hostile"] = "<=3"
    goal["peak_rss_mb_hostile"] = "<=32"
    goal["slowloris_wait_ms_max"] = "<=1000"
    goal["guesses_per_s"] = "<=10"
    goal["stream_latency_ms_p50"] = "<=20"
    goal["stream_latency_ms_p99"] = "<=40"
    goal["stream_bytes_per_s_stopped"] = "<=10"
    goal["pass_us_stream50_stopped"] = "<=1.1*pass_us_idle100"
    goal["pass_us_stream50_playing"] = "<=pass_us_poll100"
    goal["ratio_pass_us_stream50_stopped_idle100"] = "<=1.1"
    goal["ratio_pass_us_stream50_playing_poll100"] = "<=1.0"
    goal["ratio_pass_us_stream50_stopped_idle50"] = "<=1.1"
    goal["ratio_pass_us_stream50_playing_poll50_playing"] = "<=1.0"
    goal["ratio_cpu_us_per_tick_idle100"] = "<=1.0"
    goal["ratio_cpu_us_per_tick_poll100"] = "<=1.3"
    goal["ratio_pass_us_poll100_limit"] = "<=1.15"
    goal["ratio_pass_us_idle100_limit"] = "<=1.2"
    # ours / the anchor, and ours / the limit, where both rows are there
    n = split("cpu_us_per_tick_idle100 cpu_us_per_tick_poll100 pass_us_idle100 pass_us_poll100 latency_ticks_p50 latency_ticks_p99 syscalls_per_request_poll100 burst100_ms pipeline1000_ms flood_replies_per_s flood_worst_pass_ms file_bytes_per_pass", ratio, " ")
  }
  $2 != "" {
    v[$1] = $2
    order[++rows] = $1
    unit[$1] = $3
  }
  END {
    for (i = 1; i <= rows; i++) {
      k = order[i]
      g = (k in goal) ? goal[k] : "-"
      # each hostile load has the goal of the figure over all of them
      if (g == "-" && match(k, /_hostile_[a-z]+$/)) {
        base = substr(k, 1, RSTART + 7)
        if (base in goal) g = goal[base]
      }
      printf "%s\t%s\t%s\t%s\n", k, v[k], unit[k], g
    }
    # against the anchor in the same host program, then the stand-alone one
    for (i = 1; i <= n; i++) {
      k = ratio[i]
      if ((k in v) && (("anchorhost_" k) in v) && v["anchorhost_" k] + 0 != 0) {
        r = "ratio_" k
        printf "%s\t%.3f\tratio\t%s\n", r, v[k] / v["anchorhost_" k], (r in goal) ? goal[r] : "-"
      }
    }
    for (i = 1; i <= n; i++) {
      k = ratio[i]
      if ((k in v) && (("anchor_" k) in v) && v["anchor_" k] + 0 != 0)
        printf "ratio_%s_standalone\t%.3f\tratio\t-\n", k, v[k] / v["anchor_" k]
    }
    # the file against the anchor serving it from a memory buffer
    if (("file_bytes_per_pass" in v) && ("anchorhost_file_bytes_per_pass_mem" in v) && v["anchorhost_file_bytes_per_pass_mem"] + 0 != 0)
      printf "ratio_file_bytes_per_pass_mem\t%.3f\tratio\t-\n", v["file_bytes_per_pass"] / v["anchorhost_file_bytes_per_pass_mem"]
    if (("file_bytes_per_pass" in v) && ("anchor_file_bytes_per_pass_mem" in v) && v["anchor_file_bytes_per_pass_mem"] + 0 != 0)
      printf "ratio_file_bytes_per_pass_mem_standalone\t%.3f\tratio\t-\n", v["file_bytes_per_pass"] / v["anchor_file_bytes_per_pass_mem"]
    # the streams against what they replace: idle and polling connections,
    # of the paired rounds (100) and of the server of the streams (50)
    m = split("pass_us_stream50_stopped:pass_us_idle100 pass_us_stream50_playing:pass_us_poll100 pass_us_stream50_stopped:pass_us_idle50 pass_us_stream50_playing:pass_us_poll50_playing", pair, " ")
    for (i = 1; i <= m; i++) {
      split(pair[i], ab, ":")
      if ((ab[1] in v) && (ab[2] in v) && v[ab[2]] + 0 != 0) {
        r = "ratio_" ab[1] "_" substr(ab[2], 9)
        printf "%s\t%.3f\tratio\t%s\n", r, v[ab[1]] / v[ab[2]], (r in goal) ? goal[r] : "-"
      }
    }
    for (i = 1; i <= n; i++) {
      k = ratio[i]
      if ((k in v) && (("limit_" k) in v) && v["limit_" k] + 0 != 0) {
        r = "ratio_" k "_limit"
        printf "%s\t%.3f\tratio\t%s\n", r, v[k] / v["limit_" k], (r in goal) ? goal[r] : "-"
      }
    }
    # against the limit run by the same host program, callback and sleep as
    # ours: what is left is the work of the plug-in itself
    for (i = 1; i <= n; i++) {
      k = ratio[i]
      if ((k in v) && (("limithost_" k) in v) && v["limithost_" k] + 0 != 0)
        printf "ratio_%s_limithost\t%.3f\tratio\t-\n", k, v[k] / v["limithost_" k]
    }
  }' "$rows"
