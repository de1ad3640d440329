# BIRD images, attribute files and the firmware store.
qc_test(NAME test_bird SOURCES test_bird.cpp LABELS unit)
qc_test(NAME test_keyvalue SOURCES test_keyvalue.cpp LABELS unit tsan)
qc_test(NAME test_atomic_file SOURCES test_atomic_file.cpp LABELS unit)
qc_test(NAME test_store SOURCES test_store.cpp LABELS unit)
qc_test(NAME test_store_nomem SOURCES test_store_nomem.cpp LABELS unit)
qc_test(NAME test_store_swaps SOURCES test_store_swaps.cpp LABELS unit)
if(TARGET test_store_swaps)
  # Its cases act just before the store's open of a name they pick.
  target_link_options(test_store_swaps PRIVATE -Wl,--wrap=openat)
endif()
qc_fuzz(NAME fuzz_bird SOURCES fuzz/fuzz_bird.cpp CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_bird)
qc_fuzz(NAME fuzz_keyvalue SOURCES fuzz/fuzz_keyvalue.cpp
        CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus_keyvalue)
# A shim that makes flock fail with ENOLCK in a program it is preloaded into (a store on a file
# system without locks). Built without sanitizers, so it preloads into any build of the tool;
# tests find it as QC_NO_FILE_LOCKS.
add_library(qc_no_file_locks SHARED support/NoFileLocks.cpp)
set_target_properties(qc_no_file_locks PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
add_dependencies(qctestsupport qc_no_file_locks)
target_compile_definitions(qctestsupport PUBLIC
  QC_NO_FILE_LOCKS="$<TARGET_FILE:qc_no_file_locks>")
