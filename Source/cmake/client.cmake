# The dispatcher client: connection, handshake, traffic and reply timers.
list(APPEND TARVEX_BUS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../DDClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DDClientTraffic.cpp
)
