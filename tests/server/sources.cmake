list(APPEND SERVER_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MonitoredQueueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DDConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ServerAuthenticationTest.cpp)
