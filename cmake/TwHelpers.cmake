# Shared build helpers.

function(tw_apply_sanitizers)
  if(TW_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  elseif(TW_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
  elseif(NOT TW_SANITIZE STREQUAL "")
    message(FATAL_ERROR "TW_SANITIZE must be empty, address or thread")
  endif()
  if(TW_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endfunction()

# tw_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l1 l2] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test. The label
# "concurrent" marks tests that the ThreadSanitizer run builds and runs; the
# label "root" marks tests that need root and network namespaces.
function(tw_add_test NAME)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${NAME} ${T_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${NAME} COMMAND ${NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  set_property(GLOBAL APPEND PROPERTY TW_TEST_TARGETS ${NAME})
  if("concurrent" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TW_CONCURRENT_TARGETS ${NAME})
  endif()
endfunction()

# tw_add_fuzzer(NAME SOURCES a.cpp LIBS x y): a libFuzzer target, built only
# with TW_FUZZ=ON (clang). scripts/test.sh runs each for a bounded time.
function(tw_add_fuzzer NAME)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT TW_FUZZ)
    return()
  endif()
  add_executable(${NAME} ${F_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${F_LIBS})
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TW_FUZZ_TARGETS ${NAME})
endfunction()
