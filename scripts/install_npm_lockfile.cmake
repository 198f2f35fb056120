# Installs the npm packages that a package-lock.json pins into <DEST_DIR>/node_modules. Run at
# build time:
#   cmake -DNPM=<npm> -DSOURCE_DIR=<folder with package.json and package-lock.json> -DDEST_DIR=<dir>
#         -DEXPECT=<path under node_modules>|... -DSTAMP=<file> -P install_npm_lockfile.cmake
# `npm ci` installs exactly the lockfile's versions and checks each download against the
# lockfile's integrity hash; no package's install scripts run. A lockfile entry without an
# integrity hash (a link, a folder, a git source) is refused before anything is installed, so
# nothing unpinned reaches the tests that run these packages.
cmake_minimum_required(VERSION 3.25)

foreach(var NPM SOURCE_DIR DEST_DIR EXPECT STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_npm_lockfile.cmake: ${var} is not set")
  endif()
endforeach()

set(lockfile "${SOURCE_DIR}/package-lock.json")
file(READ "${lockfile}" lock)
string(JSON lock_version ERROR_VARIABLE err GET "${lock}" lockfileVersion)
if(err OR lock_version LESS 2)
  message(FATAL_ERROR "${lockfile}: not a lockfile of version 2 or later (npm 7+) ${err}")
endif()
string(JSON count LENGTH "${lock}" packages)
math(EXPR last "${count} - 1")
set(unpinned "")
foreach(i RANGE ${last})
  string(JSON path MEMBER "${lock}" packages ${i})
  if(path STREQUAL "")
    continue()  # the project itself
  endif()
  string(JSON integrity ERROR_VARIABLE missing GET "${lock}" packages "${path}" integrity)
  if(missing OR NOT integrity MATCHES "^sha(256|384|512)-")
    list(APPEND unpinned "${path}")
  endif()
endforeach()
if(unpinned)
  list(JOIN unpinned "\n  " shown)
  message(FATAL_ERROR "${lockfile}: these entries carry no integrity hash:\n  ${shown}")
endif()

file(MAKE_DIRECTORY "${DEST_DIR}")
file(REMOVE_RECURSE "${DEST_DIR}/node_modules")
file(COPY_FILE "${SOURCE_DIR}/package.json" "${DEST_DIR}/package.json" ONLY_IF_DIFFERENT)
file(COPY_FILE "${lockfile}" "${DEST_DIR}/package-lock.json" ONLY_IF_DIFFERENT)
execute_process(
  COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY "${DEST_DIR}"
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE "${DEST_DIR}/node_modules")
  message(FATAL_ERROR "npm ci in ${DEST_DIR} failed (exit ${rc}); the build needs the npm registry once to "
                      "fetch these packages.\n${out}${err}")
endif()

string(REPLACE "|" ";" expected "${EXPECT}")
foreach(path IN LISTS expected)
  if(NOT EXISTS "${DEST_DIR}/node_modules/${path}")
    message(FATAL_ERROR "npm ci in ${DEST_DIR} did not install node_modules/${path}")
  endif()
endforeach()
file(TOUCH "${STAMP}")
