# The dispatcher server: endpoint, lifecycle, dispatch, acceptance, removal.
list(APPEND TARVEX_BUS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../DDServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DataDispatcher/DataDispatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DataDispatcher/Dispatch.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DataDispatcher/Acceptance.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DataDispatcher/Removal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../LivenessGate.cpp
)
