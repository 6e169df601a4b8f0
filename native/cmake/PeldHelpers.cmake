# peld_module(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# One static library per subsystem folder, named peld_<name>. Headers are included as
# "<folder>/<file>.h" from native/src.
function(peld_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(peld_${name} STATIC ${M_SOURCES})
  target_include_directories(peld_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(peld_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} peld_warnings)
endfunction()

# peld_test(<name> SOURCES <files...> LIBS <targets...> [DESKTOP] [SERIAL] [TIMEOUT <s>])
# A GoogleTest binary; each TEST becomes one ctest test. DESKTOP marks tests that need the
# headless desktop of scripts/test.sh (X server, session bus, audio server); SERIAL keeps
# them from running beside other tests (global keyboard, clipboard, microphone).
function(peld_test name)
  cmake_parse_arguments(T "DESKTOP;SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} peld_test_support GTest::gmock GTest::gtest_main peld_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(labels "")
  if(T_DESKTOP)
    list(APPEND labels desktop)
  endif()
  set(props TIMEOUT ${T_TIMEOUT})
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(T_SERIAL)
    list(APPEND props RESOURCE_LOCK desktop_input)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
