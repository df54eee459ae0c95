# emberon_folder_library(<name> <folder> [LIBS ...]): a static PIC library of every
# .cpp in a source folder (new sources join without editing CMake files).
function(emberon_folder_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# emberon_test_folder(<folder-name> LIBS ...): one test program of the *_test.cpp
# files of a tests/ folder, and one of its *_mt_test.cpp files labelled
# "concurrency" (those also run under ThreadSanitizer), and one of its
# *_large_test.cpp files (tests that need gigabytes of memory) labelled "large"
# and run serially, never beside other tests. Test programs route
# their heap to the renderer allocator stand-in (tests/support/test_heap.cpp),
# so that its counters and fault injection see every allocation.
function(emberon_test_folder folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB mt CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_mt_test.cpp)
  file(GLOB large CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_large_test.cpp)
  set(plain ${all})
  foreach(other mt large)
    if(${other})
      list(REMOVE_ITEM plain ${${other}})
    endif()
  endforeach()
  foreach(kind plain mt large)
    if(${kind})
      set(serial FALSE)
      if(kind STREQUAL "mt")
        set(target ${folder}_mt_tests)
        set(labels "concurrency")
      elseif(kind STREQUAL "large")
        set(target ${folder}_large_tests)
        set(labels "large")
        set(serial TRUE)
      else()
        set(target ${folder}_tests)
        set(labels "${folder}")
      endif()
      add_executable(${target} ${${kind}})
      target_link_libraries(${target} PRIVATE ${ARG_LIBS} emberon_test_support GTest::gtest_main GTest::gmock)
      target_compile_definitions(${target} PRIVATE EMBERON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                           PROPERTIES LABELS "${labels}" RUN_SERIAL ${serial}
                           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()
  endforeach()
endfunction()
