# Build helpers shared by every folder.

# qs_add_library(NAME DIR <dir> [DEPS <targets...>])
# One static library per subsystem, made of every .cpp in <dir> (new files are
# picked up at the next build without editing this file).
function(qs_add_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qs_add_test(NAME DIR <dir> DEPS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest executable per subsystem from every .cpp in <dir>; each test
# case becomes its own CTest test so `ctest -j` spreads them over the cores.
# Sources named *_large_test.cpp (slow cases on big files) go into a second
# executable NAME_large whose tests carry the CTest label "large", so a quick
# local run can skip them with `ctest -LE large`; CI runs everything.
# The shared test main (tests/common/TestMain.cpp) gives every test process a
# fresh HOME and XDG folders so tests never touch the real user's files.
function(qs_add_test name)
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  set(large ${sources})
  list(FILTER sources EXCLUDE REGEX "_large_test\\.cpp$")
  list(FILTER large INCLUDE REGEX "_large_test\\.cpp$")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(sources)
    _qs_test_executable(${name} "${sources}" "${ARG_DEPS}" "${ARG_LABELS}" ${ARG_TIMEOUT})
  endif()
  if(large)
    _qs_test_executable(${name}_large "${large}" "${ARG_DEPS}" "large" 1800)
  endif()
endfunction()

function(_qs_test_executable name sources deps labels timeout)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${deps} qs_testmain)
  add_dependencies(${name} qs_bundle)
  set(props TIMEOUT ${timeout})
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
