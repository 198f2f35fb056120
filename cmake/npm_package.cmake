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
