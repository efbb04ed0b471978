#!/usr/bin/env bash
# End-to-end: signals in the real window against kestrune-sim, beside a private speech service
# whose voice writes each line it is given to a file. The simulator's busy names repeat within
# the cooldown (the alert cache holds rows marked as repeats); spoken lines are alerts or burst
# counts in the expected words; the watchlist is read at start-up. Screenshots, when a directory
# is given: the table (×N counts, watchlist stars, the news keyword fields) and the settings
# dialog's tone table. Run through src/shell/tests/run_headless.sh:
#   src/shell/tests/run_headless.sh tests/e2e/signal_e2e.sh \
#     build/src/app/kestrune-monitor build/sim/kestrune-sim [SCREENSHOT_DIR]
set -uo pipefail
monitor=$1
sim=$2
shots=${3:-}
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
with_speech="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../src/speech/tests" && pwd)/with_speech_service.sh"

open_secret_store
start_sim "$sim" --rate 25 --seed 3
write_settings '{"audio_alerts": true, "desktop_notifications": false, "alert_cooldown_secs": 30,
 "speech_tiers": ["A", "B", "C"],
 "alert_tones": [{"tier": "B", "kind": "volume_acceleration", "tone": "rise", "on": true}],
 "news_include_words": ["FDA", "Merger"], "news_exclude_words": ["Offering"],
 "news_include_tone": "chime"}'

export KESTRUNE_SPOKEN="$work/spoken.txt"
log="$work/app.log"
NO_COLOR=1 "$with_speech" "$monitor" >"$log" 2>&1 &
pids+=($!)
wait_for "$log" "Fetching pattern watchlist from: $base/api/watchlist/symbols/patterns" 60 ||
  fail "the page did not read the watchlist"
wait_for "$log" "console.log: Loaded 50 historical alerts from API" 60 || fail "the page did not load its alerts"

# Spoken: every line an alert in words, or a burst's count.
wait_for "$KESTRUNE_SPOKEN" "," 60 3 || fail "fewer than three lines were spoken"
kinds='high of day break|low of day break|volume acceleration|top reversal|bottom reversal|squeeze|micro squeeze|opening momentum|fade entry|high of day reversal|low of day bounce'
bad="$(grep -Ev "^([A-Z0-9.-]+, ($kinds), [0-9]+\.[0-9]+|[0-9]+ alerts)\$" "$KESTRUNE_SPOKEN" | head -3)"
[[ -z "$bad" ]] || fail "spoken lines not in the expected words: $bad"
echo "spoken: $(head -3 "$KESTRUNE_SPOKEN" | paste -sd '|')"

# The cooldown marked repeats of the busy names (the cache file is the core's list).
wait_for "$config/alert_cache.json" '"cooldown_repeat": *true' 60 || fail "no alert was marked as a repeat"

wid="$(xdotool search --sync --onlyvisible --name '^kestrune Monitor' | head -1)"
[[ -n "$wid" ]] || fail "no window"
sleep 9 # the start-up tip has gone
shot signal_table.png
xdotool windowfocus "$wid" || fail "could not focus the window"
xdotool key ctrl+comma
sleep 1
# The Signals section lies below the first screen of the dialog: the wheel over the dialog.
xdotool mousemove --window "$wid" 600 400
for _ in $(seq 8); do xdotool click 5; sleep 0.1; done
shot signal_settings.png
xdotool key Escape
echo "signal e2e: passed"
