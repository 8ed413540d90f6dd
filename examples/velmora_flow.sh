#!/usr/bin/env bash
# The three parties with the `velmora` command, as each runs it, on generated sample data:
# every party in a folder of its own, in a fresh temporary folder, and every file that goes
# from one party to another copied across as it would be sent. Ends with OK when the flags
# the tessara party gets equal the known answer (status 1 otherwise).
#
#   examples/velmora_flow.sh [--keep] [--bank-rows N] [--transactions N] [--seed S]
#
# Needs an environment with velmora installed on PATH (`velmora` and its `python`): `make
# demo` runs it from .venv/py<X.Y>. The sample data is that of examples/three_party.py
# (its --write-csv); --keep leaves the folder in place and prints where it is.
set -euo pipefail
examples=$(cd "$(dirname "$0")" && pwd)

keep=0
data_args=()
for arg in "$@"; do
  case "$arg" in
    --keep) keep=1 ;;
    -h | --help) sed -n '2,/^set -euo/{/^set -euo/d; s/^# \{0,1\}//; p}' "$0"; exit 0 ;;
    *) data_args+=("$arg") ;;
  esac
done
for tool in velmora python; do
  command -v "$tool" >/dev/null || {
    echo "velmora_flow: no $tool on PATH (run it in an environment with velmora installed)" >&2
    exit 1
  }
done

root=$(mktemp -d "${TMPDIR:-/tmp}/velmora-flow.XXXXXX")
if [ "$keep" = 1 ]; then
  trap 'echo "The parties'"'"' files stay in $root"' EXIT
else
  trap 'rm -rf "$root"' EXIT
fi
sender="$root/sender-bank" receiver="$root/receiver-bank" tessara="$root/tessara-party"
mkdir "$sender" "$receiver" "$tessara"

# run PARTY_FOLDER COMMAND...: one party's step, shown with the party and timed.
run() {
  local folder="$1" start
  shift
  echo "[$(basename "$folder")] $*"
  start=$EPOCHREALTIME
  (cd "$folder" && "$@") | sed 's/^/    /'
  echo "    ($(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s)"
}
# send FROM_FOLDER TO_FOLDER FILE...: files one party hands another (into its folder's top).
send() {
  local from="$1" to="$2" f
  shift 2
  echo "[$(basename "$from") -> $(basename "$to")] $*"
  for f in "$@"; do cp "$from/$f" "$to/$(basename "$f")"; done
}

echo "== The three parties with the velmora command ($(command -v velmora)) in $root"
python "$examples/three_party.py" --write-csv "$root" "${data_args[@]}"
mv "$root/sender_accounts.csv" "$sender/accounts.csv"
mv "$root/receiver_accounts.csv" "$receiver/accounts.csv"
mv "$root/transactions.csv" "$root/expected_flags.csv" "$tessara/"

echo "== 1. Keys: each party makes its key pair once and hands out the public key"
run "$sender" velmora keygen sender
run "$receiver" velmora keygen receiver
run "$tessara" velmora keygen tessara
send "$sender" "$tessara" sender.pub
send "$receiver" "$tessara" receiver.pub
# Each bank's masks are agreed with its counterpart's key, from its own copy.
send "$sender" "$receiver" sender.pub
send "$receiver" "$sender" receiver.pub

echo "== 2. Stores: each bank publishes a store of its accounts, keyed by account and holder,"
echo "   valid for a week"
run "$sender" velmora build-store --public-key sender.pub --rows accounts.csv \
  --columns account,holder --valid-for 7d -o sender.store
run "$receiver" velmora build-store --public-key receiver.pub --rows accounts.csv \
  --columns account,holder --valid-for 7d -o receiver.store
send "$sender" "$tessara" sender.store
send "$receiver" "$tessara" receiver.store

echo "== 3. Queries: the tessara party makes a batch from its transactions and both stores"
echo "   (built within the day), each of its columns mapped to the store's column it is"
run "$tessara" velmora query --transactions transactions.csv --max-store-age 1d \
  --sender-columns sender_account=account,sender_holder=holder \
  --receiver-columns receiver_account=account,receiver_holder=holder \
  --sender-store sender.store --receiver-store receiver.store \
  --sender-key sender.pub --receiver-key receiver.pub --tessara-key tessara.pub -o batch
send "$tessara" "$sender" batch/alpha
send "$tessara" "$receiver" batch/beta

echo "== 4. Shares: each bank decrypts its component, naming the other bank of the batch"
run "$sender" velmora decrypt --secret-key sender.key --counterpart receiver.pub \
  --store sender.store alpha -o alpha.shares
run "$receiver" velmora decrypt --secret-key receiver.key --counterpart sender.pub \
  --store receiver.store beta -o beta.shares
send "$sender" "$tessara" alpha.shares
send "$receiver" "$tessara" beta.shares

echo "== 5. Flags: the tessara party checks the canaries and learns one flag per transaction"
run "$tessara" velmora finish --batch batch --sender-shares alpha.shares \
  --receiver-shares beta.shares --secret-key tessara.key -o flags.csv

# The known answer, row by row.
count=$(($(wc -l <"$tessara/expected_flags.csv") - 1))
matches=$(grep -c ',true$' "$tessara/flags.csv" || true)
differ=$(paste -d, "$tessara/expected_flags.csv" "$tessara/flags.csv" |
  awk -F, 'NR > 1 && ($1 != $3 || $2 != $4) { n++ } END { print n + 0 }')
lines=$(wc -l <"$tessara/flags.csv")
echo "Summary: $count transactions, $matches with both accounts held"
if [ "$lines" -ne $((count + 1)) ]; then
  echo "FAILED: flags.csv has $((lines - 1)) flags for $count transactions"
  exit 1
fi
if [ "$differ" -ne 0 ]; then
  echo "FAILED: $differ flags differ from the known answer"
  exit 1
fi
echo "OK: all $count flags equal the known answer"
