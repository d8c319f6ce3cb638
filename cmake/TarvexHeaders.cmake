# The headers a host gets with the installed package, relative to public/ and platform/: every
# header of public/, the platform headers a host includes itself (the registry for the dispatcher
# password, the settings and their names), and every header those include. Nothing
# else: the internals of the libraries and the test hooks stay in the source tree, so a change to
# them never reaches a host. Installed under include/TarvexCom/ with the same relative paths.
#
# The install check (tests/install) compares what is installed with these lists, checks that each
# header compiles on its own, that every header of public/ is listed, and that the included ones
# are exactly what the others include.
set(TARVEX_INSTALLED_PUBLIC_HEADERS
    Authentication.h
    ClientAccessToken.h
    ClientCollection.h
    ClientInfo.h
    DDClient.h
    DDClientInfo.h
    DDConfig.h
    DDServer.h
    DDServerInfo.h
    DataDispatcher.h
    DataTransfer.h
    DataTransferClient.h
    DirectionalDataDispatcher.h
    Filter.h
    FilterData.h
    PersistableVector.h
    ServerAuthentication.h
    TarvexExport.h
    Transfer.h
    WebXmlRead.h)

# Platform headers that hosts include themselves.
set(TARVEX_INSTALLED_HOST_PLATFORM_HEADERS
    tamrin/Registry.h
    tamrin/Settings.h
    linkage/LinkageSettings.h)

# Platform headers that the ones above include, directly or through each other.
set(TARVEX_INSTALLED_INCLUDED_PLATFORM_HEADERS
    atl/StringA.h
    linkage/AutoConnect.h
    linkage/Connection.h
    linkage/Export.h
    linkage/FrameHeader.h
    linkage/LinkageNotify.h
    linkage/MemoryBroker.h
    linkage/SocketListener.h
    tamrin/ActiveObject.h
    tamrin/Crypt.h
    tamrin/Export.h
    tamrin/IOCompletionPort.h
    tamrin/MemoryBuffer.h
    tamrin/Monitor.h
    tamrin/Notify.h
    tamrin/PersistData.h
    tamrin/Singleton.h
    tamrin/SmartPointer.h
    tamrin/Sync.h
    win32/Guid.h
    win32/Types.h)

set(TARVEX_INSTALLED_PLATFORM_HEADERS
    ${TARVEX_INSTALLED_HOST_PLATFORM_HEADERS} ${TARVEX_INSTALLED_INCLUDED_PLATFORM_HEADERS})
