#!/usr/bin/env bash
# The mail queue's figures: BM_Store writes its entries into the build directory
# (this machine's disk, not tmpfs), BM_Drain delivers 10,000 queued mails to a
# local aiosmtpd peer that accepts and drops every message.
#
#   bench/mail_queue.sh [benchmark flags]     CONTACTD_BUILD_DIR selects the build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CONTACTD_BUILD_DIR:-build}
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$port" -c aiosmtpd.handlers.Sink &
peer=$!
trap 'kill $peer 2>/dev/null' EXIT
for _ in $(seq 50); do
    /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
    sleep 0.1
done
# The queue's own line for each stored mail is left out of the output.
MAIL_QUEUE_BENCH_DIR="$build/mail-queue-bench" MAIL_QUEUE_BENCH_SMTP="127.0.0.1:$port" \
    "$build/bench/mail_queue_bench" "$@" 2> >(grep -v '^mail queued as ' >&2)
