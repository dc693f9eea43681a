#!/usr/bin/env bash
# Runs the Python module's tests: run_pytest.sh PYTHON PYTEST_ARGS...
#
# A relay's start-up empties the machine's one slot area, and some tests
# plant objects in /dev/shm. So where it can (root, unshare) this runs pytest
# in a mount namespace of its own with an empty /dev/shm, and an empty /tmp
# too unless the build or the sources live under /tmp (they would be hidden
# there); BRELLOWIN_ISOLATED=1 tells the tests. Elsewhere it shares /dev/shm,
# waits for the other end-to-end scripts through their lock file and the
# tests that change /dev/shm are skipped.
set -euo pipefail
python=$1
shift

paths="$PWD ${PYTHONPATH:-} ${BRELLOWIN_RELAY:-} ${BRELLOWIN_PRODUCER_LIBRARY:-} $(dirname "$0")"
under_tmp=false
for path in $paths; do
  case $path in
    /dev/shm | /dev/shm/*) under_tmp=shm ;;
    /tmp | /tmp/*) [ "$under_tmp" = shm ] || under_tmp=true ;;
  esac
done
mounts='mount -t tmpfs -o mode=1777 tmpfs /dev/shm'
$under_tmp || mounts="$mounts && mount -t tmpfs -o mode=1777 tmpfs /tmp"

export PYTHONDONTWRITEBYTECODE=1
if [ -z "${BRELLOWIN_ISOLATED:-}" ] && [ "$under_tmp" != shm ] && [ "$(id -u)" -eq 0 ] &&
  unshare --mount --propagation private sh -c "$mounts" 2>/dev/null; then
  export BRELLOWIN_ISOLATED=1
  exec unshare --mount --propagation private sh -c "$mounts"' && exec "$@"' \
    sh "$python" -m pytest -p no:cacheprovider "$@"
fi
echo "-- no private /dev/shm here: sharing it, one end-to-end script at a time"
exec {lock}>"${TMPDIR:-/tmp}/brellowin-e2e.lock"
flock -w 600 "$lock" || { echo "another end-to-end test held the lock for 10 minutes" >&2; exit 1; }
"$python" -m pytest -p no:cacheprovider "$@"
