#!/usr/bin/env bash
# Two builds of bench_udp_to_disk side by side: the worker set of each at one
# rate, interleaved round by round, so that both see the same machine. Prints
# every run (loss, CPU seconds per GB recorded, CPU by thread), then the
# median CPU per GB of each build and their ratio (B / A).
#
#   bench/udp_to_disk_ab.sh OLD_BINARY NEW_BINARY [RATE=488281] [ROUNDS=5] [DIR=/dev/shm]
set -euo pipefail
a="$1" b="$2" rate="${3:-488281}" rounds="${4:-5}" dir="${5:-/dev/shm}"
declare -A figures
for round in $(seq "$rounds"); do
  for side in A B; do
    bin="$a"; [ "$side" = B ] && bin="$b"
    out=$("$bin" --dir "$dir" --only workers --start "$rate" --max "$((rate + 1))" --rounds 1 --skip-lag)
    run=$(grep -E '^workers .* round' <<<"$out")
    threads=$(grep 'cpu by thread' <<<"$out" | sed -E 's/.*thread://; s/ bench[^ ]* [0-9.]+//')
    per_gb=$(sed -E 's/.*\(([0-9.]+) s\/GB\).*/\1/' <<<"$run")
    lost=$(sed -E 's/.*: (no loss|LOSS), ([0-9.]+)% lost.*/\2/' <<<"$run")
    figures[$side]+="$per_gb "
    echo "round $round $side: $lost% lost, $per_gb s/GB |$threads"
  done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ma=$(median "${figures[A]}") mb=$(median "${figures[B]}")
echo "median CPU per GB at $rate events/s: A $ma s/GB, B $mb s/GB, ratio B/A $(awk -v a="$ma" -v b="$mb" 'BEGIN {printf "%.2f", b / a}')"
