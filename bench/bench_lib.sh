# What the benchmark scripts share, sourced: a scratch folder ($work) and
# the processes they start ($pids), both gone when the script ends, however
# it ends. A process held with SIGSTOP is continued first so that it dies;
# each is asked to end (a timeout passes that on to its command) before it
# is killed.
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  [ ${#pids[@]} -gt 0 ] && sleep 0.2
  for pid in "${pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
