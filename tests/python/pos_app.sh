#!/bin/sh
# The application the documents' examples start as ./pos-app: prints a line on every port whose
# KQ_COMn / KQ_LPTn variable is set, through kq, which opens each port from its variable.
for port in 1 2 3 4 5 6 7 8 9 10 11 12 13; do
  if [ "$port" -le 9 ]; then name=KQ_COM$port; else name=KQ_LPT$((port - 9)); fi
  eval "device=\${$name}"
  [ -z "$device" ] || kq call KQ3Prn "$port" "Receipt" 1 >/dev/null || exit 1
done
