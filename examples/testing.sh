# Shell helpers for the tests that run programs (sourced, not run). Every program started with
# start_program is killed when the test ends, and the work folder is removed.

# A folder of its own for this test, removed with everything in it when the test ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/plovix-test-XXXXXX")
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# A name no other test on this machine uses at the same time: shared instances are told
# apart by their instance_name, and tests of other build folders may run beside this one.
unique_name() {
  echo "$1-$$-$RANDOM"
}

# A loopback TCP port nothing listened on a moment ago, below Linux's range of ports handed
# out to outgoing connections.
free_port() {
  local port
  for _ in {1..100}; do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  fail "no free port found"
}

# start_program NAME COMMAND...: runs COMMAND in the background with its standard output in
# $work/NAME.out and its standard error in $work/NAME.err; its process id goes to NAME_pid.
start_program() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  started+=($!)
  printf -v "${name}_pid" '%s' "$!"
}

# wait_for_hash FILE SECONDS: prints the hash of the "Destination hash: " line once FILE has
# it; fails after SECONDS.
wait_for_hash() {
  local file=$1 deadline=$((SECONDS + $2)) line
  while ((SECONDS < deadline)); do
    line=$(grep -m1 '^Destination hash: ' "$file" || true)
    if [[ $line =~ ^Destination\ hash:\ ([0-9a-f]{32})$ ]]; then
      echo "${BASH_REMATCH[1]}"
      return 0
    fi
    sleep 0.1
  done
  fail "no destination hash in $file after $2 s: $(cat "$file" "${file%.*}.err" 2>/dev/null)"
}

# stop_program PID SECONDS: SIGTERM, then waits up to SECONDS for the end (SIGKILL after
# that); sets stopped_status to the exit status. (Not in a $(...): only this shell can wait
# for its children.)
stop_program() {
  local pid=$1 deadline=$((SECONDS + $2))
  kill -TERM "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  stopped_status=0
  wait "$pid" || stopped_status=$?
}

# expect_output FILE: FILE holds exactly the text on standard input.
expect_output() {
  local expected
  expected=$(cat)
  [[ $(cat "$1") == "$expected" ]] || fail "$1 holds
$(cat "$1")
instead of
$expected"
}
