# Records that travel in frames: identity and token, server version, record lists, the filter.
list(APPEND TARVEX_BUS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../ClientAccessToken.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DDClientInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DDServerInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ClientInfo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../FilterData.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../Filter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../FilterChange.cpp)
