# peld_module(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# One static library per subsystem folder, named peld_<name>. Headers are included as
# "<folder>/<file>.h" from native/src.
function(peld_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(peld_${name} STATIC ${M_SOURCES})
  target_include_directories(peld_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(peld_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS} peld_warnings)
endfunction()

# peld_test(<name> SOURCES <files...> LIBS <targets...> [DESKTOP] [SERIAL] [QT_IN_PROCESS] [TIMEOUT <s>])
# A GoogleTest binary; each TEST becomes one ctest test. DESKTOP marks tests that need the
# headless desktop of scripts/test.sh (X server, session bus, audio server); SERIAL keeps
# them from running beside other tests (global keyboard, clipboard, microphone).
# QT_IN_PROCESS marks binaries that run the window shell themselves: in the sanitizer build
# their leak check at exit is off, as Qt's plugins and fonts leave memory behind in
# libraries that are unloaded by then (the other checks stay on).
function(peld_test name)
  cmake_parse_arguments(T "DESKTOP;SERIAL;QT_IN_PROCESS" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  # A test whose files are still being written is skipped rather than breaking the build.
  foreach(src ${T_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      message(STATUS "Skipping test ${name}: ${src} does not exist yet")
      return()
    endif()
  endforeach()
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
  if(T_QT_IN_PROCESS AND PELD_SANITIZE)
    list(APPEND props ENVIRONMENT "LSAN_OPTIONS=detect_leaks=0")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
