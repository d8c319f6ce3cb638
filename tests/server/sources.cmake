# Server tests: queue, switches, authentication, and the dispatcher's acceptance, traffic and lifecycle.
list(APPEND SERVER_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MonitoredQueueTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ElementPoolTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DDConfigTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ServerAuthenticationTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ServerTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DispatcherAcceptanceTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DispatcherFaultTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DispatcherTrafficTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EndpointFilterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DispatcherLifecycleTest.cpp
    # The liveness gate and the pending count, internal to the library, through its exports.
    ${CMAKE_CURRENT_LIST_DIR}/LivenessGateTest.cpp)
