list(APPEND RECORDS_TEST_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ClientAccessTokenTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DDClientInfoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DDServerInfoTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PersistableVectorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FilterTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FilterWireTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FilterChangeTest.cpp
    # What a change does to a filter is internal to the library; its test builds it in.
    ${PROJECT_SOURCE_DIR}/Source/FilterChange.cpp)
