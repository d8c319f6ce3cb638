set(LINKAGE_SOURCES
    AutoConnect.cpp
    DeliveryThreads.cpp
    LinkageCommon.cpp
    LinkFaults.cpp
    MemoryBroker.cpp
    MemoryClientConnection.cpp
    MemoryPipe.cpp
    MemoryServerConnection.cpp
    ReceiveBuffer.cpp
    SocketClient.cpp
    SocketListener.cpp
    SocketServer.cpp
    TcpLink.cpp
)
list(TRANSFORM LINKAGE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
