list(APPEND PLATFORM_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SocketConnectionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SocketTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TcpLinkFaultTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MemoryBrokerTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AutoConnectTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LinkageThreadsTest.cpp
)
