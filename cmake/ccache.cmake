find_program(ZELVO_CCACHE ccache)
if(ZELVO_CCACHE)
  # Precompiled headers need these sloppiness settings to be cached at all.
  # Paths under the source tree are hashed relative to it, and the working
  # directory is left out of the hash, so checkouts at different paths (CI
  # clones, worktrees) share one cache.
  set(_launcher ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
      "CCACHE_NOHASHDIR=1"
      ${ZELVO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
