#!/usr/bin/env bash
# The example programs against each other: plovix-example-server and plovix-example-client
# from BIN_DIR, both on one temporary Reticulum configuration, so that the server becomes the
# shared instance and the client attaches to it, as two programs on one machine do. Each has a
# HOME of its own for its identity file.
#   examples/examples_test.sh BIN_DIR
set -euo pipefail
bin=$1
source "$(dirname "$0")/testing.sh"

mkdir -p "$work/config" "$work/server-home" "$work/client-home"
cat >"$work/config/config" <<CONFIG
[reticulum]
  share_instance = Yes
  instance_name = $(unique_name plovix-examples)

[interfaces]
CONFIG

start_program server env HOME="$work/server-home" "$bin/plovix-example-server" "$work/config"
hash=$(wait_for_hash "$work/server.out" 60)

env HOME="$work/client-home" timeout 120 "$bin/plovix-example-client" "$hash" "$work/config" \
  >"$work/client.out" 2>"$work/client.err" || fail "client ended with $?: $(cat "$work/client.err")"
expect_output "$work/client.out" <<'EXPECTED'
GET /users/7: 200 {"id": 7, "name": "user 7"}
GET /celsius/21.5: 200 {"celsius": 21.5, "fahrenheit": 70.7}
POST /echo: 200, 200000 bytes sent, 200000 bytes back, the same
EXPECTED

stop_program "$server_pid" 30
((stopped_status == 0)) || fail "server ended with $stopped_status: $(cat "$work/server.err")"
grep -q " POST /echo 200$" "$work/server.out" || fail "the server did not log the echo: $(cat "$work/server.out")"
echo "examples: passed"
