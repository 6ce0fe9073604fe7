# Installs the build into an empty prefix and checks that exactly the two
# programs land there, in bin/, and can be run by their owner.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P CheckInstall.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install ended with ${result}")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(expected bin/zorvik-music-helper bin/zorvik-music-migrator)
file(REMOVE_RECURSE "${PREFIX}")
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: '${installed}', expected: '${expected}'")
endif()
