#!/usr/bin/env bash
# The reference for the session throughput benchmark: tmux with no
# configuration, 1,000 lines of history and a 200x50 window prints FILE, run
# detached or with one attached client on a drained pseudo-terminal.
# Prints the elapsed seconds from the go signal to the end of `cat`.
#
#   bench_tmux.sh detached|attached FILE
set -euo pipefail
mode="$1"
file="$2"
sock="ombrel-bench-$$"
T=(tmux -L "$sock" -f /dev/null)
cleanup() { "${T[@]}" kill-server 2>/dev/null || true; }
trap cleanup EXIT

"${T[@]}" new-session -d -s z "sleep 100000" \; set -g history-limit 1000
"${T[@]}" new-session -d -s b -x 200 -y 50 \
  "tmux -L $sock wait-for go; cat '$file'; tmux -L $sock wait-for -S done"
# The window keeps 200x50 whatever size the attached client has.
"${T[@]}" set -g window-size manual
if [[ "$mode" == attached ]]; then
  script -qfc "tmux -L $sock -f /dev/null attach -t b" /dev/null >/dev/null 2>&1 &
  for _ in $(seq 300); do
    [[ -n "$("${T[@]}" list-clients -t b 2>/dev/null)" ]] && break
    sleep 0.01
  done
  "${T[@]}" resize-window -t b -x 200 -y 50
fi
start=$(date +%s.%N)
"${T[@]}" wait-for -S go
"${T[@]}" wait-for done
end=$(date +%s.%N)
echo "$end - $start" | bc -l
