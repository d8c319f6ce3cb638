# Sources of the Tamrin library: the base library and the Windows and ATL stand-ins.
set(TAMRIN_SOURCES
    tamrin/ActiveObject.cpp
    tamrin/Compression.cpp
    tamrin/Crypt.cpp
    tamrin/IOCompletionPort.cpp
    tamrin/Logging.cpp
    tamrin/LogRateLimit.cpp
    tamrin/MemoryBuffer.cpp
    tamrin/Module.cpp
    tamrin/Monitor.cpp
    tamrin/PersistableString.cpp
    tamrin/Registry.cpp
    tamrin/ServicePorts.cpp
    tamrin/Settings.cpp
    tamrin/StringTable.cpp
    tamrin/Time.cpp
    tamrin/Util.cpp
    tamrin/Watchdog.cpp
    win32/ErrorText.cpp
    win32/Event.cpp
    win32/FaultSeam.cpp
    win32/Guid.cpp
    win32/Thread.cpp
    atl/StringA.cpp
)
list(TRANSFORM TAMRIN_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/../)
