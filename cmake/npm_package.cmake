# zelvo_fetch_npm_package(PACKAGE <name> VERSION <version> SHA256 <tarball hex> DIR <dest dir>
#                         EXPECT <path inside the package> STAMP <stamp file>)
# Adds the build step (never a configure step) that fetches the package tarball with `npm pack`,
# checks its SHA-256 and unpacks it into <dest dir>/package; <stamp file> is its output, for the
# steps that read the package to depend on.
function(zelvo_fetch_npm_package)
  cmake_parse_arguments(F "" "PACKAGE;VERSION;SHA256;DIR;EXPECT;STAMP" "" ${ARGN})
  add_custom_command(
    OUTPUT ${F_STAMP}
    COMMAND ${CMAKE_COMMAND} -DNPM=${ZELVO_NPM} -DPACKAGE=${F_PACKAGE} -DVERSION=${F_VERSION} -DSHA256=${F_SHA256}
            -DDEST_DIR=${F_DIR} -DEXPECT=${F_EXPECT} -DSTAMP=${F_STAMP}
            -P ${PROJECT_SOURCE_DIR}/scripts/fetch_npm_package.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/fetch_npm_package.cmake
    COMMENT "Fetching ${F_PACKAGE} ${F_VERSION} (checksum-pinned)"
    VERBATIM)
endfunction()

# zelvo_install_npm_lockfile(SOURCE_DIR <folder with package.json and package-lock.json> DIR <dest dir>
#                           EXPECT <paths under node_modules>... STAMP <stamp file>)
# Adds the build step (never a configure step) that installs the packages a lockfile pins, with
# `npm ci --ignore-scripts`, into <dest dir>/node_modules. Every package of the lockfile must carry
# an integrity hash, which npm checks against what it downloads; <stamp file> is the step's output.
function(zelvo_install_npm_lockfile)
  cmake_parse_arguments(F "" "SOURCE_DIR;DIR;STAMP" "EXPECT" ${ARGN})
  string(REPLACE ";" "|" expect "${F_EXPECT}")
  add_custom_command(
    OUTPUT ${F_STAMP}
    COMMAND ${CMAKE_COMMAND} -DNPM=${ZELVO_NPM} -DSOURCE_DIR=${F_SOURCE_DIR} -DDEST_DIR=${F_DIR} -DEXPECT=${expect}
            -DSTAMP=${F_STAMP} -P ${PROJECT_SOURCE_DIR}/scripts/install_npm_lockfile.cmake
    DEPENDS ${F_SOURCE_DIR}/package.json ${F_SOURCE_DIR}/package-lock.json
            ${PROJECT_SOURCE_DIR}/scripts/install_npm_lockfile.cmake
    COMMENT "Installing the npm packages of ${F_SOURCE_DIR} (lockfile-pinned)"
    VERBATIM)
endfunction()
