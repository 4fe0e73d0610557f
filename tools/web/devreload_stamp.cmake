# Writes the front end's build stamp: the build time in milliseconds since 1970
# (13 digits), which the page's development reload polls. Run with -DOUT=<file>.
string(TIMESTAMP _seconds "%s" UTC)
string(TIMESTAMP _micros "%f" UTC)
string(SUBSTRING "${_micros}" 0 3 _millis)
file(WRITE "${OUT}" "${_seconds}${_millis}\n")
