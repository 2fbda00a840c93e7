#!/usr/bin/env bash
# Reads the 00check.log of R CMD check and fails unless every ERROR, WARNING
# and NOTE in it is one of the few that the environment alone causes:
#   - "CRAN incoming feasibility" NOTE naming the maintainer of a new
#     submission (every first CRAN submission gets it), with or without the
#     remark that the incoming checks need internet access, and URLs that
#     could not be checked because no host name resolves (no internet); a
#     URL that answers with an error status is refused;
#   - "future file timestamps" NOTE "unable to verify current time" (the
#     check asks a time server; without internet it cannot).
# Prints every finding and exits non-zero when one is not allowed.
set -euo pipefail
log=${1:?usage: check_status.sh path/to/00check.log}

awk '
  function flush() {
    if (item == "") return
    allowed = 0
    if (item ~ /checking CRAN incoming feasibility/ && level == "NOTE") {
      allowed = (other == 0)
    } else if (item ~ /checking for future file timestamps/ && level == "NOTE") {
      allowed = (details ~ /unable to verify current time/ && other == 0)
    }
    printf "%s %s: %s\n", (allowed ? "allowed" : "REFUSED"), level, item
    if (details != "") printf "%s", details
    if (!allowed) bad++
    item = ""
  }
  # A detail line that none of the allowed findings explains.
  function unexplained(line) {
    if (line ~ /^[[:space:]]*$/) return 0
    if (item ~ /CRAN incoming/) {
      if (line ~ /^Found the following \(possibly\) invalid URLs:$/) { in_urls = 1; return 0 }
      if (in_urls)
        return !(line ~ /^[[:space:]]+URL: / || line ~ /^[[:space:]]+From: / ||
                 line ~ /^[[:space:]]+[[:alnum:]_.\/-]+$/ ||
                 line ~ /^[[:space:]]+Status: Error$/ ||
                 line ~ /^[[:space:]]+Message: libcurl error code 6:$/ ||
                 line ~ /^[[:space:]]+Could not resolve host: /)
      return !(line ~ /^Maintainer: / || line ~ /^New submission$/ ||
               line ~ /^NB: need Internet access/ || line ~ /Note_to_CRAN_maintainers/)
    }
    if (item ~ /future file timestamps/)
      return !(line ~ /^unable to verify current time$/)
    return 1
  }
  /^\* / {
    flush()
    if (match($0, /\.\.\. (\[[^]]*\] )?(NOTE|WARNING|ERROR)$/)) {
      level = $NF; item = $0; details = ""; other = 0; in_urls = 0
    }
    next
  }
  /^Status: / { flush(); status = $0; next }
  item != "" { details = details "    " $0 "\n"; other += unexplained($0) }
  END {
    flush()
    print (status == "" ? "Status: (missing)" : status)
    if (status == "") bad++
    if (bad > 0) { printf "R CMD check: %d finding(s) not allowed\n", bad; exit 1 }
    print "R CMD check: clean"
  }
' "$log"
