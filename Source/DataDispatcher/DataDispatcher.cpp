// Construction, listening, shutdown and destruction of the dispatcher server.

#include "DataDispatcher.h"

#include "DataDispatcher/ElementPool.h"
#include "DataDispatcher/MonitoredQueue.h"
#include "DataDispatcher/RefusalLog.h"
#include "DataDispatcher/ServerSupport.h"
#include "DataDispatcher/WorkerBatch.h"
#include "LivenessGate.h"
#include "tamrin/Util.h"
#include "win32/Event.h"
#include "win32/Thread.h"

#include <exception>
#include <thread>

namespace TXLNK
{
namespace
{
constexpr detail::CLogPoint kConstructor("TXLNK::CDataDispatcher::CDataDispatcher");
constexpr std::uint64_t kQueueMaxElements = 0x7fffffff;
// The worker as `ls /proc/PID/task` shows it; "CDataDispatcher" stays the name its log lines give.
constexpr const char *kWorkerThreadName = "TxDispatchWork";
} // namespace

CDataDispatcher::CDataDispatcher(const char *name, const char *guid,
                                 const IAuthentication &authentication,
                                 IDataDispatcherNotify *notify)
    : CActiveObject("CDataDispatcher", kWorkerThreadName, WorkerThread, this, 5000),
      m_lNextSocketId(-1), m_bListening(false), m_bShutDown(false),
      m_pGate(std::make_shared<detail::CLivenessGate>()),
      m_pRemovals(std::make_shared<detail::CPendingCount>()), m_pAuthentication(&authentication),
      m_pNotify(notify), m_strName(name != nullptr ? name : ""), m_guid(GUID_NULL),
      m_hDataAvailable(nullptr), m_Monitor(""), m_pClientCount(nullptr), m_pSent(nullptr)
{
    m_guid = CDDClientInfoServer::StringToGuid(guid);
    {
        std::lock_guard<std::mutex> lock(m_ServerInfoMutex);
        m_ServerInfo.fillForCurrentProcess();
    }
    Construct();
}

CDataDispatcher::CDataDispatcher(const char *name, const GUID &guid,
                                 const IAuthentication &authentication,
                                 IDataDispatcherNotify *notify)
    : CActiveObject("CDataDispatcher", kWorkerThreadName, WorkerThread, this, 5000),
      m_lNextSocketId(-1), m_bListening(false), m_bShutDown(false),
      m_pGate(std::make_shared<detail::CLivenessGate>()),
      m_pRemovals(std::make_shared<detail::CPendingCount>()), m_pAuthentication(&authentication),
      m_pNotify(notify), m_strName(name != nullptr ? name : ""), m_guid(guid),
      m_hDataAvailable(nullptr), m_Monitor(""), m_pClientCount(nullptr), m_pSent(nullptr)
{
    Construct();
}

void CDataDispatcher::Construct()
{
    m_pRefusalLog = std::make_unique<detail::SRefusalLog>();
    m_pWorkerBatch = std::make_unique<detail::SWorkerBatch>();
    m_pElementPool = std::make_unique<detail::CElementPool>();
    m_Queue =
        std::make_unique<CMonitoredQueue<SQueueElement>>("DataDispatcher", kQueueMaxElements, true);
    m_Monitor.setBaseWithUniqeName("DataDispatcher");
    m_pClientCount = m_Monitor.add("ClientCount", "", true);
    m_pSent = m_Monitor.add("Sent", "bytes", true);
    m_pIOCompletionPort = new Tamrin::CIOCompletionPort(0);
    m_hDataAvailable = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_bWorkerStarted = StartThread(__FILE__, __LINE__, kConstructor.Function(), 0, nullptr, 0) != 0;
    if (!m_bWorkerStarted)
        detail::LogAt(ILogging::eError, kConstructor, "Could not start worker thread");
}

namespace
{
constexpr detail::CLogPoint kStartListen("TXLNK::CDataDispatcher::StartListen");
} // namespace

bool CDataDispatcher::StartListen(unsigned short port)
{
    if (m_bShutDown)
    {
        detail::LogAt(ILogging::eError, kStartListen, "Dispatcher is shut down; not listening.");
        return false;
    }
    // A dispatcher whose worker does not run would only pile every message up in its queue.
    if (!m_bWorkerStarted || IsThreadStoppedOrStopping() || m_hDataAvailable == nullptr)
    {
        detail::LogAt(ILogging::eError, kStartListen, "Worker thread not running; not listening.");
        return false;
    }
    std::weak_ptr<LNK::IIOCPSocketListenerNotify> listenerNotify;
    std::weak_ptr<LNK::IMemoryServerNotify> brokerNotify;
    try
    {
        std::shared_ptr<INotify> self = shared_from_this();
        listenerNotify = std::dynamic_pointer_cast<LNK::IIOCPSocketListenerNotify>(self);
        brokerNotify = std::dynamic_pointer_cast<LNK::IMemoryServerNotify>(self);
    }
    catch (const std::bad_weak_ptr &)
    {
        detail::LogAt(ILogging::eError, kStartListen,
                      "Dispatcher is not owned by a shared pointer; not listening.");
        return false;
    }

    bool result = false;
    try
    {
        if (!m_pListener)
            m_pListener = new LNK::CIOCPSocketListener(listenerNotify);
        if (m_pListener->StartListen(m_pIOCompletionPort.get(), port, LNK::FIRST_READ_SIZE, 10u,
                                     200))
        {
            detail::LogAt(ILogging::eInfo, kStartListen,
                          fmt::format("Start listen on TCP at port {}.", port));
            result = true;
        }
        else
        {
            detail::LogAt(ILogging::eError, kStartListen,
                          fmt::format("Could not listen on TCP at port {}.", port));
        }
        if (!m_pMemoryBroker)
        {
            m_pMemoryBroker = Tamrin::CSmartPointer<LNK::InMemoryLinkageBroker>(
                LNK::InMemoryLinkageBroker::getInstance(brokerNotify, port));
            detail::LogAt(ILogging::eInfo, kStartListen, "Starting MemoryBroker.");
        }
    }
    catch (const std::exception &e)
    {
        detail::LogAt(ILogging::eError, kStartListen,
                      std::string("Start listen failed: ") + e.what());
    }
    m_bListening = true;
    CUtil::DataDispatcherInfo info{m_guid, GetCurrentProcessId(), port};
    const std::uint64_t record = CUtil::addDataDispatcherInfo(info);
    try
    {
        std::lock_guard<std::mutex> lock(m_RegistrationMutex);
        m_Registrations[port] = record;
    }
    catch (const std::exception &e)
    {
        detail::LogAt(ILogging::eError, kStartListen,
                      std::string("Registration not kept for removal: ") + e.what());
    }
    return result;
}

void CDataDispatcher::StopListen()
{
    m_bListening = false;
    if (m_pListener)
        m_pListener->StopListen();
    m_pMemoryBroker.m_ptr.reset();
    // Nothing is forwarded any more: a connection held for the queue's sake reads on.
    ReleaseHeldSenders();
}

void CDataDispatcher::Shutdown()
{
    StopListen();
    ClearAllServers();
    // The list is empty: a late callback or removal has nothing left to do here. Closing the gate
    // also makes it safe for a derived dispatcher to shut down in its destructor, since no removal
    // then makes a virtual call into an object that is being destroyed.
    m_pGate->Close();
    m_bShutDown = true;
    if (m_pIOCompletionPort)
        m_pIOCompletionPort->Shutdown();
}

void CDataDispatcher::setServerInfo(const DDServerInfo &info)
{
    std::lock_guard<std::mutex> lock(m_ServerInfoMutex);
    m_ServerInfo.assign(info);
}

void CDataDispatcher::OnThreadStartStop(bool started)
{
    (void)started;
}

namespace
{
constexpr detail::CLogPoint kDestructor("TXLNK::CDataDispatcher::~CDataDispatcher");
} // namespace

CDataDispatcher::~CDataDispatcher()
{
    try
    {
        Shutdown();
        // Clients of this process that come later take TCP, unless another dispatcher of the
        // process has registered on the port since: that record is not this one's to remove.
        {
            std::lock_guard<std::mutex> lock(m_RegistrationMutex);
            for (const auto &registration : m_Registrations)
                CUtil::removeDataDispatcherInfo(GetCurrentProcessId(), registration.first,
                                                registration.second);
            m_Registrations.clear();
        }
        m_pListener.m_ptr.reset();
        m_pMemoryBroker.m_ptr.reset();
        // The last owner may let go on one of the port's own threads: the port then lets its
        // threads end by themselves (see CIOCompletionPort).
        m_pIOCompletionPort.m_ptr.reset();
    }
    catch (...)
    {
        detail::LogAt(ILogging::eError, kDestructor, "Shutdown failed");
    }
    m_pRemovals->WaitNoneLeft(3000);
    // From here no endpoint callback and no late removal reaches this object; the ones inside are
    // waited for, since they use the members destroyed below.
    m_pGate->Close();
    StopThread();
    if (m_hDataAvailable != nullptr)
        CloseHandle(m_hDataAvailable);
    m_hDataAvailable = nullptr;
}
} // namespace TXLNK
