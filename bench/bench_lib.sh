# What the benchmark scripts share, sourced: a scratch folder ($work) and
# the processes they start ($pids), both gone when the script ends, however
# it ends. A process held with SIGSTOP is continued first so that it dies.
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
