#!/usr/bin/env bash
# The README's two configurations as written (examples/configs/server and client, which the
# README must show word for word): plovix-server on the first, plovix-client on the second,
# on one machine and for one user (one HOME, so one identity file); the client gets a 200.
# The ports are rewritten to a free one and the instance names made unique, so that runs of
# other build folders do not meet this one.
# That the client ran as an instance of its own, over its TCP interface, rather than attached
# to the server's instance, shows in its configuration folder: only an instance that is not
# attached to another saves the destinations it learnt (storage/known_destinations).
#   examples/two_instances_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
bin=$1
source_dir=$2
source "$(dirname "$0")/testing.sh"

readme=$(<"$source_dir/README.md")
port=$(free_port)
suffix=$(unique_name test)  # one for both: names alike in the README stay alike here
for side in server client; do
  config=$(<"$source_dir/examples/configs/$side/config")
  [[ $readme == *"$config"* ]] || fail "README.md does not show examples/configs/$side/config as it is"
  mkdir -p "$work/$side-config"
  sed -e "s/_port = 4242\$/_port = $port/" -e "s/^\(  instance_name = .*\)\$/\1-$suffix/" \
    "$source_dir/examples/configs/$side/config" >"$work/$side-config/config"
done
grep -q "listen_port = $port" "$work/server-config/config" || fail "no listen_port = 4242 to rewrite"
grep -q "target_port = $port" "$work/client-config/config" || fail "no target_port = 4242 to rewrite"

start_program server env HOME="$work" "$bin/plovix-server" 8080 \
  --config "$work/server-config"
hash=$(wait_for_hash "$work/server.err" 60)

env HOME="$work" timeout 120 "$bin/plovix-client" "$hash" 8080 GET / -r \
  --config "$work/client-config" >"$work/client.out" 2>"$work/client.err" ||
  fail "client ended with $?: $(cat "$work/client.err")"
expect_output "$work/client.out" <<<"200"
[[ -f $work/client-config/storage/known_destinations ]] ||
  fail "the client attached to another instance instead of using its own TCP interface"

stop_program "$server_pid" 30
((stopped_status == 0)) || fail "server ended with $stopped_status: $(cat "$work/server.err")"
echo "two instances: passed"
