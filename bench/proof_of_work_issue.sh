#!/usr/bin/env bash
# POST /api/captcha/new through one contactd binary without and with the proof of work
# (captcha_proof_of_work = 1000), alternately, by bench/captcha_issue_ab.sh (same
# environment: ROUNDS, SECONDS_PER_RUN, CONNS, STORE, SERVER_CORES, WRK_CORES).
#   bench/proof_of_work_issue.sh CONTACTD
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: bench/proof_of_work_issue.sh CONTACTD" >&2; exit 2; }
keys=$(mktemp)
trap 'rm -f "$keys"' EXIT
echo "captcha_proof_of_work = 1000" >"$keys"
"$(dirname "$0")/captcha_issue_ab.sh" "$1" "$1@$keys"
