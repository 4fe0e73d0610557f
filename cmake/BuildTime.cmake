# Writes OUT, a header defining OMBREL_BUILD_TIME: seconds since the epoch
# when the program was built. That is SOURCE_DATE_EPOCH when the build sets
# it, else the time of the commit checked out in SOURCE_DIR, so that one
# commit always builds the same program; only without either, the time now.
# The file is rewritten only when its value changes, so an unchanged time
# recompiles nothing.
# Run as: cmake -DSOURCE_DIR=<source folder> -DOUT=<header> -P BuildTime.cmake
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(_time "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE _time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT _time MATCHES "^[0-9]+$")
    string(TIMESTAMP _time "%s" UTC)
  endif()
endif()
set(_text "#pragma once\n#define OMBREL_BUILD_TIME ${_time}ULL\n")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
