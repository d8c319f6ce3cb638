list(APPEND RECORDS_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ClientAccessTokenTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DDClientInfoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DDServerInfoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PersistableVectorTest.cpp)
