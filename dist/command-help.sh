#!/usr/bin/env bash
# Writes a help2man include file with the global options of tesk --help and
# each command's own help (tesk help NAME): its usage line and options, so
# the man page never drifts from them.
#
#   command-help.sh TESK OUTPUT
set -euo pipefail
tesk=$1
out=$2
{
  # The global options as the program's own help gives them.
  echo "[GLOBAL OPTIONS]"
  "$tesk" --help | awk '
    function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); return s }
    /^GLOBAL OPTIONS:$/ { on = 1; next }
    /^[A-Z ]+:$/ { on = 0 }
    on && NF {
      sub(/^ +/, "")
      opt = $0; sub(/  +.*/, "", opt)
      text = $0; sub(/^[^ ]+( [^ ]+)*  +/, "", text)
      print ".TP"; print ".B " esc(opt); print "\\&" esc(text)
    }'
  echo "[COMMANDS IN DETAIL]"
  for name in $("$tesk" --generate-bash-completion); do
    case $name in help | h) continue ;; esac
    "$tesk" help "$name" | awk -v name="$name" '
      function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); return s }
      /^[A-Z ]+:$/ { mode = $0; next }
      !NF { next }
      { sub(/^ +/, "") }
      mode == "NAME:" { d = $0; sub(/^[^ ]+ [^ ]+ - /, "", d); desc = d; next }
      mode == "USAGE:" { usage = $0; next }
      mode == "OPTIONS:" && $0 !~ /^--help, -h/ {
        n++
        opt[n] = $0; sub(/  +.*/, "", opt[n])
        text[n] = $0; sub(/^[^ ]+( [^ ]+)*  +/, "", text[n])
      }
      END {
        print ".SS " name
        print "\\&" esc(desc)
        print ".PP"
        print ".B " esc(usage)
        for (i = 1; i <= n; i++) { print ".TP"; print ".B " esc(opt[i]); print "\\&" esc(text[i]) }
      }'
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
