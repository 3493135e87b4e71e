# vy_add_test(NAME tst_x SOURCES a.cpp [LIBS ...] [GUI] [LABELS pg slow] [TIMEOUT s] [ENV K=V ...])
# One Qt Test executable per class. GUI tests run on the offscreen platform;
# every test gets a private runtime, home and data folder so no test touches the
# developer's own settings or files.
function(vy_add_test NAME)
  cmake_parse_arguments(T "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE vy_test_support Qt6::Test vy_warnings ${T_LIBS})
  if(T_GUI)
    target_link_libraries(${NAME} PRIVATE vy_windows)
  else()
    target_compile_definitions(${NAME} PRIVATE VY_TEST_GUILESS=1)
  endif()
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${NAME} COMMAND ${NAME})
  set(env
    "QT_QPA_PLATFORM=offscreen"
    "VY_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    "VY_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
    ${T_ENV})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${NAME} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
