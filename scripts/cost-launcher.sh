#!/usr/bin/env bash
# Compiler and linker launcher of scripts/build-cost.sh: runs the command, then appends
# "<user s> <system s> <compile|link> <output>" of its children to $VORN_COST_LOG.
output=unknown
kind=link
previous=
for argument in "$@"; do
  if [ "$previous" = "-o" ]; then output=$argument; fi
  if [ "$argument" = "-c" ]; then kind=compile; fi
  previous=$argument
done
status=0
"$@" || status=$?
# The second line of `times` is the CPU time of the finished children; `times` must run
# in this shell, not in a pipeline's subshell, to see them.
times_file=$(mktemp)
times > "$times_file"
read -r user system < <(sed -n 2p "$times_file" | awk '{
  split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f %.3f", u[1] * 60 + u[2], s[1] * 60 + s[2] }')
rm -f "$times_file"
echo "$user $system $kind $output" >> "$VORN_COST_LOG"
exit "$status"
