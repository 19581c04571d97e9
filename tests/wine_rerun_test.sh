#!/bin/sh
# The command-line tests rerun a case once, and only once, when wine and not
# the command ended it: its standard error shows wine's own crash report, or
# it ended with a status that the command never gives. A stand-in for wine
# ends every other call so after emptying the case's folder (with a crash
# report; with status 1 and nothing printed, as wine now and then ends one
# on a loaded machine before the command starts; or with the fault build's
# status for a console event that wine never delivered), then runs the
# command.
#   wine_rerun_test.sh CLI_TEST QUORREL
set -eu
cli_test=$1
bin=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cat >"$dir/wine" <<'SH'
#!/bin/sh
n=$(cat "$CALLS" 2>/dev/null || echo 0)
echo $((n + 1)) >"$CALLS"
if [ $((n % 2)) = 0 ] || [ -n "${ALWAYS:-}" ]; then
    rm -f ./*
    case $MODE in
    silent) exit 1 ;;
    lost) exit 125 ;;
    esac
    echo "wine: Unhandled page fault on read access to 0000000000000000 at address 0000000140001000 (thread 0024), starting debugger..." >&2
    exit 5
fi
exec "$@"
SH
chmod +x "$dir/wine"
# The tests take a binary named .exe for a Windows build.
ln -s "$bin" "$dir/quorrel.exe"
export QUORREL_RUNNER="$dir/wine" QUORREL_BIN="$dir/quorrel.exe" CALLS="$dir/calls"
two_cases='*/old_output_replaced:*/usage_two_args'

for MODE in crash silent lost; do
    export MODE
    rm -f "$CALLS"
    "$cli_test" --gtest_filter="$two_cases" >"$dir/log"
    test "$(grep -c '^note: .*wine ended the run' "$dir/log")" = 2 ||
        { echo "$MODE: expected 2 notes"; exit 1; }
    test "$(cat "$CALLS")" = 4 ||
        { echo "$MODE: expected 4 runs, got $(cat "$CALLS")"; exit 1; }

    rm "$CALLS"
    if ALWAYS=1 "$cli_test" --gtest_filter='*/old_output_replaced' >"$dir/log"; then
        echo "$MODE: a case that wine ended twice passed"
        exit 1
    fi
    test "$(cat "$CALLS")" = 2 ||
        { echo "$MODE: expected 2 runs, got $(cat "$CALLS")"; exit 1; }
done
