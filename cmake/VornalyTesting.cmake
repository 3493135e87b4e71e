# vy_add_test(NAME tst_x SOURCES a.cpp [LIBS ...] [GUI] [LABELS pg slow] [TIMEOUT s] [ENV K=V ...]
#             [EDITIONS multi single] [SINGLE_FUNCTIONS fn ...])
# One Qt Test executable per class. GUI tests run on the offscreen platform;
# every test gets a private runtime, home and data folder so no test touches the
# developer's own settings or files.
# EDITIONS names the editions the executable runs in (default: multi, the
# server edition). The local edition's run is NAME_single with VY_EDITION=single,
# the same labels, time limit and environment, limited to SINGLE_FUNCTIONS when
# they are given.
function(vy_add_test NAME)
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;EDITIONS;SINGLE_FUNCTIONS" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE vy_test_support Qt6::Test vy_warnings ${T_LIBS})
  if(T_GUI)
    target_link_libraries(${NAME} PRIVATE vy_windows)
  else()
    target_compile_definitions(${NAME} PRIVATE VY_TEST_GUILESS=1)
  endif()
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  vy_drop_debugger_name_tables(${NAME})
  set(env
    "QT_QPA_PLATFORM=offscreen"
    "VY_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "VY_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${T_ENV})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_EDITIONS)
    set(T_EDITIONS multi)
  endif()
  foreach(edition IN LISTS T_EDITIONS)
    if(edition STREQUAL "multi")
      set(test_name ${NAME})
      set(test_env ${env})
      set(functions "")
    elseif(edition STREQUAL "single")
      set(test_name ${NAME}_single)
      set(test_env ${env} "VY_EDITION=single")
      set(functions ${T_SINGLE_FUNCTIONS})
    else()
      message(FATAL_ERROR "vy_add_test(${NAME}): unknown edition '${edition}' (multi or single)")
    endif()
    add_test(NAME ${test_name} COMMAND ${NAME} ${functions})
    set_tests_properties(${test_name} PROPERTIES ENVIRONMENT "${test_env}" TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
      set_tests_properties(${test_name} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endforeach()
  if(T_SINGLE_FUNCTIONS AND NOT "single" IN_LIST T_EDITIONS)
    message(FATAL_ERROR "vy_add_test(${NAME}): SINGLE_FUNCTIONS without the single edition")
  endif()
endfunction()
