# Loopback sockets and request reading (support/loopback.*), shared by the end-to-end harness, the
# sample service (tools/sample-task-service/) and the benchmarks' fixed-answer server; defined once
# by whichever of them is configured first. POSIX only.
if(NOT TARGET qrc_e2e_loopback)
  add_library(qrc_e2e_loopback STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback.cpp)
  target_include_directories(qrc_e2e_loopback PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_compile_options(qrc_e2e_loopback PRIVATE ${QRC_WARNINGS})
endif()
