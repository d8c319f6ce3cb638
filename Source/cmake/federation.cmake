# The bridge between two dispatchers and the multi-server sender with its remote-server clients.
list(APPEND TARVEX_BUS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/../DirectionalDataDispatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DataTransferClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../ClientCollection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../DataTransfer.cpp
)
