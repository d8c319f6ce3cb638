list(APPEND TARVEX_BUS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../DDConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DllMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../StringTable.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ServerAuthentication.cpp)
