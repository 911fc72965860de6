#!/usr/bin/env bash
# Writes a help2man include file with each command's own help (tesk help
# NAME): its usage line and options, so the man page never drifts from it.
#
#   command-help.sh TESK OUTPUT
set -euo pipefail
tesk=$1
out=$2
{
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
