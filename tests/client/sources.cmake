list(APPEND CLIENT_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ClientTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClientHandshakeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClientTrafficTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ClientEndToEndTest.cpp
)
